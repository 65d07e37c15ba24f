// SM2 operations: encryption and verification in software on the key's
// public point, signing and decryption on the device.
#include <cstring>

#include "crypto/sm2.h"
#include "log/Log.h"
#include "objects/Digest.h"
#include "objects/SM2Key.h"

namespace {

// Builds the objects that carry one SM2 encryption, decryption, signature or verification from
// start to result. A key's NewOperation checks usage and mechanism, gathers the public point or
// the device reference, runs Start and hands the operation over only if Start succeeds. Start
// decides how input is taken: Update feeds a digest when Start opened one and otherwise collects
// bytes in _data. Final or VerifyFinal then works on the finished hash or the collected bytes.
constexpr CK_RV kSoftware = 0x80000000ul;
constexpr CK_ULONG kValueLen = 32, kSigLen = 64;
// Longest single-part plain and cipher texts the key objects collect.
constexpr CK_ULONG kMaxPlain = 150, kMaxCipher = 256;
constexpr char kDefaultId[] = "1234567812345678";

// Both coordinates must be present at exactly the record's field sizes; otherwise rec is left
// unwritten.
CK_RV PublicPoint(const CP11Object& key, SM2PublicKeyRecord& rec)
{
    const CP11Object::Value* x = key.GetAttribute(CKA_SM2_X);
    const CP11Object::Value* y = key.GetAttribute(CKA_SM2_Y);
    if (!x || !y || x->size() != sizeof rec.x || y->size() != sizeof rec.y)
        return CKR_KEY_HANDLE_INVALID;
    rec.bitLen = 256;
    memcpy(rec.x, x->data(), sizeof rec.x);
    memcpy(rec.y, y->data(), sizeof rec.y);
    return CKR_OK;
}

class CSm2Operation : public CKeyOperation {
public:
    using CKeyOperation::CKeyOperation;

    // CKM_SM2_SM3_SIGN_VERIFY hashes Z of the ID (the mechanism parameter,
    // the default ID without one) and then the data on the device.
    CK_RV Start(const CK_MECHANISM& mech, const CP11Object& key, const OpDevice& dev)
    {
        // Without a digest, a signing or verifying caller must supply the finished 32-byte value
        // itself.
        if (mech.mechanism != CKM_SM2_SM3_SIGN_VERIFY)
            return CKR_OK;
        const uint8_t* id = reinterpret_cast<const uint8_t*>(kDefaultId);
        // Leaves out the terminating zero: the array has 17 bytes, the ID 16.
        CK_ULONG idLen = sizeof kDefaultId - 1;
        if (mech.pParameter && mech.ulParameterLen) {
            id = static_cast<const uint8_t*>(mech.pParameter);
            idLen = mech.ulParameterLen;
        }
        // Tested on the full CK_ULONG, before the length is narrowed to 32 bits for VR_SM2_GetZ.
        if (idLen > kSm2MaxIdLen)
            return CKR_MECHANISM_PARAM_INVALID;
        SM2PublicKeyRecord rec;
        // Z covers the public point, so a private key too needs CKA_SM2_X and CKA_SM2_Y to sign
        // with this mechanism.
        CK_RV rv = PublicPoint(key, rec);
        if (rv != CKR_OK)
            return rv;
        uint8_t z[32];
        uint32_t e = VR_SM2_GetZ(&rec, id, static_cast<uint32_t>(idLen), z);
        // Bit 31 moves the library's code into PKCS#11's vendor-defined range: 5 becomes
        // 0x80000005 and cannot pass for a standard CKR_ value.
        if (e != kCryptoOk)
            return e | kSoftware;
        rv = StartDigest(CKM_SM3, dev);
        // Z must enter the hash before the first Update, or e would not match the other side's.
        if (rv == CKR_OK)
            rv = _pDigest->Update(z, sizeof z);
        return rv;
    }

    CK_RV Update(const CK_BYTE* pData, CK_ULONG ulLen) override
    {
        if (_pDigest)
            return _pDigest->Update(pData, ulLen);
        return Collect(pData, ulLen, Limit());
    }

protected:
    // The value e that is signed or verified.
    CK_RV Value(uint8_t (&e)[32])
    {
        if (_pDigest) {
            CK_ULONG len = 0;
            return _pDigest->Final(e, &len);
        }
        // A raw value is neither padded nor cut: 20 collected bytes fail here.
        if (_data.size() != kValueLen)
            return CKR_DATA_LEN_RANGE;
        memcpy(e, _data.data(), kValueLen);
        return CKR_OK;
    }
    CK_ULONG Limit() const
    {
        // The default serves signing and verification, the only other usages NewOperation lets
        // through.
        switch (Usage()) {
        case CKA_ENCRYPT: return kMaxPlain;
        case CKA_DECRYPT: return kMaxCipher;
        default: return kValueLen;
        }
    }
};

class CSm2PublicOperation : public CSm2Operation {
public:
    CSm2PublicOperation(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE usage, const SM2PublicKeyRecord& rec)
        : CSm2Operation(h, usage), _rec(rec)
    {
    }
    // A device hash is finished on the device.
    bool RunsInSoftware() const override { return !_pDigest; }
    CK_RV OutSize(CK_ULONG pending, CK_ULONG& len) const override
    {
        // With 10 bytes collected and 5 pending, this gives 15 + kSm2CipherOverhead. Verification
        // has no output.
        len = Usage() == CKA_ENCRYPT ? _data.size() + pending + kSm2CipherOverhead : 0;
        return CKR_OK;
    }
    CK_RV Final(CK_BYTE_PTR out, CK_ULONG_PTR pulLen) override
    {
        if (Usage() != CKA_ENCRYPT)
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        if (_data.empty())
            return CKR_DATA_LEN_RANGE;
        // Carries the buffer's capacity in and the ciphertext's length out; *pulLen changes only
        // on success.
        uint32_t len = static_cast<uint32_t>(*pulLen);
        uint32_t e = VR_SM2_Encrypt(&_rec, _data.data(), static_cast<uint32_t>(_data.size()), out, &len);
        if (e == kSm2BufferTooSmall)
            return CKR_BUFFER_TOO_SMALL;
        if (e != kCryptoOk)
            return e | kSoftware;
        *pulLen = len;
        return CKR_OK;
    }
    CK_RV VerifyFinal(const CK_BYTE* pSig, CK_ULONG ulSigLen) override
    {
        uint8_t e[32];
        // Runs before the signature's length is checked, so a digest is finished even when that
        // length is wrong.
        CK_RV rv = Value(e);
        if (rv != CKR_OK)
            return rv;
        if (ulSigLen != kSigLen)
            return CKR_SIGNATURE_LEN_RANGE;
        uint32_t r = VR_SM2_Verify(&_rec, e, sizeof e, pSig, static_cast<uint32_t>(ulSigLen));
        return r == kCryptoOk ? CKR_OK : r | kSoftware;
    }

private:
    // A copy, so the operation does not depend on the key object's attributes after it is created.
    const SM2PublicKeyRecord _rec;
};

class CSm2PrivateOperation : public CSm2Operation {
public:
    CSm2PrivateOperation(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE usage, const OpDevice& dev, DevObjRef index)
        : CSm2Operation(h, usage), _dev(dev), _index(std::move(index))
    {
    }
    CK_RV OutSize(CK_ULONG pending, CK_ULONG& len) const override
    {
        if (Usage() != CKA_DECRYPT) {
            len = kSigLen;
            return CKR_OK;
        }
        CK_ULONG total = _data.size() + pending;
        // The shortest ciphertext holds one plain byte, as Final on the public side refuses empty
        // text. The test also keeps the unsigned subtraction below from wrapping.
        if (total < kSm2CipherOverhead + 1)
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        len = total - kSm2CipherOverhead;
        return CKR_OK;
    }
    CK_RV Final(CK_BYTE_PTR out, CK_ULONG_PTR pulLen) override
    {
        if (Usage() == CKA_DECRYPT) {
            // Repeated here so that Final does not rely on an earlier OutSize call.
            if (_data.size() < kSm2CipherOverhead + 1)
                return CKR_ENCRYPTED_DATA_LEN_RANGE;
            return _dev.devlib->PriKeyDecAs(CKK_SM2, _dev.hDev, _index, _data.data(), _data.size(), out, pulLen);
        }
        uint8_t e[32];
        CK_RV rv = Value(e);
        if (rv == CKR_OK)
            rv = _dev.devlib->PriKeySignAs(CKK_SM2, _dev.hDev, _index, e, sizeof e, out, pulLen);
        // Reports a failure of Value as well as one of the device; decryption has already returned
        // above.
        if (rv != CKR_OK)
            P11_LOG(LOG_ERROR, "[%s] sign[%#lx] (%s:%d)", "CSM2PriKeyObj::SignFinal", rv, P11_SRC);
        return rv;
    }

private:
    const OpDevice _dev;
    const DevObjRef _index;
};

bool SignMechanism(CK_MECHANISM_TYPE m)
{
    return m == CKM_SM2_SIGN_VERIFY || m == CKM_SM2_SM3_SIGN_VERIFY;
}

}  // namespace

CK_RV CSM2PubKeyObj::NewOperation(CK_ATTRIBUTE_TYPE usage, const CK_MECHANISM& mech, const OpDevice& dev,
                                  std::unique_ptr<CKeyOperation>& op) const
{
    if (usage != CKA_ENCRYPT && usage != CKA_VERIFY)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    // Usage and mechanism must pair up: CKM_SM2_CRYPT with CKA_VERIFY is refused, as is a signing
    // mechanism with CKA_ENCRYPT.
    if (usage == CKA_ENCRYPT ? mech.mechanism != CKM_SM2_CRYPT : !SignMechanism(mech.mechanism))
        return CKR_MECHANISM_INVALID;
    SM2PublicKeyRecord rec;
    CK_RV rv = PublicPoint(*this, rec);
    if (rv != CKR_OK)
        return rv;
    auto o = std::make_unique<CSm2PublicOperation>(Handle(), usage, rec);
    rv = o->Start(mech, *this, dev);
    // On failure the caller's op stays untouched and the new operation is destroyed.
    if (rv == CKR_OK)
        op = std::move(o);
    return rv;
}

CK_RV CSM2PriKeyObj::NewOperation(CK_ATTRIBUTE_TYPE usage, const CK_MECHANISM& mech, const OpDevice& dev,
                                  std::unique_ptr<CKeyOperation>& op) const
{
    if (usage != CKA_DECRYPT && usage != CKA_SIGN)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (usage == CKA_DECRYPT ? mech.mechanism != CKM_SM2_CRYPT : !SignMechanism(mech.mechanism))
        return CKR_MECHANISM_INVALID;
    DevObjRef index = DevRef();
    // Index 0 counts as having no device object, so the key is refused before a digest is started.
    if (index.index == 0)
        return CKR_KEY_HANDLE_INVALID;
    auto o = std::make_unique<CSm2PrivateOperation>(Handle(), usage, dev, index);
    CK_RV rv = o->Start(mech, *this, dev);
    if (rv == CKR_OK)
        op = std::move(o);
    return rv;
}
