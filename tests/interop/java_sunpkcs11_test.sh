#!/usr/bin/env bash
# Java 17's SunPKCS11 provider over the module: keytool lists the token's
# key entry with its certificate (the slot named by ID and by list index)
# and makes a certificate request with it; jarsigner signs a jar with the
# token's key and verifies it; keytool stores a new key pair and its
# certificate there. OpenSSL checks the request and the jar's signature
# block against the enrolled certificate.
set -euo pipefail
module=$(realpath "$1") ctl=$2  # SunPKCS11 loads the library by absolute path
. "$(dirname "$0")/interop_harness.sh"
need java keytool jarsigner jar openssl unzip
enrol

# The JVM keeps its files in the test's folder and writes no perf data.
jvm=(-J-XX:-UsePerfData "-J-Duser.home=$tmp" "-J-Djava.io.tmpdir=$tmp")
alias="Interop User"
on_token() { # config: the token as key store of keytool and jarsigner, in ks
  ks=(-keystore NONE -storetype PKCS11 -providerClass sun.security.pkcs11.SunPKCS11 -providerArg "$1")
}
# Either names the key's slot: slot IDs start at 1, and slotListIndex
# counts the slots C_GetSlotList lists, slot 1 first.
for sel in "slot = 1" "slotListIndex = 0"; do
  cfg=$tmp/p11-${sel%% *}.cfg
  printf 'name = ZD\nlibrary = %s\n%s\n' "$module" "$sel" >"$cfg"
  on_token "$cfg"; tool 0 keytool "${jvm[@]}" -list "${ks[@]}" -storepass "$pin"
  for s in "Keystore provider: SunPKCS11-ZD" "Your keystore contains 1 entry" "$alias, PrivateKeyEntry,"; do
    expect "$s"
  done
  fp=$(openssl x509 -in "$cert_pem" -noout -fingerprint -sha256 | cut -d= -f2)
  expect "(SHA-256): $fp"
done
# A slot with no key is no key store; there is no slot 0.
for bad in "2|PKCS11 not found" "0|Initialization failed"; do
  printf 'name = ZD\nlibrary = %s\nslot = %s\n' "$module" "${bad%%|*}" >"$tmp/p11-bad.cfg"
  on_token "$tmp/p11-bad.cfg"
  tool 1 keytool "${jvm[@]}" -list "${ks[@]}" -storepass "$pin"; expect "${bad#*|}"
done
on_token "$tmp/p11-slot.cfg"
tool 0 keytool "${jvm[@]}" -list "${ks[@]}" -v -alias "$alias" -storepass "$pin"
for s in "Entry type: PrivateKeyEntry" "Certificate chain length: 1" "Owner: O=Zemo Dovi Test, CN=Interop User" \
  "Subject Public Key Algorithm: 2048-bit RSA key"; do
  expect "$s"
done
# A wrong PIN fails the load (one try; the right PIN still works after it).
tool 1 keytool "${jvm[@]}" -list "${ks[@]}" -storepass 111111; expect "load failed"

# A certificate request signed on the token.
tool 0 keytool "${jvm[@]}" -certreq "${ks[@]}" -alias "$alias" -file "$tmp/req.pem" -storepass "$pin"
tool 0 openssl req -in "$tmp/req.pem" -verify -noout
grep -q "verify OK" "$out" "$tmp/err" || { cat "$out" "$tmp/err"; exit 1; }
openssl req -in "$tmp/req.pem" -noout -pubkey | cmp - "$key_pem"

# A jar signed with the token's key; a changed entry no longer verifies.
mkdir "$tmp/content"
head -c 3000 "$0" >"$tmp/content/payload.txt"
tool 0 jar "${jvm[@]}" cf "$tmp/app.jar" -C "$tmp/content" payload.txt
tool 0 jarsigner "${jvm[@]}" "${ks[@]}" -storepass "$pin" -digestalg SHA-256 "$tmp/app.jar" "$alias"
expect "jar signed."
tool 0 jarsigner "${jvm[@]}" -verify -verbose -certs "$tmp/app.jar"
for s in "jar verified." "X.509, O=Zemo Dovi Test, CN=Interop User" "Signature algorithm: SHA256withRSA, 2048-bit key" \
  "^sm .*payload.txt"; do
  grep -q -- "$s" "$out" || { echo "missing '$s' in:"; cat "$out"; exit 1; }
done
# The signature block is CMS over the signature file, made by the enrolled key.
mkdir "$tmp/unpacked"
(cd "$tmp/unpacked" && unzip -q "$tmp/app.jar")
block=$(ls "$tmp"/unpacked/META-INF/*.RSA)
tool 0 openssl cms -verify -inform DER -in "$block" -content "${block%.RSA}.SF" -binary \
  -CAfile "$cert_pem" -out /dev/null
grep -q "Verification successful" "$out" "$tmp/err" || { cat "$out" "$tmp/err"; exit 1; }
printf 'changed' >>"$tmp/content/payload.txt"
tool 0 jar "${jvm[@]}" uf "$tmp/app.jar" -C "$tmp/content" payload.txt
tool 1 jarsigner "${jvm[@]}" -verify -strict "$tmp/app.jar"; expect "digest error for payload.txt"
# keytool makes a key pair (in software) and stores it on the token with
# its self-signed certificate: a second entry, under the label the module
# gave the pair, whose key signs a jar.
tool 0 keytool "${jvm[@]}" -genkeypair "${ks[@]}" -storepass "$pin" -alias "Java Key" -keyalg RSA -keysize 2048 \
  -sigalg SHA256withRSA -dname "CN=Java Key"
tool 0 keytool "${jvm[@]}" -list "${ks[@]}" -v -storepass "$pin"
expect "Your keystore contains 2 entries"
made=$(awk '/^Alias name: /{a=substr($0, 13)} /^Owner: CN=Java Key$/{print a}' "$out")
[ -n "$made" ] || { echo "no entry of CN=Java Key in:"; cat "$out"; exit 1; }
tool 0 jar "${jvm[@]}" cf "$tmp/made.jar" -C "$tmp/content" payload.txt
tool 0 jarsigner "${jvm[@]}" "${ks[@]}" -storepass "$pin" "$tmp/made.jar" "$made"
tool 0 jarsigner "${jvm[@]}" -verify -verbose -certs "$tmp/made.jar"
for s in "jar verified." "X.509, CN=Java Key"; do expect "$s"; done
echo "Java SunPKCS11: all commands as expected"
