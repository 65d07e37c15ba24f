// RSA operations: encryption and verification in software on the key's
// modulus and public exponent, signing and decryption on the device.
#include <cstring>
#include <mutex>

#include "crypto/rsa.h"
#include "log/Log.h"
#include "objects/Digest.h"
#include "objects/RSAKey.h"

namespace {

// A PKCS#1 v1.5 block spends two bytes on its start and type, at least eight on padding and one on
// the separator. With a 128-byte modulus, 117 bytes are left for data.
constexpr CK_ULONG kPkcs1Overhead = 11;
// Set in the codes of the software RSA routines before they are returned as a CK_RV: the top bit
// puts them in the PKCS#11 vendor-defined range, apart from the standard codes.
constexpr CK_RV kSoftware = 0x80000000ul;

// The modulus length in bytes (leading zeros dropped) and the public-key
// record, read from the attributes at every start.
CK_RV PublicRecord(const CP11Object& key, RsaPublicKeyRecord& rec, CK_ULONG& k)
{
    // Cleared first because the values are copied in right-aligned: the bytes in front of them
    // must read as zero, and Prepared compares the whole record byte by byte.
    rec = {};
    const CP11Object::Value* n = key.GetAttribute(CKA_MODULUS);
    const CP11Object::Value* e = key.GetAttribute(CKA_PUBLIC_EXPONENT);
    if (!n || !e)
        return CKR_KEY_HANDLE_INVALID;
    // A modulus stored as 129 bytes with a leading 00 gives lead 1 and k 128. One that is empty or
    // all zeros ends with lead equal to its size, so k becomes 0 and is refused below.
    size_t lead = 0;
    while (lead < n->size() && (*n)[lead] == 0)
        ++lead;
    size_t elead = 0;
    while (elead < e->size() && (*e)[elead] == 0)
        ++elead;
    k = n->size() - lead;
    size_t elen = e->size() - elead;
    // Must come before the code below: with k at 0 the read of the top byte would run past the
    // value, and a length above its field would make the copy start in front of that field.
    if (k == 0 || k > sizeof rec.modulus || elen == 0 || elen > sizeof rec.exponent) {
        P11_LOG(LOG_ERROR, "[%s] modulus of %d bytes, exponent of %d (%s:%d)", "RSA PublicRecord",
                static_cast<int>(k), static_cast<int>(elen), P11_SRC);
        return CKR_KEY_HANDLE_INVALID;
    }
    // The exact bit length: one bit is taken off for each zero bit above the highest set bit of
    // the top byte. For k = 128 a top byte of 0x80 gives 1024, and 0x1F gives 1021.
    uint8_t top = (*n)[lead];
    uint32_t bits = static_cast<uint32_t>(k * 8);
    for (uint8_t m = 0x80; m && !(top & m); m >>= 1)
        --bits;
    rec.bits = bits;
    // Both numbers are big-endian and end at the last byte of their field, so an exponent of 01 00
    // 01 fills the final three bytes.
    memcpy(rec.modulus + sizeof rec.modulus - k, n->data() + lead, k);
    memcpy(rec.exponent + sizeof rec.exponent - elen, e->data() + elead, elen);
    return CKR_OK;
}

// The digest of a PKCS#1 v1.5 signature mechanism: 0 for none, CKM_MD5 for
// the MD5 mechanisms (the device hash refuses it at the start).
bool SignatureHash(CK_MECHANISM_TYPE mech, CK_MECHANISM_TYPE& hash)
{
    // CKM_RSA_X_509 is not listed and gives false; the public key's NewOperation admits it before
    // calling here. On false, hash keeps the value the caller gave it.
    switch (mech) {
    case CKM_RSA_PKCS: hash = 0; return true;
    case CKM_MD5_RSA_PKCS: hash = CKM_MD5; return true;
    case CKM_SHA1_RSA_PKCS: hash = CKM_SHA_1; return true;
    case CKM_SHA256_RSA_PKCS: hash = CKM_SHA256; return true;
    default: return false;
    }
}

// Input takes one of two ways, chosen by Start: into a digest when the mechanism names a hash,
// otherwise into _data as it comes. The final calls of the derived classes test _pDigest to know
// which of the two to read.
class CRsaOperation : public CKeyOperation {
public:
    CRsaOperation(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE usage, CK_MECHANISM_TYPE mech, CK_ULONG k)
        : CKeyOperation(h, usage), _mech(mech), _k(k)
    {
    }
    // Has to succeed before any data is fed. MD5 is turned away here although SignatureHash
    // recognises its mechanism; a hash of 0 leaves _pDigest unset, so Update collects the data
    // itself.
    CK_RV Start(CK_MECHANISM_TYPE hash, const OpDevice& dev)
    {
        if (hash == CKM_MD5)
            return CKR_MECHANISM_INVALID;
        return hash ? StartDigest(hash, dev) : CKR_OK;
    }
    CK_RV Update(const CK_BYTE* pData, CK_ULONG ulLen) override
    {
        if (_pDigest)
            return _pDigest->Update(pData, ulLen);
        // DataLimit is virtual, so the cap follows the usage: input that is itself a block, such
        // as a ciphertext, may fill all _k bytes, while data still to be padded may not.
        return Collect(pData, ulLen, DataLimit());
    }
    CK_RV OutSize(CK_ULONG, CK_ULONG& len) const override
    {
        // An upper bound that ignores the input length. Decrypted or recovered data can be
        // shorter, and the final call reports the real length.
        len = _k;
        return CKR_OK;
    }

protected:
    bool Raw() const { return _mech == CKM_RSA_X_509; }
    // The longest input: a padded block leaves 11 bytes for the padding.
    virtual CK_ULONG DataLimit() const { return Raw() ? _k : _k - kPkcs1Overhead; }

    const CK_MECHANISM_TYPE _mech;
    const CK_ULONG _k;
};

// Encryption, verification and verification with recovery.
class CRsaPublicOperation : public CRsaOperation {
public:
    // key is null when the record does not prepare: the operations then
    // give keyError, as they would for that record.
    CRsaPublicOperation(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE usage, CK_MECHANISM_TYPE mech,
                        std::shared_ptr<const RsaPublicKey> key, uint32_t keyError, CK_ULONG k)
        : CRsaOperation(h, usage, mech, k), _key(std::move(key)), _keyError(keyError)
    {
    }
    // A device hash is finished on the device.
    bool RunsInSoftware() const override { return !_pDigest; }

    // Finishes encryption and verification with recovery; plain verification ends in VerifyFinal
    // instead.
    CK_RV Final(CK_BYTE_PTR out, CK_ULONG_PTR pulLen) override
    {
        if (Usage() == CKA_VERIFY_RECOVER)
            return Recover(out, pulLen);
        uint8_t buf[256];
        uint32_t len = sizeof buf;
        uint32_t e;
        if (Raw()) {
            uint8_t block[256] = {};
            // Short raw input is extended with zeros on the left, which keeps its value as a
            // number: 100 bytes under a 128-byte modulus start at offset 28. The subtraction
            // relies on the limit of _k given to Collect.
            memcpy(block + _k - _data.size(), _data.data(), _data.size());
            e = _key ? RSA_PublicBlock(buf, &len, block, static_cast<uint32_t>(_k), _key.get()) : _keyError;
        } else {
            e = _key ? RSA_PublicEncryptWithPKCS(_data.data(), static_cast<uint32_t>(_data.size()), buf, &len,
                                                 _key.get())
                     : _keyError;
        }
        if (e != kCryptoOk) {
            P11_LOG(LOG_ERROR, "[%s] RSA public operation[%#x] (%s:%d)", "CRSAPubKeyObj::EncryptFinal", e, P11_SRC);
            return e | kSoftware;
        }
        // Checked before the copy, so a short buffer is left untouched and *pulLen keeps the
        // caller's value.
        if (len > *pulLen)
            return CKR_BUFFER_TOO_SMALL;
        memcpy(out, buf, len);
        *pulLen = len;
        return CKR_OK;
    }

    // Opens the signature with the public key and compares what was signed with what this
    // operation was fed.
    CK_RV VerifyFinal(const CK_BYTE* pSig, CK_ULONG ulSigLen) override
    {
        // Open reads exactly _k bytes from pSig, so any other length has to be refused first.
        if (ulSigLen != _k)
            return CKR_SIGNATURE_LEN_RANGE;
        uint8_t opened[256];
        uint32_t openedLen = 0;
        CK_RV rv = Open(pSig, opened, openedLen);
        if (rv != CKR_OK)
            return rv;
        uint8_t want[256] = {};
        CK_ULONG wantLen = 0;
        if (_pDigest) {
            // The header belongs to the comparison because CRsaPrivateOperation::Final signs the
            // digest together with it.
            rv = _pDigest->GetHashValueWithHeader(want, &wantLen);
            if (rv != CKR_OK)
                return rv;
        } else if (Raw()) {
            // A raw block is compared whole, the data right-aligned in it.
            wantLen = _k;
            memcpy(want + _k - _data.size(), _data.data(), _data.size());
        } else {
            wantLen = _data.size();
            memcpy(want, _data.data(), wantLen);
        }
        // The lengths are compared first, so data that merely begins like the opened block does
        // not match, and memcmp never runs over unequal lengths.
        return wantLen == openedLen && memcmp(want, opened, openedLen) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
    }

protected:
    CK_ULONG DataLimit() const override
    {
        // Verification with recovery is fed the signature itself.
        return Usage() == CKA_VERIFY_RECOVER || Raw() ? _k : _k - kPkcs1Overhead;
    }

private:
    // Opens a k-byte signature: the data of its type 1 block, or the raw
    // block. A value that does not open is an invalid signature.
    CK_RV Open(const CK_BYTE* pSig, uint8_t (&opened)[256], uint32_t& openedLen) const
    {
        uint32_t e;
        if (!_key) {
            e = _keyError;
        } else if (Raw()) {
            // For the raw call openedLen carries the capacity in and the length out; the padded
            // call takes the capacity as an argument of its own.
            openedLen = sizeof opened;
            e = RSA_PublicBlock(opened, &openedLen, pSig, static_cast<uint32_t>(_k), _key.get());
        } else {
            e = RSA_PublicDecryptWithPKCS(pSig, static_cast<uint32_t>(_k), opened, sizeof opened, &openedLen,
                                          _key.get());
        }
        if (e == kRsaDataInvalid || e == kRsaLengthInvalid)
            return CKR_SIGNATURE_INVALID;
        if (e != kCryptoOk) {
            P11_LOG(LOG_ERROR, "[%s] RSA_PublicDecryptWithPKCS[%#x] (%s:%d)", "CRSAPubKeyObj::VerifyFinal", e, P11_SRC);
            return e | kSoftware;
        }
        return CKR_OK;
    }

    CK_RV Recover(CK_BYTE_PTR out, CK_ULONG_PTR pulLen)
    {
        // The signature arrived through Update, which caps its length but cannot tell that it is
        // too short, so the exact length is checked here before Open reads _k bytes.
        if (_data.size() != _k)
            return CKR_SIGNATURE_LEN_RANGE;
        uint8_t opened[256];
        uint32_t openedLen = 0;
        CK_RV rv = Open(_data.data(), opened, openedLen);
        if (rv != CKR_OK)
            return rv;
        if (openedLen > *pulLen)
            return CKR_BUFFER_TOO_SMALL;
        memcpy(out, opened, openedLen);
        *pulLen = openedLen;
        return CKR_OK;
    }

    const std::shared_ptr<const RsaPublicKey> _key;
    // Used when _key is null. Such an operation still starts, and the code comes out at Final or
    // VerifyFinal.
    const uint32_t _keyError;
};

// Signing, signing with recovery and decryption on the device.
class CRsaPrivateOperation : public CRsaOperation {
public:
    CRsaPrivateOperation(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE usage, CK_MECHANISM_TYPE mech, CK_ULONG k,
                         const OpDevice& dev, DevObjRef index)
        : CRsaOperation(h, usage, mech, k), _dev(dev), _index(std::move(index))
    {
    }

    CK_RV Final(CK_BYTE_PTR out, CK_ULONG_PTR pulLen) override
    {
        if (Usage() == CKA_DECRYPT) {
            // DataLimit stops a ciphertext longer than the modulus; a shorter one is caught here,
            // before the device is called.
            if (_data.size() != _k)
                return CKR_ENCRYPTED_DATA_LEN_RANGE;
            return _dev.devlib->PriKeyDecAs(CKK_RSA, _dev.hDev, _index, _data.data(), _k, out, pulLen);
        }
        uint8_t value[128];
        CK_ULONG len = 0;
        // What gets signed is either the collected data as it stands or, for a hash mechanism, the
        // digest with its header. Both go to the device unpadded.
        CK_BYTE_PTR p = _data.data();
        if (_pDigest) {
            CK_RV rv = _pDigest->GetHashValueWithHeader(value, &len);
            if (rv != CKR_OK)
                return rv;
            p = value;
        } else {
            len = _data.size();
        }
        CK_RV rv = _dev.devlib->PriKeySignAs(CKK_RSA, _dev.hDev, _index, p, len, out, pulLen);
        if (rv != CKR_OK)
            P11_LOG(LOG_ERROR, "[%s] ---->2CRSAPriKeyObj::SignFinal. Error Code : 0x%08lx (%s:%d)",
                    "CRSAPriKeyObj::SignFinal", rv, P11_SRC);
        return rv;
    }

protected:
    CK_ULONG DataLimit() const override { return Usage() == CKA_DECRYPT ? _k : _k - kPkcs1Overhead; }

private:
    // Copies, because the constructor receives the device by reference and the operation is used
    // after NewOperation has returned.
    const OpDevice _dev;
    const DevObjRef _index;
};

// Mechanisms no RSA key takes: refused rather than run as another.
bool Refused(CK_MECHANISM_TYPE mech)
{
    return mech == CKM_RSA_9796 || mech == CKM_RSA_X9_31;
}

}  // namespace

std::shared_ptr<const RsaPublicKey> CRSAPubKeyObj::Prepared(const RsaPublicKeyRecord& rec, uint32_t& error) const
{
    error = kCryptoOk;
    // Held through both comparison and preparation, so two operations starting at once on a new
    // key do not prepare it twice.
    std::lock_guard<std::mutex> lock(_preparedLock);
    if (!_prepared || memcmp(&_prepared->rec, &rec, sizeof rec) != 0) {
        auto key = std::make_shared<RsaPublicKey>();
        error = RSA_PreparePublicKey(key.get(), &rec);
        // The previously prepared key stays in _prepared on failure. It cannot be handed out for
        // the failing record, since the comparison above differs again at the next call.
        if (error != kCryptoOk)
            return nullptr;
        _prepared = std::move(key);
    }
    return _prepared;
}

CK_RV CRSAPubKeyObj::NewOperation(CK_ATTRIBUTE_TYPE usage, const CK_MECHANISM& mech, const OpDevice& dev,
                                  std::unique_ptr<CKeyOperation>& op) const
{
    if (usage != CKA_ENCRYPT && usage != CKA_VERIFY && usage != CKA_VERIFY_RECOVER)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    CK_MECHANISM_TYPE hash = 0;
    // Raw RSA is accepted for all three usages, the hash mechanisms for CKA_VERIFY alone.
    // Encryption with CKM_SHA256_RSA_PKCS is therefore refused, and hash stays 0 outside
    // verification.
    bool ok = mech.mechanism == CKM_RSA_X_509 ||
              (usage == CKA_VERIFY ? SignatureHash(mech.mechanism, hash) : mech.mechanism == CKM_RSA_PKCS);
    if (!ok || Refused(mech.mechanism))
        return CKR_MECHANISM_INVALID;
    RsaPublicKeyRecord rec;
    CK_ULONG k = 0;
    CK_RV rv = PublicRecord(*this, rec, k);
    if (rv != CKR_OK)
        return rv;
    // DataLimit subtracts the overhead from an unsigned length: a k of 8 would wrap round to a
    // huge limit, and a k of 11 would leave no room for data.
    if (k <= kPkcs1Overhead)
        return CKR_KEY_SIZE_RANGE;
    uint32_t keyError = kCryptoOk;
    std::shared_ptr<const RsaPublicKey> key = Prepared(rec, keyError);
    auto o = std::make_unique<CRsaPublicOperation>(Handle(), usage, mech.mechanism, std::move(key), keyError, k);
    rv = o->Start(hash, dev);
    // op is assigned after a successful start, so on any error the caller's pointer is unchanged.
    if (rv == CKR_OK)
        op = std::move(o);
    return rv;
}

CK_RV CRSAPriKeyObj::NewOperation(CK_ATTRIBUTE_TYPE usage, const CK_MECHANISM& mech, const OpDevice& dev,
                                  std::unique_ptr<CKeyOperation>& op) const
{
    if (usage != CKA_DECRYPT && usage != CKA_SIGN && usage != CKA_SIGN_RECOVER)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    CK_MECHANISM_TYPE hash = 0;
    // The device pads every private operation: no raw one exists.
    bool ok = usage == CKA_SIGN ? SignatureHash(mech.mechanism, hash) : mech.mechanism == CKM_RSA_PKCS;
    if (!ok)
        return CKR_MECHANISM_INVALID;
    DevObjRef index = DevRef();
    if (index.index == 0)
        return CKR_KEY_HANDLE_INVALID;
    // The modulus is read here for its length alone; the device does the arithmetic. A missing
    // modulus gives k = 0 and fails the range check, which accepts 12 to 256 bytes.
    const Value* n = GetAttribute(CKA_MODULUS);
    size_t lead = 0;
    while (n && lead < n->size() && (*n)[lead] == 0)
        ++lead;
    CK_ULONG k = n ? n->size() - lead : 0;
    if (k <= kPkcs1Overhead || k > 256)
        return CKR_KEY_HANDLE_INVALID;
    auto o = std::make_unique<CRsaPrivateOperation>(Handle(), usage, mech.mechanism, k, dev, index);
    CK_RV rv = o->Start(hash, dev);
    if (rv == CKR_OK)
        op = std::move(o);
    return rv;
}
