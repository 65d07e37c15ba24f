#!/usr/bin/env bash
# The token shared by `p11-kit server` on a socket of the test's own and used
# through p11-kit's client module: pkcs11-tool lists it, logs in, signs (OpenSSL
# verifies with the enrolled key), decrypts and runs its self-test.
set -euo pipefail
module=$1 ctl=$2
. "$(dirname "$0")/interop_harness.sh"
. "$(dirname "$0")/p11kit_harness.sh"
need p11-kit openssl
client=$(p11kit_lib pkcs11/p11-kit-client.so)
enrol

sock=$tmp/p11-kit.sock
p11-kit server --foreground --name "$sock" --provider "$module" "pkcs11:" >"$tmp/server.out" 2>"$tmp/server.err" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do
  [ -S "$sock" ] && break
  kill -0 "$server" 2>/dev/null || { echo "p11-kit server ended:"; cat "$tmp/server.err"; exit 1; }
  sleep 0.1
done
export P11_KIT_SERVER_ADDRESS=unix:path=$sock
remote() { tool "$1" pkcs11-tool --module "$client" "${@:2}"; }
user=(--login --pin "$pin")

remote 0 --list-slots
expect "token label *: Interop Token"
expect "serial num *: T-0000-0000-0001"
remote 0 --list-objects
expect "Certificate Object"
refuse "Private Key Object"
remote 0 "${user[@]}" --list-objects
expect "Private Key Object; RSA"
expect "ID: *$key_id"
remote 1 --login --pin 000000 --list-objects
expect_err "CKR_PIN_INCORRECT"

head -c 3000 "$0" >"$tmp/msg"
for m in SHA1-RSA-PKCS:sha1 SHA256-RSA-PKCS:sha256; do
  remote 0 "${user[@]}" --sign -m "${m%%:*}" --id "$key_id" -i "$tmp/msg" -o "$tmp/sig"
  openssl dgst -"${m##*:}" -verify "$key_pem" -signature "$tmp/sig" "$tmp/msg" >/dev/null
done
printf 'a secret for the token' >"$tmp/plain"
openssl pkeyutl -encrypt -pubin -inkey "$key_pem" -pkeyopt rsa_padding_mode:pkcs1 -in "$tmp/plain" -out "$tmp/enc"
remote 0 "${user[@]}" --decrypt -m RSA-PKCS --id "$key_id" -i "$tmp/enc" -o "$tmp/dec"
cmp "$tmp/plain" "$tmp/dec"
# The self-test's request for no random bytes reaches the module through
# p11-kit 0.24 without a buffer (CKR_ARGUMENTS_BAD, as from other modules),
# and p11-kit turns an empty answer into CKR_BUFFER_TOO_SMALL: that error of
# the self-test is the only one allowed.
remote 0 "${user[@]}" --test
expect "all 4 digest functions seem to work"
expect "SHA1-RSA-PKCS: OK"
expect "^\(No\|1\) errors"
if grep "ERR:" "$tmp/err" | grep -v "C_GenerateRandom(buf1,0) failed"; then
  echo "pkcs11-tool --test failed through p11-kit"; exit 1
fi
echo "p11-kit server and client: all commands as expected"
