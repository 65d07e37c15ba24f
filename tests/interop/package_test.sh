#!/usr/bin/env bash
# The Debian package as a user gets it: cpack builds it from this build
# folder, dpkg-deb unpacks it into a scratch root (nothing machine-wide is
# touched), and the installed module, SKF library, skfsim-ctl, configuration
# and p11-kit module file work from there. Args: module ctl (of the build).
set -euo pipefail
module=$1
for t in cpack dpkg-deb pkcs11-tool; do
  command -v "$t" >/dev/null || { echo "$t not installed"; exit 77; }
done
build=$(cd "$(dirname "$module")/.." && pwd)
[ -f "$build/CPackConfig.cmake" ] || { echo "no CPackConfig.cmake in $build"; exit 1; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# cpack builds what is out of date first (its preinstall step).
(cd "$build" && cpack -G DEB -B "$tmp/pkg") >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log" "$tmp"/pkg/_CPack_Packages/*/DEB/PreinstallOutput.log 2>/dev/null | tail -40
  fail "cpack"
}
debs=("$tmp"/pkg/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, got: ${debs[*]}"
deb=${debs[0]}

# Control fields: the dependencies come from dpkg-shlibdeps.
[ "$(dpkg-deb -f "$deb" Package)" = zemo-dovi ] || fail "package name"
# Each field is read whole before it is matched: grep -q leaving a pipe
# early would kill dpkg-deb, and pipefail would call that a failure.
field() { dpkg-deb -f "$deb" "$1"; }
grep -qE '^[0-9]+\.[0-9]+\.[0-9]+-[0-9]+$' <<<"$(field Version)" || fail "version: $(field Version)"
grep -q '<.*@.*>' <<<"$(field Maintainer)" || fail "maintainer"
grep -q 'PKCS#11' <<<"$(field Description)" || fail "description"
depends=$(field Depends)
for dep in libc6 libssl3 libstdc++6; do
  grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/zemo-dovi/config.ini ] || fail "conffiles"

if command -v lintian >/dev/null; then
  lintian "$deb" >"$tmp/lintian.log" 2>&1 || true
  cat "$tmp/lintian.log"
  ! grep -q '^E:' "$tmp/lintian.log" || fail "lintian reports errors"
else
  echo "lintian not installed: not checked"
fi

root=$tmp/root
dpkg-deb -x "$deb" "$root"
pkcs11dir=$root/usr/lib/$multiarch/pkcs11
installed=$pkcs11dir/ZEMO_DOVI_P11.so
for f in "$installed" "$pkcs11dir/ZEMO_DOVI_GMAPI.so" usr/bin/skfsim-ctl usr/share/p11-kit/modules/zemo-dovi.module \
         etc/zemo-dovi/config.ini usr/share/doc/zemo-dovi/examples/config.ini usr/share/doc/zemo-dovi/README.md \
         usr/share/doc/zemo-dovi/copyright usr/share/doc/zemo-dovi/changelog.Debian.gz \
         usr/share/man/man1/skfsim-ctl.1.gz; do
  case $f in /*) ;; *) f=$root/$f ;; esac
  [ -f "$f" ] || fail "not in the package: ${f#"$root"}"
done
modfile=$root/usr/share/p11-kit/modules/zemo-dovi.module
grep -qx "module: /usr/lib/$multiarch/pkcs11/ZEMO_DOVI_P11.so" "$modfile" || fail "module file path: $(cat "$modfile")"
grep -q '^enable-in: ' "$modfile" || fail "module file enables the module in every program"
grep -qx 'loglevel=2' "$root/etc/zemo-dovi/config.ini" || fail "sample configuration's log level"

# cmake --install under another prefix: the module file names the module
# where that install put it.
DESTDIR=$tmp/staged cmake --install "$build" --prefix /opt/zd >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "cmake --install"; }
grep -qx "module: /opt/zd/lib/$multiarch/pkcs11/ZEMO_DOVI_P11.so" "$tmp/staged/opt/zd/share/p11-kit/modules/zemo-dovi.module" \
  || fail "module file of the /opt/zd install: $(cat "$tmp/staged/opt/zd/share/p11-kit/modules/zemo-dovi.module")"
[ -f "$tmp/staged/opt/zd/lib/$multiarch/pkcs11/ZEMO_DOVI_GMAPI.so" ] && [ -f "$tmp/staged/opt/zd/bin/skfsim-ctl" ] \
  && [ -f "$tmp/staged/etc/zemo-dovi/config.ini" ] || fail "the /opt/zd install: $(cd "$tmp/staged" && find . -type f)"

# The installed module with the simulated key made by the installed tool.
# Nothing lies beside the module, so it reads the installed /etc file
# (found under the scratch root through the test-only variable).
home=$tmp/home
mkdir -p "$home"
unset ZEMO_DOVI_P11_CONF XDG_STATE_HOME XDG_DATA_HOME XDG_CONFIG_HOME
export HOME=$home SKFSIM_ROOT=$tmp/skfsim ZEMO_DOVI_P11_SYSTEM_CONF=$root/etc/zemo-dovi/config.ini
"$root/usr/bin/skfsim-ctl" create pkg-key --label "Pkg Key" --serial PKG-0001 >/dev/null
pkcs11-tool --module "$installed" --init-token --label Packaged --so-pin 12345678 >"$tmp/out" 2>&1 \
  || { cat "$tmp/out"; fail "init-token"; }
pkcs11-tool --module "$installed" -L >"$tmp/out" 2>&1 || { cat "$tmp/out"; fail "pkcs11-tool -L"; }
cat "$tmp/out"
grep -q 'token label *: Packaged' "$tmp/out" || fail "slot list lacks the token"
logs=$home/.local/state/vrsoft
# Records below warnings of the calls (the start-up records come before the
# configured level is read).
records() { cat "$logs"/*.log 2>/dev/null | grep -cE ' (TRACE|DEBUG|INFO) +(pkcs11|agent) ' || true; }
[ "$(records)" = 0 ] || fail "the installed configuration's level 2 is not in force: $(records) records"
# Without a configuration the built-in level 5 traces every call.
ZEMO_DOVI_P11_SYSTEM_CONF=$tmp/none.ini pkcs11-tool --module "$installed" -L >/dev/null 2>&1 || fail "-L at level 5"
[ "$(records)" -gt 0 ] || fail "no records at the built-in level"

# p11-kit loads the module only where the user enabled it, as the README
# says: a copy of the module file in ~/.config/pkcs11/modules whose
# enable-in names the programs (here p11-kit itself). p11-kit reads no user
# configuration as root, so root runs it as nobody.
if command -v p11-kit >/dev/null; then
  as_user=()
  if [ "$(id -u)" = 0 ]; then
    command -v setpriv >/dev/null || { echo "setpriv not installed"; exit 77; }
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    chmod 755 "$tmp"
  fi
  uhome=$tmp/user
  mkdir -p "$uhome/.config/pkcs11/modules"
  # The scratch root stands for /: the copy names the module where it lies.
  sed "s#^module: /#module: $root/#" "$modfile" >"$uhome/.config/pkcs11/modules/zemo-dovi.module"
  [ "$(id -u)" = 0 ] && chown -R 65534:65534 "$uhome"
  list() {
    env HOME="$uhome" SKFSIM_ROOT="$uhome/skfsim" "${as_user[@]}" p11-kit list-modules >"$tmp/p11kit" 2>&1 || true
  }
  list
  ! grep -q '^zemo-dovi:' "$tmp/p11kit" || fail "p11-kit loads the module before the user enables it"
  sed -i 's/^enable-in:.*/enable-in: p11-kit, p11tool/' "$uhome/.config/pkcs11/modules/zemo-dovi.module"
  list
  grep -qx "zemo-dovi: $installed" "$tmp/p11kit" || { cat "$tmp/p11kit"; fail "p11-kit list-modules lacks the module"; }
else
  echo "p11-kit not installed: the module file is not tried"
fi
echo "package test passed"
