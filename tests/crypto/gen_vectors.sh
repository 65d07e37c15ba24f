#!/usr/bin/env bash
# Writes the SM3 and RSA vectors that OpenSSL makes, for the builds that
# have no OpenSSL to ask (Windows): data/sm3.txt (message digest per line)
# and data/rsa_pkcs1.txt (bits n e data signature per line, PKCS#1 v1.5
# type 1). Run once; its output is kept in data/.
set -euo pipefail
out=${1:-$(dirname "$0")/data}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hex() { od -An -v -tx1 | tr -d ' \n' | tr a-f A-F; }

{
  echo "# message digest, SM3 by $(openssl version)"
  # Every length around the one- and two-block padding boundaries, and longer.
  for len in $(seq 0 130) 183 184 191 192 447 448 1000 4096; do
    head -c "$len" /dev/urandom >"$work/m"
    m=$(hex <"$work/m")
    d=$(openssl dgst -sm3 -binary "$work/m" | hex)
    echo "${m:--} $d"
  done
} >"$out/sm3.txt"

{
  echo "# bits n e data signature, RSA PKCS#1 v1.5 signatures by $(openssl version)"
  for bits in 1024 1023 1025 2048; do
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out "$work/k.pem" 2>/dev/null
    n=$(openssl pkey -in "$work/k.pem" -noout -text | awk '/^modulus:/{f=1;next} /^publicExponent/{f=0} f' |
        tr -d ' :\n' | tr a-f A-F | sed 's/^00//')
    e=$(openssl pkey -in "$work/k.pem" -noout -text | sed -n 's/^publicExponent: \([0-9]*\).*/\1/p')
    for len in 1 20 35 51 $(( (bits + 7) / 8 - 11 )); do
      head -c "$len" /dev/urandom >"$work/d"
      # rsautl: pkeyutl takes only inputs as long as a digest.
      openssl rsautl -sign -pkcs -inkey "$work/k.pem" -in "$work/d" -out "$work/s" 2>/dev/null
      echo "$bits $n $(printf '%X' "$e") $(hex <"$work/d") $(hex <"$work/s")"
    done
  done
} >"$out/rsa_pkcs1.txt"
