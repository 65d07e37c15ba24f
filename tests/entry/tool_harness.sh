# Sourced by the pkcs11-tool tests: a simulated key of the test's own, and
# run/expect helpers that also check that no log record reaches stdout.
# Needs: module, ctl set by the caller.
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool not installed"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export SKFSIM_ROOT=$tmp/skfsim ZEMO_DOVI_P11_CONF=$tmp/config.ini
printf '[exe_config]\nlogdir=%s/logs\nimagedir=%s/images\n' "$tmp" "$tmp" >"$ZEMO_DOVI_P11_CONF"

out=$tmp/out
run() { tool "$1" pkcs11-tool --module "$module" "${@:2}"; } # expected-status args...
tool() { # expected-status program args...: any program that loads the module
  local want=$1; shift
  local got=0
  "$@" >"$out" 2>"$tmp/err" || got=$?
  if [ "$got" != "$want" ]; then
    echo "$* exited $got, expected $want"; cat "$out" "$tmp/err"; exit 1
  fi
  if grep -qE '(TRACE|DEBUG|INFO |ERROR|WARN ) (agent|pkcs11|P11Agent) \[' "$out"; then
    echo "$*: a log record reached standard output"; cat "$out"; exit 1
  fi
}
expect() { grep -q -- "$1" "$out" || { echo "missing '$1' in:"; cat "$out"; exit 1; }; }
refuse() { ! grep -q -- "$1" "$out" || { echo "unexpected '$1' in:"; cat "$out"; exit 1; }; }
