#!/usr/bin/env bash
# The module under OpenSC's pkcs11-tool on a simulated key of its own:
# every command works and the tool's standard output holds no log record.
set -euo pipefail
module=$1 ctl=$2
. "$(dirname "$0")/tool_harness.sh"
"$ctl" create tool-key --label Tool --serial TOOL-0000-0000-0001 >/dev/null

run 0 -I;  expect "Cryptoki version 2.20"; expect "VARNO KEYWORKS LTD."
run 0 -L;  expect "Slot 3 (0x4): Varno Virtual Reader"; expect "uninitialized"
run 0 --init-token --label "Tool Token" --so-pin 12345678
run 0 -T;  expect "token label        : Tool Token"; expect "serial num         : L-0000-0000-0001"  # the last 16 characters
run 0 -M;  expect "SHA256-RSA-PKCS, keySize={1024,2048}, sign, verify"
run 0 --login --pin 907153 -O
run 0 --login --login-type so --so-pin 12345678 --init-pin --new-pin 11112222
run 0 --login --login-type so --so-pin 12345678 --init-pin --new-pin 33334444
run 1 --login --pin 11112222 -O
run 0 --login --pin 33334444 --change-pin --new-pin 55556666
run 0 --login --login-type so --so-pin 12345678 --change-pin --new-pin 87654321
run 1 --login --pin 11112222 -O; grep -q CKR_PIN_INCORRECT "$tmp/err"
run 1 --init-token --label Wiped --so-pin 12345678; grep -q CKR_PIN_INCORRECT "$tmp/err"
run 0 --login --pin 55556666 -I
run 0 --generate-random 64 --output-file "$tmp/random"; [ "$(stat -c %s "$tmp/random")" = 64 ]
# Digests on the device equal OpenSSL's.
head -c 5000 "$0" >"$tmp/msg"
for alg in SHA-1:sha1 SHA256:sha256; do
  run 0 --hash -m "${alg%%:*}" -i "$tmp/msg" -o "$tmp/hash"
  [ "$(od -An -tx1 "$tmp/hash" | tr -d ' \n')" = "$(openssl dgst -"${alg##*:}" -r "$tmp/msg" | cut -d' ' -f1)" ]
done
echo "pkcs11-tool: all commands as expected"
