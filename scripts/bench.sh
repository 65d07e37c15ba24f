#!/usr/bin/env bash
# Release build with the benchmark, then ours against OpenSSL with ratios.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZD_BUILD_BENCH=ON -DZD_BUILD_TESTS=OFF
cmake --build "$build" -j"$(nproc)" --target zd_crypto_bench
"$build/bin/zd_crypto_bench"
