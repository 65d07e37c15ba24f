#!/usr/bin/env bash
# The module registered with p11-kit by a user's module file (in a home
# folder of the test's own): p11-kit lists it with its token, p11tool finds
# the token through p11-kit without being told the module, and pkcs11-tool
# signs through p11-kit's proxy module.
set -euo pipefail
module=$1 ctl=$2
. "$(dirname "$0")/interop_harness.sh"
. "$(dirname "$0")/p11kit_harness.sh"
need p11-kit p11tool openssl
proxy=$(p11kit_lib p11-kit-proxy.so)
enrol

export HOME=$tmp/home GNUTLS_PIN=$pin
mkdir -p "$HOME/.config/pkcs11/modules"
printf 'module: %s\n' "$module" >"$HOME/.config/pkcs11/modules/zemo-dovi.module"
# p11-kit reads no user configuration for root: as root the tools run in a
# user namespace of their own, where they are an ordinary user.
as_user=()
if [ "$(id -u)" = 0 ]; then
  unshare --user true 2>/dev/null || { echo "root without user namespaces: p11-kit ignores user modules"; exit 77; }
  as_user=(unshare --user)
fi
kit() { tool "$1" "${as_user[@]}" "${@:2}"; }

kit 0 p11-kit list-modules
sed -n '/^zemo-dovi: /,/^[^ ]/p' "$out" >"$tmp/ours"
out=$tmp/ours expect "^zemo-dovi: $module"
out=$tmp/ours expect "library-description: Varno PKCS#11 Library"
out=$tmp/ours expect "token: Interop Token"
out=$tmp/ours expect "serial-number: T-0000-0000-0001"
out=$tmp/ours expect "user-pin-initialized"

# p11tool without --provider: the modules p11-kit has registered.
kit 0 p11tool --list-tokens
grep -A8 "Label: Interop Token" "$out" >"$tmp/ours"
out=$tmp/ours expect "Module: $module"
kit 0 p11tool --list-all --login "$tok"
expect "id=%01%23%31;object=Interop%20User;type=private"
kit 0 p11tool --test-sign "$key;type=private"
expect_err "Verifying against public key in the token... ok"
kit 0 p11tool --export "$key;type=cert" --outder --outfile "$tmp/exported.der"
cmp "$tmp/exported.der" "$cert_der"

# p11-kit's proxy module as pkcs11-tool's module: its slots are those of
# every registered module, the token found by its label.
proxied=(pkcs11-tool --module "$proxy" --token-label "$token")
kit 0 "${proxied[@]}" --list-token-slots
expect "token label *: Interop Token"
head -c 3000 "$0" >"$tmp/msg"
kit 0 "${proxied[@]}" --login --pin "$pin" --sign -m SHA256-RSA-PKCS --id "$key_id" -i "$tmp/msg" -o "$tmp/sig"
openssl dgst -sha256 -verify "$key_pem" -signature "$tmp/sig" "$tmp/msg" >/dev/null
echo "p11-kit module registration: all commands as expected"
