#!/usr/bin/env bash
# Installs what building, testing and running the project needs (Debian 12).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev
  opensc gnutls-bin
  valgrind
  # the users' own tools, driven by the interop tests
  p11-kit p11-kit-modules libnss3-tools libengine-pkcs11-openssl openssh-client
  openjdk-17-jdk-headless python3 python3-pykcs11
  # packaging checks
  dpkg-dev lintian file
  # the peer of the module benchmark, nothing else
  softhsm2
  # the 32-bit Windows DLL and its tests under Wine; clang and llvm-nm
  # check the exports.def that tools/windows/gen-exports-def.sh makes
  g++-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686 libgcrypt-mingw-w64-dev
  wine wine32:i386 clang llvm
  # libFuzzer and the sanitizer runtimes of clang (scripts/fuzz.sh)
  libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# wine32 comes from the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
