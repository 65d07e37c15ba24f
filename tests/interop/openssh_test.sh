#!/usr/bin/env bash
# OpenSSH over the module: ssh-keygen -D shows the token's RSA keys as
# OpenSSL derives them from the certificate and the public key object, and
# ssh-agent, given the module, signs with them (ssh-keygen -Y verifies).
set -euo pipefail
module=$(realpath "$1") ctl=$2  # the agent allows providers by real path
. "$(dirname "$0")/interop_harness.sh"
need ssh-keygen ssh-agent ssh-add openssl
enrol
# A second pair made on the token, with no certificate.
run 0 --login --pin "$pin" --keypairgen --key-type rsa:1024 --id 02 --label "Second Key"
run 0 --read-object --type pubkey --id 022331 --output-file "$tmp/second.der"
openssl pkey -pubin -inform DER -in "$tmp/second.der" -out "$tmp/second.pem"

key_of() { cut -d' ' -f1,2; }  # type and key material, not the comment
ssh-keygen -D "$module" >"$tmp/listed" 2>"$tmp/err" || { cat "$tmp/err"; exit 1; }
[ "$(wc -l <"$tmp/listed")" = 2 ] || { echo "ssh-keygen -D lists:"; cat "$tmp/listed"; exit 1; }
openssl x509 -in "$cert_pem" -noout -pubkey >"$tmp/cert.pub.pem"
ssh-keygen -i -m PKCS8 -f "$tmp/cert.pub.pem" | key_of >"$tmp/enrolled.ssh"
ssh-keygen -i -m PKCS8 -f "$tmp/second.pem" | key_of >"$tmp/second.ssh"
for k in enrolled second; do
  grep -qxF "$(cat "$tmp/$k.ssh")" <(key_of <"$tmp/listed") || {
    echo "ssh-keygen -D lacks the $k key $(cat "$tmp/$k.ssh"):"; cat "$tmp/listed"; exit 1
  }
done
grep -q ' Interop User$' "$tmp/listed"  # the comment is the object's label

# The agent loads the module (allowed by path), the PIN comes from askpass.
printf '#!/bin/sh\necho %s\n' "$pin" >"$tmp/askpass"; chmod +x "$tmp/askpass"
agent_pid=
trap '[ -z "$agent_pid" ] || kill "$agent_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
eval "$(ssh-agent -s -a "$tmp/agent.sock" -P "$module")" >/dev/null
agent_pid=$SSH_AGENT_PID
SSH_ASKPASS=$tmp/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=none ssh-add -s "$module" </dev/null 2>"$tmp/err" ||
  { cat "$tmp/err"; exit 1; }
ssh-add -L | key_of >"$tmp/agent.keys"
cmp <(sort "$tmp/agent.keys") <(cat "$tmp/enrolled.ssh" "$tmp/second.ssh" | sort)

head -c 2000 "$0" >"$tmp/msg"
for k in enrolled second; do
  cp "$tmp/$k.ssh" "$tmp/$k.pub"
  rm -f "$tmp/msg.sig"
  ssh-keygen -Y sign -f "$tmp/$k.pub" -n file "$tmp/msg" 2>"$tmp/err" || { cat "$tmp/err"; exit 1; }
  echo "user $(cat "$tmp/$k.ssh")" >"$tmp/allowed"
  ssh-keygen -Y verify -f "$tmp/allowed" -I user -n file -s "$tmp/msg.sig" <"$tmp/msg" >"$out" 2>&1
  expect 'Good "file" signature for user'
  # A changed message does not verify.
  if printf 'changed' | ssh-keygen -Y verify -f "$tmp/allowed" -I user -n file -s "$tmp/msg.sig" >/dev/null 2>&1; then
    echo "a changed message verifies under the $k key"; exit 1
  fi
done

# Removing the provider drops its keys.
ssh-add -e "$module" 2>/dev/null
[ "$(ssh-add -L 2>/dev/null || true)" = "The agent has no identities." ]
echo "openssh: all commands as expected"
