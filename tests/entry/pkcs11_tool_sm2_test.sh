#!/usr/bin/env bash
# SM2 under OpenSC's pkcs11-tool, as the main job does it: p11-sm2-key makes
# the pair (once) and exports its public key, the token signs with SM2 over
# SM3, the token and OpenSSL verify; a changed file verifies with neither.
set -euo pipefail
module=$1 ctl=$2 keytool=$3
. "$(dirname "$0")/tool_harness.sh"
toder="$(dirname "$0")/../../scripts/sm2-sig-der.sh"
"$ctl" create sm2-key --label Sm2 --serial SM2-0000-0000-0001 >/dev/null
user=(--login --pin 907153)
run 0 --init-token --label "SM2 Token" --so-pin 12345678

made=$("$keytool" "$module" 907153 signer 05 "$tmp/pub.der")
[ "$made" = "generated 052331" ] || { echo "p11-sm2-key: '$made'"; exit 1; }
# Once: a second run finds the pair and exports the same key.
again=$("$keytool" "$module" 907153 signer 05 "$tmp/pub2.der")
[ "$again" = "found 052331" ] || { echo "p11-sm2-key again: '$again'"; exit 1; }
cmp "$tmp/pub.der" "$tmp/pub2.der"
openssl pkey -pubin -inform DER -in "$tmp/pub.der" -out "$tmp/pub.pem"
id=052331
sm3sign=0x10004

for n in 1 3000; do
  head -c $n "$0" >"$tmp/msg"
  run 0 "${user[@]}" --sign -m $sm3sign --id $id -i "$tmp/msg" -o "$tmp/sig"
  [ "$(stat -c %s "$tmp/sig")" = 64 ] || { echo "signature of $(stat -c %s "$tmp/sig") bytes"; exit 1; }
  run 0 --verify -m $sm3sign --id $id -i "$tmp/msg" --signature-file "$tmp/sig"; expect "Signature is valid"
  "$toder" "$tmp/sig" "$tmp/sig.der"
  openssl dgst -sm3 -verify "$tmp/pub.pem" -sigopt distid:1234567812345678 -signature "$tmp/sig.der" "$tmp/msg" >/dev/null
  printf x >>"$tmp/msg"
  run 1 --verify -m $sm3sign --id $id -i "$tmp/msg" --signature-file "$tmp/sig"
  ! openssl dgst -sm3 -verify "$tmp/pub.pem" -sigopt distid:1234567812345678 -signature "$tmp/sig.der" "$tmp/msg" \
      >/dev/null 2>&1 || { echo "OpenSSL verified a changed message"; exit 1; }
done
echo "pkcs11-tool SM2: all commands as expected"
