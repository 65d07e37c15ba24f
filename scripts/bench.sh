#!/usr/bin/env bash
# Release build with the benchmarks, then ours against OpenSSL with ratios
# (crypto) and the module through PKCS#11 against its simulated key's SKF
# calls, SoftHSM2 and OpenSSL (module). Fails when either misses a target.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZD_BUILD_BENCH=ON -DZD_BUILD_TESTS=OFF
cmake --build "$build" -j"$(nproc)" --target zd_crypto_bench zd_module_bench
status=0
"$build/bin/zd_crypto_bench" || { echo "crypto benchmark: targets missed" >&2; status=1; }
"$build/bin/zd_module_bench" || { echo "module benchmark: targets missed" >&2; status=1; }
exit "$status"
