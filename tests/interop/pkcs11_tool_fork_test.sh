#!/usr/bin/env bash
# pkcs11-tool --test-fork: the tool initialises the library, forks, and the
# child calls C_Initialize and works on the token while the parent goes on.
# A child that inherited its parent's initialised library would be refused
# (CKR_CRYPTOKI_ALREADY_INITIALIZED); one that inherited a held lock hangs.
set -euo pipefail
module=$1 ctl=$2
. "$(dirname "$0")/interop_harness.sh"
enrol
for locking in "" --use-locking; do
  # shellcheck disable=SC2086
  timeout 120 pkcs11-tool --module "$module" $locking --test-fork >"$out" 2>"$tmp/err" || {
    cat "$out" "$tmp/err"; exit 1; }
  if grep -E 'CKR_(CRYPTOKI_ALREADY_INITIALIZED|GENERAL_ERROR|FUNCTION_FAILED)' "$out" "$tmp/err"; then
    exit 1
  fi
done
# The parent's token is as it was.
run 0 --login --pin "$pin" -O; expect "Interop User"
