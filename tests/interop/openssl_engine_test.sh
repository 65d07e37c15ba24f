#!/usr/bin/env bash
# OpenSSL 3 with libp11's pkcs11 engine: the token's key signs digests,
# certificate requests and decrypts, each PIN route the engine offers;
# OpenSSL checks every result with the enrolled public key.
set -euo pipefail
module=$1 ctl=$2
. "$(dirname "$0")/interop_harness.sh"
need openssl
enrol

# An openssl.cnf of the test's own: the engine by id, the module by path.
conf() { # file [extra engine setting]
  printf '%s\n' 'openssl_conf = openssl_init' '[openssl_init]' 'engines = engine_section' \
    '[engine_section]' 'pkcs11 = pkcs11_section' '[pkcs11_section]' 'engine_id = pkcs11' \
    "MODULE_PATH = $module" ${2:+"$2"} 'init = 0' >"$1"
}
conf "$tmp/openssl.cnf"
conf "$tmp/openssl-pin.cnf" "PIN = $pin"
export OPENSSL_CONF=$tmp/openssl.cnf
engine_dir=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')
[ -e "$engine_dir/pkcs11.so" ] || { echo "libp11's pkcs11 engine not installed"; exit 77; }
openssl engine -t pkcs11 >"$out" 2>&1; expect "available"

ossl() { # expected-status openssl-args...: the engine's tool, stdout checked for log records
  local want=$1; shift
  local got=0
  openssl "$@" >"$out" 2>"$tmp/err" || got=$?
  if [ "$got" != "$want" ]; then
    echo "openssl $* exited $got, expected $want"; cat "$out" "$tmp/err"; exit 1
  fi
  if grep -qE '(TRACE|DEBUG|INFO |ERROR|WARN ) (agent|pkcs11|P11Agent) \[' "$out"; then
    echo "openssl $*: a log record reached standard output"; cat "$out"; exit 1
  fi
}
eng=(-engine pkcs11 -keyform engine)
by_id="pkcs11:token=Interop%20Token;id=%01%23%31;type=private"
by_label="pkcs11:token=Interop%20Token;object=Interop%20User;type=private"
head -c 4000 "$0" >"$tmp/msg"

# Digest signatures: the PIN in the URI, by the engine's PIN setting, and
# through OpenSSL's pass phrase; a changed message does not verify.
pin_routes=(
  "sha256|$tmp/openssl.cnf|$by_id;pin-value=$pin|"
  "sha1|$tmp/openssl-pin.cnf|$by_label|"
  "sha256|$tmp/openssl.cnf|$by_label|-passin pass:$pin"
)
for route in "${pin_routes[@]}"; do
  IFS='|' read -r md cnf uri passin <<<"$route"
  # shellcheck disable=SC2086  # passin is two words or none
  OPENSSL_CONF=$cnf ossl 0 dgst -"$md" "${eng[@]}" -sign "$uri" $passin -out "$tmp/sig" "$tmp/msg"
  ossl 0 dgst -"$md" -verify "$key_pem" -signature "$tmp/sig" "$tmp/msg"; expect "Verified OK"
  cp "$tmp/msg" "$tmp/changed"; printf x >>"$tmp/changed"
  ossl 1 dgst -"$md" -verify "$key_pem" -signature "$tmp/sig" "$tmp/changed"; expect "Verification failure"
done

# pkeyutl over a digest OpenSSL made: the same PKCS#1 v1.5 signature.
openssl dgst -sha256 -binary "$tmp/msg" >"$tmp/hash"
ossl 0 pkeyutl -sign "${eng[@]}" -inkey "$by_id;pin-value=$pin" -pkeyopt digest:sha256 \
  -in "$tmp/hash" -out "$tmp/sig.pkeyutl"
ossl 0 dgst -sha256 -verify "$key_pem" -signature "$tmp/sig.pkeyutl" "$tmp/msg"

# What OpenSSL encrypts to the public key, the token decrypts.
printf 'a secret for the engine' >"$tmp/plain"
ossl 0 pkeyutl -encrypt -pubin -inkey "$key_pem" -pkeyopt rsa_padding_mode:pkcs1 -in "$tmp/plain" -out "$tmp/enc"
ossl 0 pkeyutl -decrypt "${eng[@]}" -inkey "$by_id;pin-value=$pin" -in "$tmp/enc" -out "$tmp/dec"
cmp "$tmp/plain" "$tmp/dec"

# A self-signed certificate made by the token's key verifies under its own key.
ossl 0 req -new -x509 "${eng[@]}" -key "$by_id;pin-value=$pin" -subj "/CN=Made By Token" \
  -days 2 -sha256 -out "$tmp/bytoken.pem"
openssl x509 -in "$tmp/bytoken.pem" -noout -pubkey | cmp - "$key_pem"
ossl 0 verify -CAfile "$tmp/bytoken.pem" "$tmp/bytoken.pem"; expect ": OK"

# The token has no RSA-PSS: the engine's request is refused, cleanly.
ossl 1 dgst -sha256 "${eng[@]}" -sigopt rsa_padding_mode:pss -sign "$by_id;pin-value=$pin" \
  -out "$tmp/pss" "$tmp/msg"
grep -q "Mechanism invalid" "$tmp/err" || { cat "$tmp/err"; exit 1; }
echo "openssl engine: all commands as expected"
