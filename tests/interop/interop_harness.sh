# Sourced by the interop tests: a simulated key of the test's own holding an
# RSA-2048 signature pair and its self-signed certificate, as a user would
# have it after enrolment. Needs: module, ctl set by the caller.
# Gives: tmp, pin, so_pin, token (label), key_id (hex ID of the pair's
# objects), key_pem (the public key), cert_pem/cert_der, and the run helpers.
. "$(dirname "${BASH_SOURCE[0]}")/../entry/tool_harness.sh"

need() { # tool... : skip (77) when a tool the test drives is not installed
  local t
  for t in "$@"; do command -v "$t" >/dev/null || { echo "$t not installed"; exit 77; }; done
}

pin=907153 so_pin=12345678 token="Interop Token"
# Objects of a signature pair read back the container's ID and "#1".
key_id=012331
key_pem=$tmp/key.pub.pem cert_pem=$tmp/cert.pem cert_der=$tmp/cert.der

enrol() { # [label]: device, token, PIN, key pair and certificate
  local label=${1:-$token}
  "$ctl" create interop-key --label Interop --serial INT-0000-0000-0001 >/dev/null
  run 0 --init-token --label "$label" --so-pin "$so_pin"
  run 0 --login --so-pin "$so_pin" --login-type so --init-pin --new-pin "$pin"
  openssl genrsa -out "$tmp/key.pem" 2048 2>/dev/null
  openssl pkey -in "$tmp/key.pem" -outform DER -out "$tmp/key.der"
  openssl pkey -in "$tmp/key.pem" -pubout -out "$key_pem"
  openssl pkey -in "$tmp/key.pem" -pubout -outform DER -out "$tmp/key.pub.der"
  openssl req -new -x509 -key "$tmp/key.pem" -subj "/CN=Interop User/O=Zemo Dovi Test" \
    -days 365 -sha256 -out "$cert_pem" 2>/dev/null
  openssl x509 -in "$cert_pem" -outform DER -out "$cert_der"
  run 0 --login --pin "$pin" --write-object "$tmp/key.der" --type privkey --id 01 --label "Interop User"
  run 0 --login --pin "$pin" --write-object "$tmp/key.pub.der" --type pubkey --id 01 --label "Interop User"
  run 0 --login --pin "$pin" --write-object "$cert_der" --type cert --id $key_id --label "Interop User"
  rm -f "$tmp/key.pem" "$tmp/key.der"  # from here on the key lives on the token only
}
