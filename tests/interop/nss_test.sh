#!/usr/bin/env bash
# NSS over the module: modutil adds it to a database of the test's own and
# lists the token; certutil lists the token's certificate and keys (the PIN
# from a password file), signs a certificate request and a certificate
# with the token's key, which OpenSSL verifies, and generates a key pair
# on the token with its self-signed certificate.
set -euo pipefail
module=$1 ctl=$2
. "$(dirname "$0")/interop_harness.sh"
need certutil modutil openssl
enrol

mkdir "$tmp/nssdb"
db=sql:$tmp/nssdb
printf '%s\n' "$pin" >"$tmp/pin.txt"
printf '111111\n' >"$tmp/bad-pin.txt"
nick="$token:Interop User"
tool 0 certutil -N -d "$db" --empty-password
tool 0 modutil -dbdir "$db" -add ZD -libfile "$module" -force; expect "added to database"

tool 0 modutil -dbdir "$db" -list
for s in "token: $token" "uri: pkcs11:token=Interop%20Token;" "slots: 4 slots attached" "status: loaded"; do
  expect "$s"
done
# The module's own listing walks every slot: the three empty ones answer
# CKR_TOKEN_NOT_PRESENT to C_GetTokenInfo, as they must, and modutil fails
# on each, after showing the token of the first.
tool 32 modutil -dbdir "$db" -list ZD
for s in "Token Name: $token" "User Pin: Initialized" "Login Type: Login required" "PKCS #11 Version 2.20"; do
  expect "$s"
done
[ "$(grep -c 'Unable to get information about token ""' "$tmp/err")" = 3 ] || { cat "$tmp/err"; exit 1; }

# The certificate and the key pair, seen after logging in with the PIN file.
tool 0 certutil -L -d "$db" -h "$token" -f "$tmp/pin.txt"
grep -qE "^$nick +u,u,u\$" "$out" || { echo "no '$nick' certificate in:"; cat "$out"; exit 1; }
tool 0 certutil -L -d "$db" -h "$token" -n "$nick" -a -f "$tmp/pin.txt"
cmp <(openssl x509 -in "$out" -outform DER) "$cert_der"
tool 0 certutil -K -d "$db" -h "$token" -f "$tmp/pin.txt"
grep -qE "^< 0> rsa +$key_id +Interop User\$" "$out" || { echo "no key $key_id in:"; cat "$out"; exit 1; }
refuse "< 1>"
# A wrong PIN is refused (once: NSS asks the file only once) and the right one still works.
tool 255 certutil -K -d "$db" -h "$token" -f "$tmp/bad-pin.txt"
grep -q SEC_ERROR_BAD_PASSWORD "$tmp/err" || { cat "$tmp/err"; exit 1; }
tool 0 certutil -K -d "$db" -h "$token" -f "$tmp/pin.txt"; expect "$key_id"

# A certificate request signed on the token, the key named by its ID.
head -c 2048 "$0" >"$tmp/noise"
tool 0 certutil -R -d "$db" -h "$token" -k "$key_id" -s "CN=Interop User,O=Zemo Dovi Test" \
  -Z SHA256 -f "$tmp/pin.txt" -z "$tmp/noise" -o "$tmp/req.der"
tool 0 openssl req -inform DER -in "$tmp/req.der" -verify -noout
grep -q "verify OK" "$out" "$tmp/err" || { cat "$out" "$tmp/err"; exit 1; }
openssl req -inform DER -in "$tmp/req.der" -noout -pubkey | cmp - "$key_pem"
# Read whole, then matched: grep -q leaving the pipe early fails it under pipefail.
grep -q "sha256WithRSAEncryption" <<<"$(openssl req -inform DER -in "$tmp/req.der" -noout -text)"

# The token's certificates are public objects: marked friendly, NSS reads
# them without logging in (and only so does certutil find a certificate of
# the token by its nickname alone, as -C does for the issuer). Unfriendly,
# certutil asks for the PIN on the terminal: here it has none.
tool 255 setsid -w certutil -L -d "$db" -n "$nick" -a
grep -q "Could not find cert: $nick" "$tmp/err" || { cat "$tmp/err"; exit 1; }
tool 0 modutil -dbdir "$db" -default ZD -mechanisms FRIENDLY -force
tool 0 certutil -L -d "$db" -n "$nick" -a
cmp <(openssl x509 -in "$out" -outform DER) "$cert_der"

# The token's certificate, its key on the token, issues one for a key of OpenSSL's.
openssl req -new -newkey rsa:2048 -nodes -keyout "$tmp/leaf.key" -subj /CN=Leaf \
  -outform DER -out "$tmp/leaf.req" 2>/dev/null
tool 0 certutil -C -d "$db" -c "$nick" -i "$tmp/leaf.req" -o "$tmp/leaf.der" -m 7 -v 12 \
  -Z SHA256 -f "$tmp/pin.txt"
openssl x509 -inform DER -in "$tmp/leaf.der" -out "$tmp/leaf.pem"
tool 0 openssl verify -CAfile "$cert_pem" "$tmp/leaf.pem"; expect "leaf.pem: OK"

# A key pair generated on the token and its self-signed certificate
# written there: the certificate joins the pair's container and lists with
# it, under the label the module gave the pair (NSS names the certificate
# only, and the pair's objects share one label).
tool 0 certutil -S -d "$db" -h "$token" -k rsa -g 2048 -n "NSS Key" -s "CN=NSS Key" -x -t u,u,u -Z SHA256 \
  -f "$tmp/pin.txt" -z "$tmp/noise"
tool 0 certutil -L -d "$db" -h "$token" -f "$tmp/pin.txt"
made=$(grep "^$token:" "$out" | grep -v "^$nick " | sed 's/  *u,u,u$//')
[ "$(printf '%s\n' "$made" | grep -c .)" = 1 ] || { echo "no one new certificate in:"; cat "$out"; exit 1; }
tool 0 certutil -L -d "$db" -h "$token" -n "$made" -a -f "$tmp/pin.txt"
cp "$out" "$tmp/made.pem"
[ "$(openssl x509 -in "$tmp/made.pem" -noout -subject)" = "subject=CN = NSS Key" ]
tool 0 openssl verify -CAfile "$tmp/made.pem" "$tmp/made.pem"; expect "made.pem: OK"
tool 0 certutil -K -d "$db" -h "$token" -f "$tmp/pin.txt"; expect "< 1> rsa"

echo "NSS: all commands as expected"
