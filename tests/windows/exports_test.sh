#!/usr/bin/env bash
# The DLL's export table holds exactly the names of exports.def: the 69
# C_* functions and the 69 iC_* ones under MSVC's names, nothing else; and
# exports.def is what the generator makes today (skipped without clang).
# Usage: exports_test.sh <ZEMO_DOVI_P11.dll> <source root>
set -euo pipefail
dll=$1 root=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# objdump -p: the "[Ordinal/Name Pointer] Table" rows read "[ n] name".
i686-w64-mingw32-objdump -p "$dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort >"$tmp/exported"
# The exported name of each EXPORTS line: the left side of "name = symbol".
sed -n '/^EXPORTS/,$p' "$root/src/entry/exports.def" | tail -n +2 |
  sed 's/^[[:space:]]*//; s/[[:space:]]*=.*//; s/"//g' | sed '/^$/d' | sort >"$tmp/wanted"

fail=0
n=$(wc -l <"$tmp/exported")
[ "$n" -eq 138 ] || { echo "the DLL exports $n names, not 138"; fail=1; }
[ "$(grep -c '^C_' "$tmp/exported")" -eq 69 ] || { echo "not 69 C_* names"; fail=1; }
[ "$(grep -c '^?iC_.*@@' "$tmp/exported")" -eq 69 ] || { echo "not 69 MSVC-decorated iC_* names"; fail=1; }
if ! diff -u "$tmp/wanted" "$tmp/exported"; then
  echo "export table differs from exports.def"
  fail=1
fi
# Every C_* name of the function list in cryptoki.h is exported.
grep -o 'X(C_[A-Za-z]*' "$root/include/cryptoki.h" | cut -c3- | sort >"$tmp/list"
comm -23 "$tmp/list" "$tmp/exported" | sed 's/^/not exported: /' | grep . && fail=1
[ "$fail" -eq 0 ] || exit 1

if ! command -v clang++ >/dev/null || ! command -v llvm-nm-14 >/dev/null; then
  echo "clang++ or llvm-nm-14 missing: exports.def not regenerated"
  exit 77
fi
"$root/tools/windows/gen-exports-def.sh" --check
echo "138 exports, exports.def current"
