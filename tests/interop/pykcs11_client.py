"""The module under PyKCS11, as a Python application drives it.

  pykcs11_client.py tour MODULE PIN TOKEN_LABEL KEY_ID_HEX MSG SIG_OUT CERT_OUT
      slots, token and mechanism information, objects before and after
      login, a SHA256-RSA-PKCS signature of MSG that the token verifies;
      writes the signature and the certificate's value for OpenSSL.
  pykcs11_client.py sm2-keygen MODULE PIN ID_HEX LABEL PUB_PEM_OUT
      an SM2 pair generated with the vendor mechanism; prints the ID the
      objects read back and writes the public key as OpenSSL reads it.
  pykcs11_client.py sm2-der SIG_IN DER_OUT
      an SM2 signature r||s (64 bytes) as the DER sequence OpenSSL verifies.
Run with Debian's /usr/bin/python3 (python3-pykcs11). Exits 1 with a message
on the first check that fails.
"""
import base64
import sys

import PyKCS11
from PyKCS11 import (CKA_CLASS, CKA_ID, CKA_KEY_TYPE, CKA_LABEL, CKA_MODULUS, CKA_PRIVATE, CKA_SIGN,
                     CKA_TOKEN, CKA_VALUE, CKA_VERIFY, CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY)

# The vendor values of the module (include/cryptoki.h). They lie below
# CKM_VENDOR_DEFINED, so PyKCS11 has no name for them and its
# getMechanismList() fails on them (KeyError) until they are named.
VENDOR_MECHANISMS = {
    0x10001: "CKM_SM2_CRYPT", 0x10002: "CKM_SM2_SIGN_VERIFY", 0x10003: "CKM_SM2_SM3_CRYPT",
    0x10004: "CKM_SM2_SM3_SIGN_VERIFY", 0x10005: "CKM_SM3", 0x10009: "CKM_SM2_KEY_PAIR_GEN",
}
CKK_SM2 = 0x10001
CKA_SM2_X, CKA_SM2_Y = 0x10002, 0x10003
# SubjectPublicKeyInfo of an SM2 point up to the point's 0x04.
SM2_SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a811ccf5501822d03420004")


def check(cond, what):
    if not cond:
        sys.exit("pykcs11: " + what)


def load(module):
    for value, name in VENDOR_MECHANISMS.items():
        PyKCS11.CKM[value] = name
        PyKCS11.CKM[name] = value
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    return lib


def login_session(lib, pin):
    slots = lib.getSlotList(tokenPresent=True)
    check(len(slots) == 1, "one token expected, slots with tokens: %r" % slots)
    session = lib.openSession(slots[0], PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(pin)
    return slots[0], session


def find(session, cls, ident):
    return session.findObjects([(CKA_CLASS, cls), (CKA_ID, ident)])


def tour(module, pin, token_label, key_id_hex, msg_path, sig_out, cert_out):
    key_id = bytes.fromhex(key_id_hex)
    lib = load(module)
    info = lib.getInfo()
    check(info.cryptokiVersion == (2, 20), "cryptoki version %r" % (info.cryptokiVersion,))
    check(info.manufacturerID.strip(), "empty manufacturer")

    all_slots, present = lib.getSlotList(), lib.getSlotList(tokenPresent=True)
    check(all_slots == [1, 2, 3, 4], "slot list %r" % all_slots)
    check(present == [1], "slots with a token %r" % present)
    slot = present[0]
    for s in all_slots:
        has_token = bool(lib.getSlotInfo(s).flags & PyKCS11.CKF_TOKEN_PRESENT)
        check(has_token == (s == slot), "slot %d token present flag %r" % (s, has_token))
    check(lib.getSlotInfo(slot).slotDescription.strip(), "empty slot description")

    token = lib.getTokenInfo(slot)
    check(token.label.strip() == token_label, "token label %r" % token.label)
    for flag in ("CKF_TOKEN_INITIALIZED", "CKF_USER_PIN_INITIALIZED", "CKF_LOGIN_REQUIRED", "CKF_RNG"):
        check(token.flags & PyKCS11.CKF[flag], "token flags %s lack %s" % (token.flags2text(), flag))
    check(token.ulMinPinLen <= len(pin) <= token.ulMaxPinLen,
          "PIN length outside %d..%d" % (token.ulMinPinLen, token.ulMaxPinLen))
    check(token.serialNumber.strip(), "empty serial number")

    mechanisms = lib.getMechanismList(slot)
    for name in ("CKM_SHA256_RSA_PKCS", "CKM_SM2_SM3_SIGN_VERIFY", "CKM_SM2_KEY_PAIR_GEN"):
        check(name in mechanisms, "%s not in the mechanism list %r" % (name, mechanisms))
    flags = lib.getMechanismInfo(slot, "CKM_SHA256_RSA_PKCS").flags
    check(flags & PyKCS11.CKF_SIGN and flags & PyKCS11.CKF_VERIFY, "SHA256-RSA-PKCS cannot sign and verify")

    # Before login only the public objects show.
    public = lib.openSession(slot)
    check(len(find(public, CKO_CERTIFICATE, key_id)) == 1, "certificate not found before login")
    check(len(find(public, CKO_PUBLIC_KEY, key_id)) == 1, "public key not found before login")
    check(not find(public, CKO_PRIVATE_KEY, key_id), "private key visible before login")
    public.closeSession()

    slot, session = login_session(lib, pin)
    check(session.getSessionInfo().state == PyKCS11.CKS_RW_USER_FUNCTIONS,
          "session state %r after login" % session.getSessionInfo().state)
    keys = find(session, CKO_PRIVATE_KEY, key_id)
    check(len(keys) == 1, "%d private keys with the ID" % len(keys))
    key = keys[0]
    pub = find(session, CKO_PUBLIC_KEY, key_id)[0]
    cert = find(session, CKO_CERTIFICATE, key_id)[0]
    key_type, can_sign, modulus = session.getAttributeValue(key, [CKA_KEY_TYPE, CKA_SIGN, CKA_MODULUS])
    check(key_type == PyKCS11.CKK_RSA and can_sign, "private key type %r sign %r" % (key_type, can_sign))
    check(modulus == session.getAttributeValue(pub, [CKA_MODULUS])[0], "halves of the pair differ")
    # getAttributeValue() turns every refusal into None: ask at the low level.
    template = PyKCS11.LowLevel.ckattrlist(1)
    template[0].SetType(PyKCS11.CKA_PRIVATE_EXPONENT)
    rv = session.lib.C_GetAttributeValue(session.session, key, template)
    check(rv == PyKCS11.CKR_ATTRIBUTE_SENSITIVE, "private exponent answered %s" % PyKCS11.CKR.get(rv, rv))

    msg = open(msg_path, "rb").read()
    mechanism = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)
    signature = bytes(session.sign(key, msg, mechanism))
    check(len(signature) == len(modulus), "signature of %d bytes" % len(signature))
    check(session.verify(pub, msg, signature, mechanism), "the token does not verify its signature")
    check(not session.verify(pub, msg + b"x", signature, mechanism), "a changed message verifies")
    open(sig_out, "wb").write(signature)
    open(cert_out, "wb").write(bytes(session.getAttributeValue(cert, [CKA_VALUE], allAsBinary=True)[0]))
    session.logout()
    session.closeSession()


def sm2_keygen(module, pin, id_hex, label, pem_out):
    lib = load(module)
    slot, session = login_session(lib, pin)
    check("CKM_SM2_KEY_PAIR_GEN" in lib.getMechanismList(slot), "no SM2 key-pair generation")
    common = [(CKA_KEY_TYPE, CKK_SM2), (CKA_TOKEN, True), (CKA_ID, bytes.fromhex(id_hex)), (CKA_LABEL, label)]
    pub, key = session.generateKeyPair(
        [(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_VERIFY, True)] + common,
        [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_PRIVATE, True), (CKA_SIGN, True)] + common,
        PyKCS11.Mechanism(VENDOR_MECHANISMS_BY_NAME["CKM_SM2_KEY_PAIR_GEN"], None))
    ident, x, y = session.getAttributeValue(pub, [CKA_ID, CKA_SM2_X, CKA_SM2_Y], allAsBinary=True)
    check(len(x) == 32 and len(y) == 32, "SM2 point of %d and %d bytes" % (len(x), len(y)))
    check(session.getAttributeValue(key, [CKA_ID], allAsBinary=True)[0] == ident, "halves' IDs differ")
    der = SM2_SPKI_PREFIX + bytes(x) + bytes(y)
    with open(pem_out, "w") as f:
        f.write("-----BEGIN PUBLIC KEY-----\n" + base64.encodebytes(der).decode() + "-----END PUBLIC KEY-----\n")
    print(bytes(ident).hex())
    session.logout()
    session.closeSession()


def der_integer(b):
    b = b.lstrip(b"\0") or b"\0"
    if b[0] & 0x80:
        b = b"\0" + b
    return b"\x02" + bytes([len(b)]) + b


def sm2_der(sig_in, der_out):
    rs = open(sig_in, "rb").read()
    check(len(rs) == 64, "SM2 signature of %d bytes" % len(rs))
    body = der_integer(rs[:32]) + der_integer(rs[32:])
    open(der_out, "wb").write(b"\x30" + bytes([len(body)]) + body)


VENDOR_MECHANISMS_BY_NAME = {name: value for value, name in VENDOR_MECHANISMS.items()}
COMMANDS = {"tour": (tour, 7), "sm2-keygen": (sm2_keygen, 5), "sm2-der": (sm2_der, 2)}

if __name__ == "__main__":
    command = COMMANDS.get(sys.argv[1] if len(sys.argv) > 1 else "")
    if not command or len(sys.argv) != command[1] + 2:
        sys.exit(__doc__)
    command[0](*sys.argv[2:])
