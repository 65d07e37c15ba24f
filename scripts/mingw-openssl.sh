#!/usr/bin/env bash
# OpenSSL's libcrypto for the 32-bit Windows tests, which check the module
# and the simulated key against it as the Linux tests do: Debian packages
# no OpenSSL for mingw-w64, so Debian's source package of OpenSSL is built
# with Debian's mingw-w64 into PREFIX (static, headers and libcrypto.a).
# The source comes through apt, which checks it against Debian's signed
# index; apt's lists live in a scratch folder, nothing machine-wide changes.
#   scripts/mingw-openssl.sh PREFIX
set -euo pipefail
prefix="${1:?usage: mingw-openssl.sh PREFIX}"
mkdir -p "$prefix"
prefix="$(cd "$prefix" && pwd)"
if [ -f "$prefix/lib/libcrypto.a" ] && [ -f "$prefix/include/openssl/evp.h" ]; then
  exit 0
fi
cross=i686-w64-mingw32
work="$prefix.work"
rm -rf "$work"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src" "$work/parts"

# The machine's own Debian sources, as source entries.
sources="$work/sources.list"
: >"$sources"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' "$f" >>"$sources"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  grep -qi "debian" "$f" || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" >"$work/parts/$(basename "$f")"
done
apt=(-o Dir::Etc::SourceList="$sources" -o Dir::Etc::SourceParts="$work/parts"
     -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User="$(id -un)")
apt-get "${apt[@]}" -q update >/dev/null
# The newest version first; a mirror may lack one of them.
got=""
for v in $(apt-cache "${apt[@]}" showsrc openssl | sed -n 's/^Version: //p' | sort -rV); do
  if (cd "$work/src" && apt-get "${apt[@]}" -q source --download-only "openssl=$v" >/dev/null 2>&1); then
    got="$v"
    break
  fi
  rm -f "$work/src"/*
done
[ -n "$got" ] || { echo "mingw-openssl: no OpenSSL source package could be fetched" >&2; exit 1; }
tar -C "$work/src" -xzf "$work/src"/openssl_*.orig.tar.gz
cd "$work/src"/openssl-*/
# Only what the tests use: the library, no shared objects, engines or DSO.
log="$work/build.log"
{
  ./Configure mingw no-shared no-tests no-ui-console no-engine no-dso no-async no-capieng \
    --cross-compile-prefix="$cross-" --prefix="$prefix" --libdir=lib &&
    make -j"$(nproc)" build_libs && make install_dev
} >"$log" 2>&1 || { tail -40 "$log" >&2; echo "mingw-openssl: the build failed" >&2; exit 1; }
cd /
rm -rf "$work"
echo "mingw-openssl: OpenSSL $got for $cross in $prefix"
