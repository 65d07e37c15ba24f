#!/usr/bin/env bash
# Builds the module and the simulated smart key, and shows the module at
# work on that key under OpenSC's pkcs11-tool.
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
if ! "$ctl" list | grep -q '^demo-key '; then
  "$ctl" create demo-key --label "Demo Key" --serial ZD-DEMO-00000001
fi
"$ctl" list

echo "== library information"
tool -I
echo "== slots"
tool -L
if tool -T | grep -q "token state:.*uninitialized"; then
  echo "== the key is new: initialising its token"
  tool --init-token --label "Demo Token" --so-pin 12345678
fi
echo "== token"
tool -T
echo "== mechanisms"
tool -M

# The demo key's user PIN: the default of a fresh token, unless set otherwise.
userpin="${ZD_USER_PIN:-907153}"
if ! tool -O --type pubkey | grep -q "label:      demo-rsa"; then
  echo "== a key pair and a data object on the token"
  tool --login --pin "$userpin" --keypairgen --key-type rsa:2048 --id 01 --label demo-rsa
  printf 'hello from the demo' >build/main/demo-data.txt
  tool --login --pin "$userpin" --write-object build/main/demo-data.txt --type data --label demo-data
fi
echo "== user login, objects"
tool --login --pin "$userpin" -O
echo "== session information before and after a user login"
build/main/bin/p11-session "$module" "$userpin"

logdir="${XDG_STATE_HOME:-$HOME/.local/state}/vrsoft"
echo "== call trace written to $logdir"
ls -l "$logdir"
