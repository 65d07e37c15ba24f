#!/usr/bin/env bash
# Token objects under OpenSC's pkcs11-tool, each command a process of its own:
# what one writes the next lists and reads, a delete is seen by the next.
set -euo pipefail
module=$1 ctl=$2
. "$(dirname "$0")/tool_harness.sh"
"$ctl" create obj-key --label Objects --serial OBJ-0000-0000-0001 >/dev/null
pin=907153
user=(--login --pin $pin)

run 0 --init-token --label "Object Token" --so-pin 12345678

# Data objects, public and private.
printf 'public bytes' >"$tmp/pub.bin"
printf 'private bytes' >"$tmp/priv.bin"
run 0 "${user[@]}" --write-object "$tmp/pub.bin" --type data --label pubdata --application-label app1
run 0 "${user[@]}" --write-object "$tmp/priv.bin" --type data --label privdata --application-label app2 --private
run 0 -O --type data; expect "pubdata"; refuse "privdata"
run 0 "${user[@]}" -O --type data; expect "pubdata"; expect "privdata"
run 0 --read-object --type data --label pubdata --output-file "$tmp/back.bin"
cmp "$tmp/pub.bin" "$tmp/back.bin"
run 0 "${user[@]}" --read-object --type data --label privdata --output-file "$tmp/back2.bin"
cmp "$tmp/priv.bin" "$tmp/back2.bin"

# A key pair in a container, a certificate for it, read back unchanged. A
# pair that signs is the container's signature pair, whose objects carry the
# container's ID followed by "#1" (23 31).
run 0 "${user[@]}" --keypairgen --key-type rsa:2048 --id 01 --label rsakey
run 0 "${user[@]}" -O --type privkey; expect "rsakey"; expect "ID:         012331"
run 0 -O --type pubkey; expect "rsakey"
run 0 --read-object --type pubkey --id 012331 --output-file "$tmp/pub.der"
openssl pkey -pubin -inform DER -in "$tmp/pub.der" -noout
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/k.pem" -subj /CN=ObjTest -days 2 \
  -outform DER -out "$tmp/cert.der" 2>/dev/null
run 0 "${user[@]}" --write-object "$tmp/cert.der" --type cert --id 012331 --label rsakey
run 0 -O --type cert; expect "rsakey"; expect "ObjTest"
run 0 --read-object --type cert --id 012331 --output-file "$tmp/cert.back"
cmp "$tmp/cert.der" "$tmp/cert.back"
run 0 "${user[@]}" --keypairgen --key-type rsa:1024 --id 02 --label small

# A key made elsewhere, private then public half, as one signature pair.
openssl genrsa -out "$tmp/imp.pem" 2048 2>/dev/null
openssl pkey -in "$tmp/imp.pem" -outform DER -out "$tmp/imp.der"
openssl pkey -in "$tmp/imp.pem" -pubout -outform DER -out "$tmp/imp.pub"
run 0 "${user[@]}" --write-object "$tmp/imp.der" --type privkey --id 03 --label imported
run 0 "${user[@]}" --write-object "$tmp/imp.pub" --type pubkey --id 03 --label imported
expect "RSA 2048 bits"
run 0 --read-object --type pubkey --id 032331 --output-file "$tmp/imp.back"
cmp "$tmp/imp.pub" "$tmp/imp.back"
run 0 "${user[@]}" -O --type privkey; expect "imported"

# GnuTLS sees the same objects and exports the certificate unchanged.
if command -v p11tool >/dev/null; then
  url='pkcs11:token=Object%20Token'
  GNUTLS_PIN=$pin p11tool --provider "$module" --list-all --login "$url" >"$out" 2>&1
  expect "type=cert"; expect "type=private"; expect "Private key (RSA-2048)"; expect "Private key (RSA-1024)"
  p11tool --provider "$module" --export "$url;object=rsakey;type=cert" --outder --outfile "$tmp/p11.der" 2>/dev/null
  cmp "$tmp/cert.der" "$tmp/p11.der"
fi

# Secret keys (kept by the session that made them).
# AES works but is not in the mechanism list, so the tool is told its mechanism.
run 0 "${user[@]}" --keygen --key-type AES:16 -m AES-KEY-GEN --label aeskey
run 0 "${user[@]}" --keygen --key-type DES3:24 --label des3key

# Deletes reach the token: the next process no longer sees them.
run 0 "${user[@]}" --delete-object --type data --label pubdata
run 0 "${user[@]}" -O --type data; refuse "pubdata"; expect "privdata"
run 0 "${user[@]}" --delete-object --type privkey --id 022331
run 0 "${user[@]}" -O; refuse "small"
# Each way of keeping the attribute image (a kind-1 device's names, the
# 0x11 device's file, another kind's local file) keeps labels and IDs from
# one process to the next. Kind-1 names carry only printable IDs.
for kind in 1 0x11 7; do
  export SKFSIM_ROOT=$tmp/skfsim-$kind
  "$ctl" create "kind-$kind" --label "Kind $kind" --serial "KIND-$kind" --kind "$kind" >/dev/null
  run 0 --init-token --label "Kind $kind" --so-pin 12345678
  run 0 "${user[@]}" --keypairgen --key-type rsa:1024 --id 6b31 --label "pair-$kind"
  run 0 "${user[@]}" --write-object "$tmp/pub.bin" --type data --label "data-$kind" --application-label "app-$kind"
  run 0 "${user[@]}" -O
  expect "label:      pair-$kind"; expect "ID:         6b312331"; expect "'data-$kind'"; expect "app-$kind"
done
ls "$tmp"/images/vrp11a_287f_0084_287e_*.ini >/dev/null  # kind 7 kept its image locally
echo "pkcs11-tool objects: all commands as expected"
