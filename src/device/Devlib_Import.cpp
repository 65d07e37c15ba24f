// CESafeDev: import of key pairs into containers. GM/T 0016 takes a private
// key only wrapped: under a session key that the device seals with the
// container's signature public key (an envelope for SM2, an encrypted
// RSAPrivateKey DER for RSA). Every plain key, DER and envelope buffer here
// is wiped when it goes, and none reaches the log.
#include <cstring>

#include "crypto/sm2.h"
#include "crypto/sm2_point.h"
#include "common/Wipe.h"
#include "device/Containers.h"
#include "device/DevTxn.h"
#include "device/KeyRecords.h"
#include "log/Log.h"

using zd::SecureWipe;
using zd::Wiped;

namespace {

// The same value goes into the session key export, the envelope's ulSymmAlgID and the RSA import,
// so the device unwraps with the cipher that sealed the key. ECB takes no IV, which is why
// InitSessionKey can leave the rest of its parameter block zero.
constexpr ULONG kSessionAlg = SGD_SMS4_ECB;

#pragma pack(push, 1)
// An envelope with room past its one-byte cipher placeholder for whatever
// session key the device seals into it.
constexpr size_t kCipherRoom = 256;
// Packing puts room directly behind the blob's last byte, the first byte of the cipher. A 16-byte
// sealed session key thus puts one byte in the placeholder and 15 in room. Only blob is handed to
// the import call.
struct EnvelopeRoom {
    ENVELOPEDKEYBLOB blob;
    uint8_t room[kCipherRoom];
};
#pragma pack(pop)
// Callers pass blobs as raw bytes and ImportPair accepts them by exact length before copying them
// into these structs, so a change in packing or field size must stop the build.
static_assert(sizeof(RSAPUBLICKEYBLOB) == 268 && sizeof(RSAPRIVATEKEYBLOB) == 1164);
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132 && sizeof(ECCPRIVATEKEYBLOB) == 68);
static_assert(sizeof(ENVELOPEDKEYBLOB) == 373);

// Also true for n of 0.
bool AllZero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

// An exponent field of the record into the blob's four bytes; false when
// the value needs more.
bool TakeExponent(uint8_t (&to)[MAX_RSA_EXPONENT_LEN], const uint8_t (&from)[256])
{
    // The record holds the exponent big-endian in 256 bytes, so the first 252 must be zero. For
    // 65537 the last four are 00 01 00 01 and pass; a value of 2^32 sets byte 251 and is refused.
    if (!AllZero(from, sizeof from - sizeof to))
        return false;
    memcpy(to, from + sizeof from - sizeof to, sizeof to);
    // An exponent of zero is refused too, although it fits.
    return !AllZero(to, sizeof to);
}

// The RSAPrivateKey DER of a private-key blob, in a buffer wiped with it.
class PrivateKeyDer {
public:
    // The fields are appended in the order RSAPrivateKey fixes: version, n, e, d, p, q, the two
    // CRT exponents, the coefficient. The outer length is known only after the last one, so four
    // bytes are skipped first and filled in at the end. The order of the Int calls is therefore
    // part of the format.
    explicit PrivateKeyDer(const RSAPRIVATEKEYBLOB& k)
    {
        _n = 4;  // room for the SEQUENCE header
        static const uint8_t version = 0;
        Int(&version, 1);
        Int(k.Modulus, sizeof k.Modulus);
        Int(k.PublicExponent, sizeof k.PublicExponent);
        Int(k.PrivateExponent, sizeof k.PrivateExponent);
        Int(k.Prime1, sizeof k.Prime1);
        Int(k.Prime2, sizeof k.Prime2);
        Int(k.Prime1Exponent, sizeof k.Prime1Exponent);
        Int(k.Prime2Exponent, sizeof k.Prime2Exponent);
        Int(k.Coefficient, sizeof k.Coefficient);
        // The body of a key of 1024 bits or more takes two length bytes.
        size_t body = _n - 4;
        // The long form 30 82 hh ll is written whatever the size, because exactly four bytes were
        // reserved. A full buffer of 1196 bytes has a body of 1192, or 0x04A8, giving 30 82 04 A8.
        _b[0] = 0x30;
        _b[1] = 0x82;
        _b[2] = static_cast<uint8_t>(body >> 8);
        _b[3] = static_cast<uint8_t>(body);
    }
    ~PrivateKeyDer() { SecureWipe(_b, sizeof _b); }
    // With no copies allowed, the plain DER stays in the one buffer that the destructor wipes.
    PrivateKeyDer(const PrivateKeyDer&) = delete;
    PrivateKeyDer& operator=(const PrivateKeyDer&) = delete;
    uint8_t* data() { return _b; }
    size_t size() const { return _n; }

private:
    // An unsigned INTEGER: leading zeros dropped, a zero byte in front of a
    // top bit that is set, so that it reads as the positive value it is.
    void Int(const uint8_t* p, size_t n)
    {
        // The last byte is kept even when it is zero, so the value 0 still encodes as 02 01 00.
        // Dropping the zeros also lets a fixed-size blob field hold a shorter number: 65537 in
        // four bytes becomes 02 03 01 00 01.
        while (n > 1 && *p == 0) {
            ++p;
            --n;
        }
        bool pad = *p & 0x80;
        size_t len = n + (pad ? 1 : 0);
        _b[_n++] = 0x02;
        // The length counts the sign byte. A 256-byte modulus with its top bit set has length 257
        // and starts 02 82 01 01 00; a 128-byte prime with its top bit set has length 129 and
        // starts 02 81 81 00. Below 128 the length byte stands alone.
        if (len >= 0x100) {
            _b[_n++] = 0x82;
            _b[_n++] = static_cast<uint8_t>(len >> 8);
        } else if (len >= 0x80) {
            _b[_n++] = 0x81;
        }
        // All three length forms end with this low byte.
        _b[_n++] = static_cast<uint8_t>(len);
        if (pad)
            _b[_n++] = 0;
        memcpy(_b + _n, p, n);
        _n += n;
    }

    // The header, the version, two integers of up to 256 bytes (n, d), the
    // 4-byte exponent and five of up to 128, each with a sign byte.
    static constexpr size_t kMax = 4 + 3 + 2 * (4 + 257) + (2 + 5) + 5 * (3 + 129);
    // The sum above comes to 1196 bytes. Int does no bounds check of its own, so a new or longer
    // field must be added to kMax as well.
    uint8_t _b[kMax];
    size_t _n = 0;
};

// Whether the public point of the pair is d G (and d a valid SM2 key).
bool Sm2PairMatches(const ECCPRIVATEKEYBLOB& pri, const ECCPUBLICKEYBLOB& pub)
{
    namespace sm2 = zd::crypto::sm2;
    // The blob fields are 64 bytes wide and an SM2 value takes the last 32, so anything in the
    // front half would be ignored by the comparison below and then sealed or imported unseen.
    if (!AllZero(pri.PrivateKey, 32) || !AllZero(pub.XCoordinate, 32) || !AllZero(pub.YCoordinate, 32))
        return false;
    // d1 is 1 + d, as secret as d itself, so both are wiped. SM2 signing divides by 1 + d, which
    // is why a key of n - 1 must fail although it lies below n.
    Wiped<sm2::Sc> d, d1;
    sm2::Sc one{};
    one.v[0] = 1;
    // d in [1, n - 2]: below n, not 0, and 1 + d not 0 modulo n.
    bool ok = sm2::ScFromBytes(d.v, pri.PrivateKey + 32) != 0 && !sm2::ScIsZero(d.v);
    sm2::ScAdd(d1.v, d.v, one);
    ok = ok && !sm2::ScIsZero(d1.v);
    sm2::Jac p;
    // The multiplication runs even when the range test has already failed; the return joins that
    // result with the comparison, so a matching point cannot rescue a bad d.
    sm2::ScalarMulBase(p, d.v);
    sm2::Aff a;
    sm2::ToAffine(a, p);
    uint8_t x[32], y[32];
    sm2::PointToBytes(x, y, a);
    return ok && memcmp(x, pub.XCoordinate + 32, 32) == 0 && memcmp(y, pub.YCoordinate + 32, 32) == 0;
}

// For a public half that arrives without its private key, where d G cannot be computed and the
// curve equation is the only test available.
bool Sm2PointValid(const uint8_t x[32], const uint8_t y[32])
{
    zd::crypto::sm2::Aff a;
    return zd::crypto::sm2::PointFromBytes(a, x, y) != 0;
}

// Starts encryption under the session key, with the given padding.
ULONG InitSessionKey(const CSkfApi& api, SkfKey& key, ULONG padding, const char* fn)
{
    // The RSA path passes 1, since a DER can have any length; the SM2 path passes 0, since its
    // 64-byte key field is already four whole cipher blocks. The raw SKF code is returned, and the
    // caller maps it.
    BLOCKCIPHERPARAM param{};
    param.PaddingType = padding;
    ULONG r = SKF(api, SKF_EncryptInit, key.get(), param);
    if (r != SAR_OK)
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_EncryptInit Error . Code is : 0x%08x (%s:%d)", fn, r, P11_SRC);
    return r;
}

// Fetches the container's signature public key, which TRUE selects, and demands the exact blob
// size of the expected algorithm. blob is written only on success.
ULONG ExportWrapKey(const CSkfApi& api, HCONTAINER h, void* blob, size_t size, const char* fn)
{
    // The device writes into a roomy buffer first, because the container may hold a key of the
    // other type: an RSA blob is 268 bytes and would overrun the 132 of an ECC one.
    uint8_t buf[2048] = {};
    ULONG len = sizeof buf;
    ULONG r = SKF(api, SKF_ExportPublicKey, h, TRUE, buf, &len);
    if (r != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_ExportPublicKey Error . Code is : 0x%08x (%s:%d)", fn, r, P11_SRC);
        return r;
    }
    if (len != size) {
        P11_LOG(LOG_ERROR, "[%s] ---->sign public key of %u bytes (%s:%d)", fn, len, P11_SRC);
        return SAR_INDATALENERR;
    }
    memcpy(blob, buf, size);
    return SAR_OK;
}

// Two halves belong together when key type, pair kind, container name and application all agree.
// Names are compared as text within the field, so other members of ContAttr do not count.
bool SameTarget(const StagedKeys& s, const ContAttr& cont, CK_KEY_TYPE keyType, bool isEnc)
{
    return s.keyType == keyType && s.isEnc == isEnc &&
           FieldText(s.cont.name, sizeof s.cont.name) == FieldText(cont.name, sizeof cont.name) &&
           FieldText(s.cont.app, sizeof s.cont.app) == FieldText(cont.app, sizeof cont.app);
}

}  // namespace

void StagedKeys::Clear()
{
    // The whole capacity is wiped, not just the length in use, since a longer half may have been
    // staged earlier.
    SecureWipe(pub.data(), pub.size());
    SecureWipe(pri.data(), pri.size());
    pubLen = priLen = 0;
    cont = ContAttr{};
    // CKK_RSA is 0 as well, so the key type alone does not tell a cleared stage from an RSA one;
    // the lengths say whether a half is held.
    keyType = 0;
    isEnc = false;
}

// Makes an SM2 pair outside the device and lays it out as ImportPair expects, with each 32-byte
// value at the end of its 64-byte field. On failure both arguments are left as they were.
CK_RV cont::DF_GenExtECCKey(ECCPRIVATEKEYBLOB& pri, ECCPUBLICKEYBLOB& pub)
{
    static const char* fn = "DF_GenExtECCKey";
    Wiped<SM2PrivateKeyRecord> d;
    SM2PublicKeyRecord p{};
    uint32_t r = VR_SM2_GenKey(&d.v, &p);
    if (r != 0) {
        P11_LOG(LOG_ERROR, "[%s] ---->VR_SM2_GenKey enc Error . Code is : 0x%08x (%s:%d)", fn, r, P11_SRC);
        return 0x80090020;
    }
    // The front half must be zero for Sm2PairMatches, and the caller's struct may still hold an
    // earlier key.
    SecureWipe(&pri, sizeof pri);
    pri.BitLen = kEccBits;
    memcpy(pri.PrivateKey + 32, d.v.d, 32);
    pub = ECCPUBLICKEYBLOB{};
    pub.BitLen = kEccBits;
    memcpy(pub.XCoordinate + 32, p.x, 32);
    memcpy(pub.YCoordinate + 32, p.y, 32);
    return CKR_OK;
}

// Takes the device transaction and passes the work on. ImportKeyHalf calls this inside a
// transaction of its own, so DevTxn has to allow nesting.
CK_RV CESafeDev::dev_ImportKeyPair(DevRecord& dev, const ContAttr& cont, CK_KEY_TYPE keyType, bool isEnc,
                                   const uint8_t* pub, uint32_t pubLen, const uint8_t* pri, uint32_t priLen)
{
    static const char* fn = "dev_ImportKeyPair";
    // No other process may use the device between the session key's export
    // and the import that needs it.
    DevTxn txn(_store, dev, fn);
    if (txn.Result() != CKR_OK)
        return txn.Result();
    // The result is computed before txn is destroyed, so the transaction covers the whole import.
    return dev_ImportKeyPair_NoDevLock(dev, cont, keyType, isEnc, pub, pubLen, pri, priLen);
}

// The caller must already hold the device transaction. SM2 halves may come in either order and
// wait in dev.staged until both are there. An RSA private blob carries the modulus and public
// exponent, so it is imported at once, while an RSA public half only waits to be checked against
// it.
CK_RV CESafeDev::dev_ImportKeyPair_NoDevLock(DevRecord& dev, const ContAttr& cont, CK_KEY_TYPE keyType, bool isEnc,
                                             const uint8_t* pub, uint32_t pubLen, const uint8_t* pri,
                                             uint32_t priLen)
{
    static const char* fn = "dev_ImportKeyPair";
    if (keyType != CKK_RSA && keyType != CKK_SM2)
        return CKR_KEY_TYPE_INCONSISTENT;
    StagedKeys& s = dev.staged;
    // Tested before anything is staged, so an oversized half leaves the earlier stage intact and
    // the copies below stay within their buffers.
    if ((pub && pubLen > s.pub.size()) || (pri && priLen > s.pri.size()))
        return DEV_ERR_SELF;
    const bool same = SameTarget(s, cont, keyType, isEnc);
    // A whole pair in one call leaves halves staged for another target be.
    if (pri && (keyType == CKK_RSA || pub)) {
        // An RSA private key that comes alone is compared with the public half staged for the same
        // target, if there is one.
        const uint8_t* check = pub;
        uint32_t checkLen = pubLen;
        if (!check && same && s.pubLen) {
            check = s.pub.data();
            checkLen = s.pubLen;
        }
        CK_RV rv = ImportPair(dev, cont, keyType, isEnc, check, checkLen, pri, priLen);
        // The stage for this target is used up whether or not the import succeeded, so a retry
        // after a failure starts with no staged half.
        if (same)
            s.Clear();
        return rv;
    }
    if (!same) {
        // There is one stage per device. If the public half for container A is waiting and a half
        // for container B arrives, A's is wiped and must be sent again.
        if (!s.Empty())
            P11_LOG(LOG_WARN, "[%s] staged halves of %s dropped for %s (%s:%d)", fn, s.cont.name, cont.name, P11_SRC);
        s.Clear();
        s.cont = cont;
        s.keyType = keyType;
        s.isEnc = isEnc;
    }
    if (pub) {
        memcpy(s.pub.data(), pub, pubLen);
        s.pubLen = pubLen;
    }
    if (pri) {
        memcpy(s.pri.data(), pri, priLen);
        s.priLen = priLen;
    }
    // CKR_OK here means the half is held in memory and nothing has been written to the device. RSA
    // gets this far only without a private key.
    if (keyType == CKK_RSA || !s.priLen || !s.pubLen) {
        if (keyType == CKK_SM2)
            P11_LOG(LOG_DEBUG, "[%s] ---->dev_ImportKeyPair sm2 no %s (%s:%d)", fn, s.priLen ? "pub" : "pri", P11_SRC);
        return CKR_OK;
    }
    P11_LOG(LOG_DEBUG, "[%s] ---->dev_ImportKeyPair sm2 key pair (%s:%d)", fn, P11_SRC);
    CK_RV rv = ImportPair(dev, cont, keyType, isEnc, s.pub.data(), s.pubLen, s.pri.data(), s.priLen);
    // Cleared on failure too: the private key does not linger in memory, and both halves have to
    // be supplied again.
    s.Clear();
    return rv;
}

// Works in two stages. The lengths, sizes and match of the halves are settled without the device;
// then the container is opened, a session key is sealed under a signature public key, the private
// key is encrypted with that session key, and both go to the device's import call. A mismatch
// therefore never costs a container its existing pair.
CK_RV CESafeDev::ImportPair(DevRecord& dev, const ContAttr& cont, CK_KEY_TYPE keyType, bool isEnc,
                            const uint8_t* pub, uint32_t pubLen, const uint8_t* pri, uint32_t priLen)
{
    static const char* fn = "dev_ImportKeyPair";
    const char* pairName = isEnc ? "enc" : "sign";
    // The halves belong together, or nothing is written.
    if (keyType == CKK_RSA) {
        // For RSA the public half is optional and only serves the comparison; for SM2 it is
        // required, since the envelope carries it.
        if (priLen != sizeof(RSAPRIVATEKEYBLOB) || (pub && pubLen != sizeof(RSAPUBLICKEYBLOB)))
            return DEV_ERR_SELF;
    } else if (priLen != sizeof(ECCPRIVATEKEYBLOB) || !pub || pubLen != sizeof(ECCPUBLICKEYBLOB)) {
        return DEV_ERR_SELF;
    }
    Wiped<RSAPRIVATEKEYBLOB> rsa;
    Wiped<ECCPRIVATEKEYBLOB> ecc;
    ECCPUBLICKEYBLOB eccPub{};
    if (keyType == CKK_RSA) {
        // The inputs are plain bytes with no promised alignment, so they are copied into typed
        // blobs, and the private one is wiped on every return.
        memcpy(&rsa.v, pri, sizeof rsa.v);
        if (!cont::RsaBitsOk(rsa.v.BitLen))
            return CKR_KEY_SIZE_RANGE;
        RSAPUBLICKEYBLOB p;
        if (pub) {
            memcpy(&p, pub, sizeof p);
            if (p.BitLen != rsa.v.BitLen || memcmp(p.Modulus, rsa.v.Modulus, sizeof p.Modulus) != 0 ||
                memcmp(p.PublicExponent, rsa.v.PublicExponent, sizeof p.PublicExponent) != 0) {
                P11_LOG(LOG_ERROR, "[%s] ---->rsa public and private keys differ (%s:%d)", fn, P11_SRC);
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
        }
    } else {
        memcpy(&ecc.v, pri, sizeof ecc.v);
        memcpy(&eccPub, pub, sizeof eccPub);
        if (ecc.v.BitLen != cont::kEccBits || eccPub.BitLen != cont::kEccBits || !Sm2PairMatches(ecc.v, eccPub)) {
            P11_LOG(LOG_ERROR, "[%s] ---->sm2 public key is not d G (%s:%d)", fn, P11_SRC);
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }

    OpenedApp app(_store, dev);
    if (app.Result() != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->OpenApp Error . Code is : 0x%08lx (%s:%d)", fn, app.Result(), P11_SRC);
        return app.Result();
    }
    // app, h and key are destroyed in reverse order of declaration: the session key goes first,
    // then the container, then the application. Keep the declarations in this order.
    SkfContainer h(_api);
    if (ULONG r = cont::Open(_api, app.get(), dev, cont, h, fn); r != SAR_OK)
        return SkfRv(r);
    ULONG r = SAR_OK;
    SkfKey key(_api);
    if (keyType == CKK_RSA) {
        PrivateKeyDer der(rsa.v);
        // The wrapping key: the signature pair's public key; a signature
        // pair being imported first needs a pair of its own to wrap with.
        RSAPUBLICKEYBLOB wrap{};
        if (isEnc) {
            r = ExportWrapKey(_api, h.get(), &wrap, sizeof wrap, fn);
            if (r == SAR_OK && !cont::RsaBitsOk(wrap.BitLen)) {
                P11_LOG(LOG_ERROR, "[%s] ---->sign public key of %u bits (%s:%d)", fn, wrap.BitLen, P11_SRC);
                return DEV_ERR_SELF;
            }
            if (r == SAR_OK)
                P11_LOG(LOG_DEBUG, "[%s] export rsa sign pub ok (%s:%d)", fn, P11_SRC);
        } else {
            // The generated pair is of the same size as the imported one and serves to seal the
            // session key; its public half comes back in wrap.
            r = SKF(_api, SKF_GenRSAKeyPair, h.get(), rsa.v.BitLen, &wrap);
            if (r != SAR_OK)
                P11_LOG(LOG_ERROR, "[%s] ---->SKF_GenRSAKeyPair Error . Code is : 0x%08x (%s:%d)", fn, r, P11_SRC);
            else
                P11_LOG(LOG_DEBUG, "[%s] gen rsa sign pub ok (%s:%d)", fn, P11_SRC);
        }
        // Covers both branches above, as neither returns on an SKF error by itself.
        if (r != SAR_OK)
            return SkfRv(r);
        uint8_t wrapped[2048];
        ULONG wrappedLen = sizeof wrapped;
        // One call yields the session key twice: sealed under wrap, for the import, and as a
        // handle in key, for encrypting here.
        r = SKF(_api, SKF_RSAExportSessionKey, h.get(), kSessionAlg, &wrap, wrapped, &wrappedLen, key.out());
        if (r != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->SKF_RSAExportSessionKey Error . Code is : 0x%08x (%s:%d)", fn, r, P11_SRC);
            return SkfRv(r);
        }
        // The length is set by the device's library, so it is checked before it is passed on as
        // the size of this buffer.
        if (wrappedLen > sizeof wrapped)
            return DEV_ERR_SELF;
        r = InitSessionKey(_api, key, 1, fn);
        if (r != SAR_OK)
            return SkfRv(r);
        // The DER is at most 1196 bytes, and padding to whole 16-byte blocks brings that to 1200
        // at most, well within this buffer.
        Wiped<uint8_t[2048 + 16]> sealed;
        ULONG sealedLen = sizeof sealed.v;
        r = SKF(_api, SKF_Encrypt, key.get(), der.data(), static_cast<ULONG>(der.size()), sealed.v, &sealedLen);
        if (r != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->SKF_Encrypt Error . Code is : 0x%08x (%s:%d)", fn, r, P11_SRC);
            return SkfRv(r);
        }
        if (sealedLen > sizeof sealed.v)
            return DEV_ERR_SELF;
        // The handle has done its work: the import takes the session key from its sealed form in
        // wrapped.
        key.reset();
        // The standard SKF import calls are meant for the encryption pair, so a signature pair
        // needs this extra call, made just before the import.
        if (!isEnc)
            SKF(_api, SKF_ImportSignKeyPairOn, h.get());
        r = SKF(_api, SKF_ImportRSAKeyPair, h.get(), kSessionAlg, wrapped, wrappedLen, sealed.v, sealedLen);
        if (r != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->SKF_ImportRSAKeyPair Error . Code is : 0x%08x (%s:%d)", fn, r, P11_SRC);
            return SkfRv(r);
        }
        P11_LOG(LOG_DEBUG, "[%s] import rsa %s ok (%s:%d)", fn, pairName, P11_SRC);
        return CKR_OK;
    }

    ECCPUBLICKEYBLOB wrap{};
    if (isEnc) {
        r = ExportWrapKey(_api, h.get(), &wrap, sizeof wrap, fn);
        if (r == SAR_OK && wrap.BitLen != cont::kEccBits) {
            P11_LOG(LOG_ERROR, "[%s] ---->sign public key of %u bits (%s:%d)", fn, wrap.BitLen, P11_SRC);
            return DEV_ERR_SELF;
        }
        if (r == SAR_OK)
            P11_LOG(LOG_DEBUG, "[%s] export sm2 sign pub ok (%s:%d)", fn, P11_SRC);
    } else {
        r = SKF(_api, SKF_GenECCKeyPair, h.get(), SGD_SM2_1, &wrap);
        if (r != SAR_OK)
            P11_LOG(LOG_ERROR, "[%s] ---->SKF_GenECCKeyPair Error . Code is : 0x%08x (%s:%d)", fn, r, P11_SRC);
        else
            P11_LOG(LOG_DEBUG, "[%s] gen sm2 sign pub ok (%s:%d)", fn, P11_SRC);
    }
    if (r != SAR_OK)
        return SkfRv(r);
    // The export below writes the sealed session key straight into the envelope, and room takes
    // what runs past the placeholder.
    Wiped<EnvelopeRoom> env;
    r = SKF(_api, SKF_ECCExportSessionKey, h.get(), kSessionAlg, &wrap, &env.v.blob.ECCCipherBlob, key.out());
    if (r != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_ECCExportSessionKey Error . Code is : 0x%08x (%s:%d)", fn, r, P11_SRC);
        return SkfRv(r);
    }
    // An SM4 key is 16 bytes: any other length is not a key this import uses.
    if (env.v.blob.ECCCipherBlob.CipherLen != 16) {
        P11_LOG(LOG_ERROR, "[%s] ---->session key CipherLen %u (%s:%d)", fn, env.v.blob.ECCCipherBlob.CipherLen,
                P11_SRC);
        return DEV_ERR_SELF;
    }
    // No padding: the 64-byte key field has to fill cbEncryptedPriKey exactly, and a padding block
    // would make it 80 bytes.
    r = InitSessionKey(_api, key, 0, fn);
    if (r != SAR_OK)
        return SkfRv(r);
    // In, the capacity of 64 bytes; out, the length written, which must again be 64, or the
    // envelope would hold a partial key.
    ULONG sealedLen = sizeof env.v.blob.cbEncryptedPriKey;
    r = SKF(_api, SKF_Encrypt, key.get(), ecc.v.PrivateKey, sizeof ecc.v.PrivateKey, env.v.blob.cbEncryptedPriKey,
            &sealedLen);
    if (r != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_Encrypt Error . Code is : 0x%08x (%s:%d)", fn, r, P11_SRC);
        return SkfRv(r);
    }
    if (sealedLen != sizeof env.v.blob.cbEncryptedPriKey)
        return DEV_ERR_SELF;
    key.reset();
    env.v.blob.Version = 1;
    env.v.blob.ulSymmAlgID = kSessionAlg;
    env.v.blob.ulBits = eccPub.BitLen;
    // This is the public key of the pair being imported, not wrap, which only sealed the session
    // key.
    env.v.blob.PubKey = eccPub;
    if (!isEnc)
        SKF(_api, SKF_ImportSignKeyPairOn, h.get());
    r = SKF(_api, SKF_ImportECCKeyPair, h.get(), &env.v.blob);
    if (r != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_ImportECCKeyPair Error . Code is : 0x%08x (%s:%d)", fn, r, P11_SRC);
        return SkfRv(r);
    }
    P11_LOG(LOG_DEBUG, "[%s] import sm2 %s ok (%s:%d)", fn, pairName, P11_SRC);
    return CKR_OK;
}

// Turns one PKCS#11 key record into a device blob, finds or makes its container, and hands the
// blob on as one half of a pair. The type behind record follows from keyType and isPrivate, and
// the caller must supply a whole record of that type. index is set only on success.
CK_RV CESafeDev::ImportKeyHalf(DevHandle hDev, CK_KEY_TYPE keyType, const char* label, const CK_BYTE* pID,
                               CK_ULONG ulIDLen, const void* record, bool isPrivate, uint32_t& index)
{
    const char* fn = isPrivate ? "CESafeDev::ImportPriKey" : "CESafeDev::ImportPubKey";
    P11_IN(fn);
    auto& dev = *static_cast<DevRecord*>(hDev);
    cont::KeyName name;
    CK_RV rv = cont::ParseKeyName(dev, label, pID, ulIDLen, true, name, fn);
    if (rv != CKR_OK)
        return rv;
    if (keyType != CKK_RSA && keyType != CKK_SM2)
        return cont::kRvBadKeyType;
    if (!record)
        return CKR_ARGUMENTS_BAD;
    const bool isEnc = !name.signPair;

    // The blob of the half, checked before anything is looked up or created.
    Wiped<RSAPRIVATEKEYBLOB> rsaPri;
    Wiped<ECCPRIVATEKEYBLOB> eccPri;
    RSAPUBLICKEYBLOB rsaPub{};
    ECCPUBLICKEYBLOB eccPub{};
    const uint8_t* blob = nullptr;
    uint32_t blobLen = 0;
    if (keyType == CKK_RSA && isPrivate) {
        Wiped<RsaPriRecord> r;
        // record is an untyped pointer, so it is copied out rather than read in place; the copy of
        // a private record is wiped.
        memcpy(&r.v, record, sizeof r.v);
        P11_LOG(LOG_DEBUG, "[%s] isSign(%d) klen(%u) (%s:%d)", fn, name.signPair ? 1 : 0, r.v.bits, P11_SRC);
        if (!cont::RsaBitsOk(r.v.bits))
            return CKR_KEY_SIZE_RANGE;
        rsaPri.v.AlgID = SGD_RSA;
        rsaPri.v.BitLen = r.v.bits;
        memcpy(rsaPri.v.Modulus, r.v.modulus, sizeof r.v.modulus);
        // The record has 256 bytes for the public exponent and the blob four, so this field cannot
        // simply be copied like the others.
        if (!TakeExponent(rsaPri.v.PublicExponent, r.v.publicExponent)) {
            P11_LOG(LOG_ERROR, "[%s] ---->public exponent over 4 bytes (%s:%d)", fn, P11_SRC);
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        memcpy(rsaPri.v.PrivateExponent, r.v.privateExponent, sizeof r.v.privateExponent);
        memcpy(rsaPri.v.Prime1, r.v.prime1, sizeof r.v.prime1);
        memcpy(rsaPri.v.Prime2, r.v.prime2, sizeof r.v.prime2);
        memcpy(rsaPri.v.Prime1Exponent, r.v.exponent1, sizeof r.v.exponent1);
        memcpy(rsaPri.v.Prime2Exponent, r.v.exponent2, sizeof r.v.exponent2);
        memcpy(rsaPri.v.Coefficient, r.v.coefficient, sizeof r.v.coefficient);
        blob = reinterpret_cast<const uint8_t*>(&rsaPri.v);
        blobLen = sizeof rsaPri.v;
    } else if (keyType == CKK_RSA) {
        RsaPubRecord r;
        memcpy(&r, record, sizeof r);
        if (!cont::RsaBitsOk(r.bits))
            return CKR_KEY_SIZE_RANGE;
        rsaPub.AlgID = SGD_RSA;
        rsaPub.BitLen = r.bits;
        memcpy(rsaPub.Modulus, r.modulus, sizeof r.modulus);
        if (!TakeExponent(rsaPub.PublicExponent, r.publicExponent)) {
            P11_LOG(LOG_ERROR, "[%s] ---->public exponent over 4 bytes (%s:%d)", fn, P11_SRC);
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // Only the RSA public blob is dumped; the private branches log no more than the key's
        // size.
        P11_HEX(&rsaPub, sizeof rsaPub, "[%s] %s (%s:%d)", fn, "pPubKey", P11_SRC);
        blob = reinterpret_cast<const uint8_t*>(&rsaPub);
        blobLen = sizeof rsaPub;
    } else if (isPrivate) {
        Wiped<Sm2PriRecord> r;
        memcpy(&r.v, record, sizeof r.v);
        if (r.v.bits != cont::kEccBits)
            return CKR_KEY_SIZE_RANGE;
        eccPri.v.BitLen = cont::kEccBits;
        memcpy(eccPri.v.PrivateKey + 32, r.v.d, 32);
        blob = reinterpret_cast<const uint8_t*>(&eccPri.v);
        blobLen = sizeof eccPri.v;
    } else {
        Sm2PubRecord r;
        memcpy(&r, record, sizeof r);
        if (r.bits != cont::kEccBits)
            return CKR_KEY_SIZE_RANGE;
        // Checked now because the half may be staged for long before a private key arrives to
        // compare it with.
        if (!Sm2PointValid(r.x, r.y)) {
            P11_LOG(LOG_ERROR, "[%s] ---->sm2 point not on the curve (%s:%d)", fn, P11_SRC);
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        eccPub.BitLen = cont::kEccBits;
        memcpy(eccPub.XCoordinate + 32, r.x, 32);
        memcpy(eccPub.YCoordinate + 32, r.y, 32);
        blob = reinterpret_cast<const uint8_t*>(&eccPub);
        blobLen = sizeof eccPub;
    }

    // A public half equal to the pair's public key is already there.
    std::vector<uint8_t> samePub;
    if (!isPrivate)
        samePub.assign(blob, blob + blobLen);
    // Held from the container lookup through the import to a possible Drop, so another process
    // cannot change the containers in between.
    DevTxn txn(_store, dev, fn);
    if (txn.Result() != CKR_OK)
        return txn.Result();
    cont::Target target;
    // Only a public half can be recognised as already present. For a private one nullptr is
    // passed, as there is no public blob to compare.
    rv = cont::ContainerFor(_store, dev, name, keyType, isEnc, isPrivate ? nullptr : &samePub, target, fn);
    if (rv != CKR_OK)
        return rv;
    // When the key is already there the import is skipped, and the caller still gets an index for
    // it.
    if (!target.present) {
        rv = dev_ImportKeyPair(dev, target.rec, keyType, isEnc, isPrivate ? nullptr : blob, isPrivate ? 0 : blobLen,
                               isPrivate ? blob : nullptr, isPrivate ? blobLen : 0);
        if (rv != CKR_OK) {
            P11_LOG(LOG_ERROR, "[%s] dev_ImportKeyPair %s. Error Code : 0x%08lx (%s:%d)", fn,
                    keyType == CKK_RSA ? "rsa" : "sm2", rv, P11_SRC);
            // A container made for a pair that did not arrive goes with it.
            if (target.created)
                cont::Drop(_store, dev, target.rec, fn);
            return rv;
        }
    }
    dev.madeConts[target.rec.Index] = FieldText(target.rec.name, sizeof target.rec.name);
    // The index combines pair kind, object class and container index, so the two halves of one
    // pair get different indexes in the same container.
    index = objindex::Make(isEnc ? objindex::kEncPair : objindex::kSignPair,
                           isPrivate ? objindex::kPrivateKey : objindex::kPublicKey, target.rec.Index);
    P11_RETURN(fn);
    return CKR_OK;
}

// record points to an RsaPriRecord or an Sm2PriRecord, depending on keyType.
CK_RV CESafeDev::ImportPriKey(DevHandle hDev, CK_KEY_TYPE keyType, const char* label, const CK_BYTE* pID,
                              CK_ULONG ulIDLen, const void* record, uint32_t& index)
{
    return ImportKeyHalf(hDev, keyType, label, pID, ulIDLen, record, true, index);
}

// record points to an RsaPubRecord or an Sm2PubRecord, depending on keyType. Success may mean that
// the half is only staged, to be written once its private key arrives.
CK_RV CESafeDev::ImportPubKey(DevHandle hDev, CK_KEY_TYPE keyType, const char* label, const CK_BYTE* pID,
                              CK_ULONG ulIDLen, const void* record, uint32_t& index)
{
    return ImportKeyHalf(hDev, keyType, label, pID, ulIDLen, record, false, index);
}
