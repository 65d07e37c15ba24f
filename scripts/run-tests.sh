#!/usr/bin/env bash
# Installs what it needs, then builds and runs every test four times:
# a plain build, a Release build, AddressSanitizer with
# UndefinedBehaviorSanitizer, and ThreadSanitizer; warnings are errors in all.
# The crypto tests run once more with the portable code forced. Then the
# 32-bit Windows build with its tests under Wine; last, the fuzz targets for
# a short time (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
run() {
  local dir=$1; shift
  echo "=== $dir: $*"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZD_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 600
}

run build/test
# The software cryptography on its portable paths alone, which the CPUs of
# the test machines may never choose.
echo "=== build/crypto-portable: -DZD_CRYPTO_PORTABLE=ON"
cmake -S . -B build/crypto-portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZD_WERROR=ON \
  -DZD_CRYPTO_PORTABLE=ON >/dev/null
crypto_targets="zd_crypto_tests zd_crypto_random_tests"
# The constant-time check exists where valgrind does.
# (The list is read whole: grep -q stopping early would fail the pipe.)
targets=$(cmake --build build/crypto-portable --target help)
if grep -q zd_crypto_ct_check <<<"$targets"; then
  crypto_targets="$crypto_targets zd_crypto_ct_check"
fi
# shellcheck disable=SC2086
cmake --build build/crypto-portable -j"$jobs" --target $crypto_targets
ctest --test-dir build/crypto-portable -j"$jobs" --output-on-failure --timeout 600 -R '^crypto\.'
# The optimiser's own warnings (GCC's -Wrestrict among them) show only here.
run build/release -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build/asan -DZD_SANITIZE=address,undefined
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run build/tsan -DZD_SANITIZE=thread
# The 32-bit Windows DLL, cross-built with mingw-w64, its tests run under
# Wine (ctest runs them through the emulator the toolchain file names).
# Only where the cross compiler and Wine are installed.
if command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  (
    win=build/win32
    echo "=== $win: mingw-w64 cross build, tests under Wine"
    # OpenSSL for the tests' cross-checks, built from Debian's source.
    scripts/mingw-openssl.sh build/win32-openssl
    cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" -DZD_WERROR=ON \
      -DZD_MINGW_OPENSSL="$PWD/build/win32-openssl" >/dev/null
    cmake --build "$win" -j"$jobs"
    # A Wine prefix of this run's own, without the Mono and Gecko installers.
    export WINEPREFIX=$PWD/$win/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    rm -rf "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wineserver -w
    # The server and Wine's services start here, not under ctest: they
    # would inherit ctest's output and hold it open after the last test.
    wineserver -p
    # At the end every process of this prefix goes: the server with what it
    # started, and what a crashed server left running on its own (Wine's
    # services and winedevice.exe outlive their server), found by the
    # prefix in their environment.
    reap_wine() {
      wineserver -k 2>/dev/null || true
      local p pid
      for p in /proc/[0-9]*; do
        pid=${p#/proc/}
        [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
        if grep -qzx "WINEPREFIX=$WINEPREFIX" "$p/environ" 2>/dev/null; then
          kill -9 "$pid" 2>/dev/null || true
        fi
      done
    }
    trap reap_wine EXIT
    wine cmd /c exit
    # Wine 8's server crashes now and then with several test programs at
    # once (always with eight or more), and the programs then wait on it for
    # good: two at a time, a short timeout, and a test that timed out or
    # failed runs again (with a new server). A failure of our own fails
    # every run and still fails the stage.
    wjobs=$(( jobs < 2 ? jobs : 2 ))
    ctest --test-dir "$win" -j"$wjobs" --output-on-failure --timeout 120 --repeat until-pass:3
  )
fi
# The fuzz targets for their short CI time, where clang++ is installed.
if command -v clang++ >/dev/null; then
  scripts/fuzz.sh
fi
echo "=== all tests passed"
