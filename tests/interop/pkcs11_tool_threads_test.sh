#!/usr/bin/env bash
# pkcs11-tool --test-threads: threads of their own initialise the library,
# ask for its information, slots and token while the main thread works on
# the token. Every thread asks for OS locking (IL) and so does the main
# thread (--use-locking): with C_Initialize(NULL) an application promises not
# to call from several threads at once, and the library then takes no locks.
# Commands (pkcs11-tool 0.23): IN C_Initialize(NULL), IL C_Initialize with
# CKF_OS_LOCKING_OK, GI C_GetInfo, SL C_GetSlotList, Tn C_GetTokenInfo of the
# n-th slot listed.
set -euo pipefail
module=$1 ctl=$2
. "$(dirname "$0")/interop_harness.sh"
need openssl
enrol

in_threads() { # numbers of the threads that initialise without locking
  sed -n 's/^Test thread \([0-9]*\) started with options:IN.*/\1/p' "$tmp/err"
}

threads() { # main-action-args... (the --test-threads shapes come from $shapes)
  local args=(--use-locking) s
  for s in $shapes; do args+=(--test-threads "$s"); done
  # pkcs11-tool starts its threads before its own C_Initialize, so the first
  # caller may be a thread that asks for no locking (IN) while the others
  # call at once, against its word: the library takes its own lock all the
  # same, so every run is judged. The main thread ends with the tool's own
  # test of the token (sign, verify, digest): pkcs11-tool 0.23 waits 30 s for
  # threads it finds still running at its end, so the main thread must
  # outlast them.
  local got=0
  ( run 0 "${args[@]}" "$@" --login --pin "$pin" --test ) >"$tmp/run" || got=$?
  [ "$got" = 0 ] || { cat "$tmp/run"; exit 1; }
  expect "No errors"
  local t
  for t in $(in_threads); do
    grep -qE "^Test thread $t C_Initialize returned CKR_(OK|CRYPTOKI_ALREADY_INITIALIZED)$" "$tmp/err" ||
      { cat "$tmp/err"; exit 1; }
  done
  local n; n=$(wc -w <<<"$shapes")
  grep -q "test_threads all threads have ended with CKR_OK" "$tmp/err" || { cat "$tmp/err"; exit 1; }
  [ "$(grep -c '^test_threads thread:[0-9]* state:-1, rv:CKR_OK$' "$tmp/err")" -ge "$n" ] || { cat "$tmp/err"; exit 1; }
  if grep -E 'returned CKR_(GENERAL_ERROR|ARGUMENTS_BAD|CRYPTOKI_NOT_INITIALIZED|DEVICE|FUNCTION_FAILED)' "$tmp/err"; then
    exit 1
  fi
  # Each Tn shows the token (on stdout), each SL finds the one token. The
  # tool turns the token's text fields into one static buffer shared by its
  # threads, so a label line may show another field of the same token; the
  # PIN lengths it prints directly, so they count the tokens shown.
  local shown; shown=$(grep -o 'T0' <<<"$shapes" | wc -l)
  [ "$(grep -c "pin min/max        : 6/16" "$out")" -ge "$shown" ] || { cat "$out"; exit 1; }
  [ "$(grep -c "token label        : " "$out")" -ge "$shown" ] || { cat "$out"; exit 1; }
  grep -q "token label        : $token\$" "$out" || { cat "$out"; exit 1; }
  if grep "token label        : " "$out" |
    grep -vE "token label        : ($token|VARNO KEYWORKS LTD\.|Varno|T-0000-0000-0001)\$"; then
    exit 1
  fi
  if grep -E 'l_p11_num_slots:([02-9]|1[0-9])$' "$tmp/err"; then exit 1; fi
}

shapes="IL:GI:SL:T0 IL:SL:T0:GI:SL:T0 IL:GI:GI:SL:T0 IL:SL:SL:SL"
threads
# Many threads at once while the main thread lists the private objects.
shapes="IL:SL:T0:GI IL:SL:T0:GI IL:SL:T0:GI IL:SL:T0:GI IL:SL:T0:GI IL:SL:T0:GI IL:GI:SL:T0"
threads -O --type privkey; expect "Interop User"
# ... or signs: what it signs, OpenSSL verifies.
head -c 1000 "$0" >"$tmp/msg"
shapes="IL:SL:T0 IL:GI:SL:T0:SL:T0 IL:SL:T0:GI"
threads --sign -m SHA256-RSA-PKCS --id $key_id -i "$tmp/msg" -o "$tmp/sig"
openssl dgst -sha256 -verify "$key_pem" -signature "$tmp/sig" "$tmp/msg" >/dev/null
# ... or makes a key pair on the token while the threads read its information.
shapes="IL:SL:T0 IL:GI:SL:T0 IL:SL:T0:GI IL:SL:T0:T0:T0"
threads --keypairgen --key-type rsa:2048 --label "Thread Pair" --id 77
run 0 --login --pin "$pin" -O --type privkey; expect "Thread Pair"
# A thread that initialises without OS locking (IN) among ones that ask for
# it: whichever comes first, the library serialises the calls.
shapes="IN:GI:SL:T0 IL:SL:T0 IN:SL:T0:GI"
threads
# (Pauses, Pn, are left out: pkcs11-tool 0.23 then waits its full 30 s.)
echo "pkcs11-tool threads: all as expected"
