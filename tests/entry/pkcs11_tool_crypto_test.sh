#!/usr/bin/env bash
# Signatures and decryption under OpenSC's pkcs11-tool, checked by OpenSSL:
# the token signs, OpenSSL verifies; OpenSSL encrypts, the token decrypts.
set -euo pipefail
module=$1 ctl=$2
. "$(dirname "$0")/tool_harness.sh"
"$ctl" create crypto-key --label Crypto --serial CRY-0000-0000-0001 >/dev/null
user=(--login --pin 907153)
run 0 --init-token --label "Crypto Token" --so-pin 12345678
run 0 "${user[@]}" --keypairgen --key-type rsa:2048 --id 01 --label signer
id=012331  # the signature pair's objects: the container's ID and "#1"
run 0 --read-object --type pubkey --id $id --output-file "$tmp/pub.der"
openssl pkey -pubin -inform DER -in "$tmp/pub.der" -out "$tmp/pub.pem"
head -c 3000 "$0" >"$tmp/msg"

for m in SHA1-RSA-PKCS:sha1 SHA256-RSA-PKCS:sha256; do
  run 0 "${user[@]}" --sign -m "${m%%:*}" --id $id -i "$tmp/msg" -o "$tmp/sig"
  run 0 --verify -m "${m%%:*}" --id $id -i "$tmp/msg" --signature-file "$tmp/sig"; expect "Signature is valid"
  openssl dgst -"${m##*:}" -verify "$tmp/pub.pem" -signature "$tmp/sig" "$tmp/msg" >/dev/null
  # A changed message does not verify.
  printf x >>"$tmp/msg"
  run 0 --verify -m "${m%%:*}" --id $id -i "$tmp/msg" --signature-file "$tmp/sig"; expect "Invalid signature"
done

# Raw PKCS#1 v1.5 over a DigestInfo OpenSSL made.
openssl dgst -sha256 -binary "$tmp/msg" >"$tmp/hash"
printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20' | cat - "$tmp/hash" >"$tmp/info"
run 0 "${user[@]}" --sign -m RSA-PKCS --id $id -i "$tmp/info" -o "$tmp/sig"
openssl dgst -sha256 -verify "$tmp/pub.pem" -signature "$tmp/sig" "$tmp/msg" >/dev/null

# What OpenSSL encrypts to the token's key, the token decrypts.
printf 'a secret for the token' >"$tmp/plain"
openssl pkeyutl -encrypt -pubin -inkey "$tmp/pub.pem" -pkeyopt rsa_padding_mode:pkcs1 -in "$tmp/plain" -out "$tmp/enc"
run 0 "${user[@]}" --decrypt -m RSA-PKCS --id $id -i "$tmp/enc" -o "$tmp/dec"
cmp "$tmp/plain" "$tmp/dec"

run 0 "${user[@]}" --test; expect "No errors"
echo "pkcs11-tool crypto: all commands as expected"
