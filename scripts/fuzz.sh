#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan and UBSan) in build/fuzz and runs
# each on its seed corpus for SECONDS; fails when a target crashes or breaks
# one of its invariants.
#   scripts/fuzz.sh                    every target for the CI time
#   scripts/fuzz.sh 3600 fuzz_der_cert one target for an hour
# New inputs found go to build/fuzz/corpus/<target>, crashes to
# build/fuzz/artifacts/<target>/; the seeds in fuzz/corpus are only read.
# ZD_FUZZ_KEEP=1 build/fuzz/bin/<target> <input> replays a module-level input
# with the full trace and keeps its folder (logs, simulated key).
set -euo pipefail
cd "$(dirname "$0")/.."

# Seconds per target in CI: the nine targets stay under three minutes.
ci_seconds=18

seconds=${1:-$ci_seconds}
shift || true
all=(fuzz_attr_image fuzz_oneapp_name fuzz_name_list fuzz_der_cert fuzz_sm2_verify fuzz_rsa_pkcs1
     fuzz_templates fuzz_crypto_inputs fuzz_hostile_skf)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=("${all[@]}")
fi
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is needed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

dir=build/fuzz
jobs=${ZD_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZD_WERROR=ON -DZD_FUZZ=ON -DZD_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir" -j"$jobs" --target "${targets[@]}"

# Folders (local images, simulated keys) a crashed run left behind.
rm -rf "$dir"/bin/fuzz-work-*
for t in "${targets[@]}"; do
  echo "=== $t: ${seconds} s"
  mkdir -p "$dir/corpus/$t" "$dir/artifacts/$t"
  # The first folder takes what the run finds; the seeds are read only.
  if ! "$dir/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/$t/" "$dir/corpus/$t" "fuzz/corpus/$t" 2>"$dir/$t.log"; then
    tail -n 60 "$dir/$t.log" >&2
    echo "=== $t failed; the input is in $dir/artifacts/$t/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$dir/$t.log" || true
done
echo "=== fuzzing passed"
