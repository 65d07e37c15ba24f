#!/usr/bin/env bash
# Builds the module and the simulated smart key, and shows the module at
# work on that key under OpenSC's pkcs11-tool: RSA and SM2 signatures that
# OpenSSL verifies, RSA decryption of what OpenSSL encrypted.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/main -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZD_BUILD_TESTS=OFF >/dev/null
cmake --build build/main -j"$jobs"

module=build/main/lib/ZEMO_DOVI_P11.so
ctl=build/main/bin/skfsim-ctl
tool() { echo "\$ pkcs11-tool $*"; pkcs11-tool --module "$module" "$@"; }

echo "== module: $module (SKF library: build/main/lib/ZEMO_DOVI_GMAPI.so, the simulated key)"
# Outputs are read whole before they are matched: grep -q leaving a pipe
# early would fail it under pipefail.
if ! grep -q '^demo-key ' <<<"$("$ctl" list)"; then
  "$ctl" create demo-key --label "Demo Key" --serial ZD-DEMO-00000001
fi
"$ctl" list

echo "== library information"
tool -I
echo "== slots"
tool -L
if grep -q "token state:.*uninitialized" <<<"$(tool -T)"; then
  echo "== the key is new: initialising its token"
  tool --init-token --label "Demo Token" --so-pin 12345678
fi
echo "== token"
tool -T
echo "== mechanisms"
tool -M

# The demo key's user PIN: the default of a fresh token, unless set otherwise.
userpin="${ZD_USER_PIN:-907153}"
if ! grep -q "label:      demo-rsa" <<<"$(tool -O --type pubkey)"; then
  echo "== a key pair and a data object on the token"
  tool --login --pin "$userpin" --keypairgen --key-type rsa:2048 --id 01 --label demo-rsa
  printf 'hello from the demo' >build/main/demo-data.txt
  tool --login --pin "$userpin" --write-object build/main/demo-data.txt --type data --label demo-data
fi
echo "== user login, objects"
tool --login --pin "$userpin" -O

# The signature pair's objects carry the container's ID and "#1".
id=012331
work=build/main/demo
mkdir -p "$work"
echo "== the token signs a file, OpenSSL verifies the signature"
cp README.md "$work/document"
tool --read-object --type pubkey --id $id --output-file "$work/pub.der"
openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem"
tool --login --pin "$userpin" --sign -m SHA256-RSA-PKCS --id $id -i "$work/document" -o "$work/document.sig"
openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/document.sig" "$work/document"
echo "== OpenSSL encrypts to the token's key, the token decrypts"
printf 'a message only the token can read\n' >"$work/secret"
openssl pkeyutl -encrypt -pubin -inkey "$work/pub.pem" -pkeyopt rsa_padding_mode:pkcs1 \
  -in "$work/secret" -out "$work/secret.enc"
tool --login --pin "$userpin" --decrypt -m RSA-PKCS --id $id -i "$work/secret.enc" -o "$work/secret.dec"
cmp "$work/secret" "$work/secret.dec" && cat "$work/secret.dec"
echo "== an SM2 signature pair on the token, made once (pkcs11-tool cannot ask for the vendor mechanism)"
sm2=$(build/main/bin/p11-sm2-key "$module" "$userpin" demo-sm2 02 "$work/sm2pub.der")
echo "$sm2"
sm2id=${sm2#* }  # the signature pair's ID: 02 and "#1"
openssl pkey -pubin -inform DER -in "$work/sm2pub.der" -out "$work/sm2pub.pem"
echo "== the token signs the file with SM2 over SM3, OpenSSL verifies the signature"
sm2sign=0x10004  # the module's SM2-with-SM3 mechanism
tool --login --pin "$userpin" --sign -m $sm2sign --id "$sm2id" -i "$work/document" -o "$work/document.sm2sig"
tool --verify -m $sm2sign --id "$sm2id" -i "$work/document" --signature-file "$work/document.sm2sig"
scripts/sm2-sig-der.sh "$work/document.sm2sig" "$work/document.sm2sig.der"
openssl dgst -sm3 -verify "$work/sm2pub.pem" -sigopt distid:1234567812345678 \
  -signature "$work/document.sm2sig.der" "$work/document"
echo "== session information before and after a user login"
build/main/bin/p11-session "$module" "$userpin"

logdir="${XDG_STATE_HOME:-$HOME/.local/state}/vrsoft"
echo "== call trace written to $logdir"
ls -l "$logdir"
