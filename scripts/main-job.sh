#!/usr/bin/env bash
# Builds the module and shows it at work under OpenSC's pkcs11-tool.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/main -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZD_BUILD_TESTS=OFF >/dev/null
cmake --build build/main -j"$jobs"

module=build/main/lib/ZEMO_DOVI_P11.so
echo "== module: $module"

echo "== library information (pkcs11-tool -I)"
info=$(pkcs11-tool --module "$module" -I 2>&1 || true)
echo "$info"
grep -q "Cryptoki version 2.20" <<<"$info"

echo "== slots (pkcs11-tool -L)"
# With no SKF library bound yet the module reports no slots, which
# pkcs11-tool answers with "No slots." and a non-zero status.
slots=$(pkcs11-tool --module "$module" -L 2>&1 || true)
echo "$slots"
grep -q "Available slots:" <<<"$slots"

logdir="${XDG_STATE_HOME:-$HOME/.local/state}/vrsoft"
echo "== call trace written to $logdir"
ls -l "$logdir"
