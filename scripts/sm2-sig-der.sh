#!/usr/bin/env bash
# Converts an SM2 signature as a PKCS#11 token gives it (r || s, 32 bytes
# each) into the DER SEQUENCE of two INTEGERs that OpenSSL verifies.
#   scripts/sm2-sig-der.sh SIGNATURE.bin OUT.der
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SIGNATURE.bin OUT.der" >&2; exit 2; }
hex=$(od -An -tx1 -v "$1" | tr -d ' \n')
[ ${#hex} -eq 128 ] || { echo "$0: $1 is not a 64-byte r || s" >&2; exit 1; }
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
printf 'asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x%s\ns=INTEGER:0x%s\n' "${hex:0:64}" "${hex:64:64}" >"$conf"
openssl asn1parse -genconf "$conf" -noout -out "$2"
