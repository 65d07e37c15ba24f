# Sourced by the GnuTLS and p11-kit tests after interop_harness.sh: the
# token's URIs, p11-kit's library folder, messages on standard error.
tok='pkcs11:token=Interop%20Token'
key="$tok;id=$(sed 's/../%&/g' <<<"$key_id")"  # %01%23%31

p11kit_lib() { # file under p11-kit's library folder: skips (77) when missing
  local dir
  dir=$(pkg-config --variable=libdir p11-kit-1 2>/dev/null || echo "/usr/lib/$(gcc -dumpmachine)")
  [ -f "$dir/$1" ] || { echo "p11-kit has no $1 in $dir" >&2; exit 77; }
  echo "$dir/$1"
}
expect_err() { out=$tmp/err expect "$@"; }
