# Sourced after interop_harness.sh by the tests that drive the module from
# PyKCS11: Debian's python (python3-pykcs11 is for it, not for a python
# first on PATH) and the client script. Skips (77) without PyKCS11.
py=/usr/bin/python3
"$py" -c 'import PyKCS11' 2>/dev/null || { echo "PyKCS11 not installed for $py"; exit 77; }
client=$(dirname "${BASH_SOURCE[0]}")/pykcs11_client.py
