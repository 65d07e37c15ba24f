#!/usr/bin/env bash
# Every signing and verifying mechanism of the token's mechanism list under
# pkcs11-tool (the SM2 ones by number), each signature checked by OpenSSL,
# and a changed input refused. pkcs11-tool 0.23 cannot make an SM2 pair: its
# --key-type knows no SM2 curve; with another curve and -m 0x10009 it sends
# the SM2 mechanism with an EC template (CKK_EC and that curve), and without
# --key-type it asks for an RSA pair whatever -m says. PyKCS11 makes the pair
# with the vendor mechanism instead.
set -euo pipefail
module=$1 ctl=$2
. "$(dirname "$0")/interop_harness.sh"
need openssl
. "$(dirname "$0")/pykcs11_harness.sh"
enrol
user=(--login --pin "$pin")

# pkcs11-tool's SM2 attempts are refused and leave the token as it was.
run 0 "${user[@]}" -O; cp "$out" "$tmp/objects.before"
run 1 "${user[@]}" --keypairgen --key-type EC:prime256v1 -m 0x10009 --id 05 --label sm2
grep -q CKR_TEMPLATE_INCONSISTENT "$tmp/err" || { cat "$tmp/err"; exit 1; }
run 1 "${user[@]}" --keypairgen -m 0x10009 --id 05 --label sm2  # sent as RSA without a size
grep -q CKR_ARGUMENTS_BAD "$tmp/err" || { cat "$tmp/err"; exit 1; }
run 0 "${user[@]}" -O; cmp "$tmp/objects.before" "$out"

sm2_id=$("$py" "$client" sm2-keygen "$module" "$pin" 05 "SM2 Signer" "$tmp/sm2.pem")
[ "$sm2_id" = 052331 ]  # a signature pair, like the RSA one
# Read whole, then matched: grep -q leaving the pipe early fails it under pipefail.
grep -q "ASN1 OID: SM2" <<<"$(openssl pkey -pubin -in "$tmp/sm2.pem" -noout -text)"

head -c 2500 "$0" >"$tmp/msg"
openssl dgst -sha256 -binary "$tmp/msg" >"$tmp/sha256"
# What RSA-PKCS signs: the DigestInfo of a SHA-256 digest.
printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20' |
  cat - "$tmp/sha256" >"$tmp/info"

# mechanism -> key ID, input file, OpenSSL's check of sig over the input.
declare -A key input
check() { # mechanism input sig
  case $1 in
    RSA-PKCS) openssl pkeyutl -verifyrecover -pubin -inkey "$key_pem" -in "$3" | cmp -s - "$2" ;;
    SHA1-RSA-PKCS) openssl dgst -sha1 -verify "$key_pem" -signature "$3" "$2" ;;
    SHA256-RSA-PKCS) openssl dgst -sha256 -verify "$key_pem" -signature "$3" "$2" ;;
    0x10002 | 0x10004)
      "$py" "$client" sm2-der "$3" "$3.der"
      if [ "$1" = 0x10002 ]; then  # the 32-byte value as given
        openssl pkeyutl -verify -pubin -inkey "$tmp/sm2.pem" -in "$2" -sigfile "$3.der"
      else  # SM3 over Z of the default ID and the message
        openssl pkeyutl -verify -pubin -inkey "$tmp/sm2.pem" -rawin -digest sm3 \
          -pkeyopt distid:1234567812345678 -in "$2" -sigfile "$3.der"
      fi ;;
    *) echo "no OpenSSL check for $1"; return 1 ;;
  esac >/dev/null
}
key=([RSA-PKCS]=$key_id [SHA1-RSA-PKCS]=$key_id [SHA256-RSA-PKCS]=$key_id [RSA-X-509]=$key_id
  [0x10002]=$sm2_id [0x10004]=$sm2_id)
input=([RSA-PKCS]=$tmp/info [SHA1-RSA-PKCS]=$tmp/msg [SHA256-RSA-PKCS]=$tmp/msg [0x10002]=$tmp/sha256
  [0x10004]=$tmp/msg)

# The mechanisms as the token lists them; pkcs11-tool names vendor ones
# mechtype-0x..., which -m takes as the bare number.
run 0 -M
signing=$(grep -E '^  [^,]+, .*[ ,]sign(,|$)' "$out" | cut -d, -f1 | sed 's/^ *//; s/^mechtype-//' | tr '\n' ' ')
verifying=$(grep -E '^  [^,]+, .*[ ,]verify(,|$)' "$out" | cut -d, -f1 | sed 's/^ *//; s/^mechtype-//' | tr '\n' ' ')
[ "$(wc -w <<<"$signing")" -ge 5 ] || { echo "signing mechanisms: $signing"; exit 1; }

for m in $signing; do
  [ -n "${key[$m]:-}" ] && [ -n "${input[$m]:-}" ] || { echo "no case for signing mechanism $m"; exit 1; }
  in=${input[$m]} sig=$tmp/sig.$m
  run 0 "${user[@]}" --sign -m "$m" --id "${key[$m]}" -i "$in" -o "$sig"
  check "$m" "$in" "$sig" || { echo "OpenSSL does not verify the $m signature"; exit 1; }
  run 0 --verify -m "$m" --id "${key[$m]}" -i "$in" --signature-file "$sig"; expect "Signature is valid"
  # A changed input does not verify. SM2 answers the software's own code
  # for a mismatch, which pkcs11-tool shows as an unknown error.
  cp "$in" "$tmp/changed"; printf '\x5a' | dd of="$tmp/changed" bs=1 seek=7 conv=notrunc 2>/dev/null
  case $m in
    0x*) run 1 --verify -m "$m" --id "${key[$m]}" -i "$tmp/changed" --signature-file "$sig"
         grep -q 0x800003ed "$tmp/err" || { cat "$tmp/err"; exit 1; } ;;
    *) run 0 --verify -m "$m" --id "${key[$m]}" -i "$tmp/changed" --signature-file "$sig"; expect "Invalid signature" ;;
  esac
  ! check "$m" "$tmp/changed" "$sig" 2>/dev/null || { echo "OpenSSL verifies a changed input under $m"; exit 1; }
done

# Mechanisms that only verify: RSA-X-509 checks the whole encoded block
# that an RSA-PKCS signature opens to.
for m in $verifying; do
  case " $signing " in *" $m "*) continue ;; esac
  [ "$m" = RSA-X-509 ] || { echo "no case for verifying mechanism $m"; exit 1; }
  openssl pkeyutl -verifyrecover -pubin -inkey "$key_pem" -pkeyopt rsa_padding_mode:none \
    -in "$tmp/sig.RSA-PKCS" -out "$tmp/block"
  run 0 --verify -m RSA-X-509 --id "$key_id" -i "$tmp/block" --signature-file "$tmp/sig.RSA-PKCS"
  expect "Signature is valid"
  printf '\x5a' | dd of="$tmp/block" bs=1 seek=200 conv=notrunc 2>/dev/null
  run 0 --verify -m RSA-X-509 --id "$key_id" -i "$tmp/block" --signature-file "$tmp/sig.RSA-PKCS"
  expect "Invalid signature"
  run 1 "${user[@]}" --sign -m RSA-X-509 --id "$key_id" -i "$tmp/block" -o "$tmp/never"
  grep -q CKR_MECHANISM_INVALID "$tmp/err" || { cat "$tmp/err"; exit 1; }
done
echo "pkcs11-tool signing mechanisms: all as expected"
