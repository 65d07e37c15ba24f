#!/usr/bin/env bash
# PyKCS11 (python3-pykcs11, Debian's /usr/bin/python3): slots, token and
# mechanism information, objects before and after login, a SHA256-RSA-PKCS
# signature that OpenSSL verifies with the enrolled key.
set -euo pipefail
module=$1 ctl=$2
. "$(dirname "$0")/interop_harness.sh"
need openssl
. "$(dirname "$0")/pykcs11_harness.sh"
enrol

head -c 3000 "$0" >"$tmp/msg"
"$py" "$client" tour "$module" "$pin" "$token" $key_id "$tmp/msg" "$tmp/sig" "$tmp/cert.back" >"$out"
if grep -qE '(TRACE|DEBUG|INFO |ERROR|WARN ) (agent|pkcs11|P11Agent) \[' "$out"; then
  echo "a log record reached the application's standard output"; cat "$out"; exit 1
fi
openssl dgst -sha256 -verify "$key_pem" -signature "$tmp/sig" "$tmp/msg"
cmp "$cert_der" "$tmp/cert.back"
printf x >>"$tmp/msg"
if openssl dgst -sha256 -verify "$key_pem" -signature "$tmp/sig" "$tmp/msg" >/dev/null 2>&1; then
  echo "a changed message verifies"; exit 1
fi
echo "pykcs11: all calls as expected"
