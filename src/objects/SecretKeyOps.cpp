// Block ciphers of the secret keys on the device: ECB, CBC and the padded
// forms, with the key's value.
#include "log/Log.h"
#include "objects/SecretKey.h"

namespace {

// Single-bit values that go to the device unchanged as its mode and padding arguments; kCbc also
// decides in Start whether an IV is passed, and kPad sets the operation's padded flag.
constexpr CK_ULONG kEcb = 1, kCbc = 2, kNoPad = 0x40, kPad = 0x80;

struct CipherRow {
    CK_KEY_TYPE keyType;
    CK_MECHANISM_TYPE mech;
    CK_ULONG mode, padding;
};
// Key type and mechanism together pick a row, because CKK_DES2 and CKK_DES3 share the CKM_DES3
// mechanisms. An AES key used with CKM_DES3_ECB finds no row. Each pair appears once, so the order
// of rows does not matter.
constexpr CipherRow kCiphers[] = {
    {CKK_DES, CKM_DES_ECB, kEcb, kNoPad},          {CKK_DES, CKM_DES_CBC, kCbc, kNoPad},
    {CKK_DES, CKM_DES_CBC_PAD, kCbc, kPad},        {CKK_DES2, CKM_DES3_ECB, kEcb, kNoPad},
    {CKK_DES2, CKM_DES3_CBC, kCbc, kNoPad},        {CKK_DES2, CKM_DES3_CBC_PAD, kCbc, kPad},
    {CKK_DES3, CKM_DES3_ECB, kEcb, kNoPad},        {CKK_DES3, CKM_DES3_CBC, kCbc, kNoPad},
    {CKK_DES3, CKM_DES3_CBC_PAD, kCbc, kPad},      {CKK_AES, CKM_AES_ECB, kEcb, kNoPad},
    {CKK_AES, CKM_AES_CBC, kCbc, kNoPad},          {CKK_AES, CKM_AES_CBC_PAD, kCbc, kPad},
    {CKK_SSF33, CKM_SSF33_ECB, kEcb, kNoPad},      {CKK_SSF33, CKM_SSF33_CBC, kCbc, kNoPad},
    {CKK_SSF33, CKM_SSF33_CBC_PAD, kCbc, kPad},    {CKK_SSF33, CKM_SSF33_ECB_PAD, kEcb, kPad},
};

// One cipher handle on the device; the bytes fed and given out tell how
// much the device still holds.
class CSymOperation : public CKeyOperation {
public:
    CSymOperation(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE usage, const OpDevice& dev, CK_ULONG block, bool padded)
        : CKeyOperation(h, usage), _dev(dev), _block(block), _padded(padded)
    {
    }
    ~CSymOperation() override
    {
        // _h is already null after a finished Final or a failed update, so a handle the device has
        // closed is not released a second time.
        if (_h)
            _dev.devlib->SymKeyRelease(_h);
    }
    CK_RV Start(CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding, const CP11Object::Value& key,
                const CK_MECHANISM& mech)
    {
        // Only CBC takes the mechanism parameter, as its IV; in ECB any parameter the caller gave
        // is ignored.
        const CK_BYTE* iv = mode == kCbc ? static_cast<const CK_BYTE*>(mech.pParameter) : nullptr;
        CK_ULONG ivLen = mode == kCbc ? mech.ulParameterLen : 0;
        return Encrypting() ? _dev.devlib->SymKeyEncInitIV(_dev.hDev, keyType, mode, padding, key.data(), key.size(),
                                                           iv, ivLen, _h)
                            : _dev.devlib->SymKeyDecInitIV(_dev.hDev, keyType, mode, padding, key.data(), key.size(),
                                                           iv, ivLen, _h);
    }
    CK_RV UpdateSize(CK_ULONG inLen, CK_ULONG& len) const override
    {
        // Only whole blocks come out of an update. With 16-byte blocks, 5 bytes held and 30 more
        // fed make 35, so the answer is 32 and 3 bytes stay behind.
        len = (Held() + inLen) / _block * _block;
        return CKR_OK;
    }
    CK_RV OutSize(CK_ULONG pending, CK_ULONG& len) const override
    {
        CK_ULONG total = Held() + pending;
        // Padding always adds 1 to a full block of bytes, so with 16-byte blocks a total of 20
        // gives 32 and a total of 16 also gives 32. Decryption reports the whole total as an upper
        // bound, since the padding length is unknown until the end.
        len = Encrypting() && _padded ? (total / _block + 1) * _block : total;
        return CKR_OK;
    }
    CK_RV CipherUpdate(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR pulOutLen) override
    {
        // The device works on a copy of the length, so the caller's value and the counters change
        // only on success. After CKR_BUFFER_TOO_SMALL the same input can be fed again without
        // being counted twice.
        CK_ULONG n = *pulOutLen;
        CK_BYTE_PTR p = const_cast<CK_BYTE_PTR>(in);
        CK_RV rv = Encrypting() ? _dev.devlib->SymKeyEncUpdate(_h, p, inLen, out, &n)
                                : _dev.devlib->SymKeyDecUpdate(_h, p, inLen, out, &n);
        if (rv != CKR_OK) {
            // The device closed the handle, except when it only asked for room.
            if (rv != CKR_BUFFER_TOO_SMALL)
                _h = nullptr;
            return rv;
        }
        _fed += inLen;
        _out += n;
        *pulOutLen = n;
        return CKR_OK;
    }
    CK_RV Final(CK_BYTE_PTR out, CK_ULONG_PTR pulLen) override
    {
        CK_RV rv = Encrypting() ? _dev.devlib->SymKeyEncFinal(_h, out, pulLen)
                                : _dev.devlib->SymKeyDecFinal(_h, out, pulLen);
        // Any result but a request for more room ends the operation on the device, so the handle
        // is forgotten and the destructor leaves it alone.
        if (rv != CKR_BUFFER_TOO_SMALL)
            _h = nullptr;
        return rv;
    }

private:
    bool Encrypting() const { return Usage() == CKA_ENCRYPT; }
    // Input bytes not yet given out, the base of both size forecasts; it is right only while every
    // successful update adds to both counters.
    CK_ULONG Held() const { return _fed - _out; }

    const OpDevice _dev;
    const CK_ULONG _block;
    const bool _padded;
    CipherHandle _h = nullptr;
    CK_ULONG _fed = 0, _out = 0;
};

}  // namespace

CK_RV CSecretKeyObj::NewOperation(CK_ATTRIBUTE_TYPE usage, const CK_MECHANISM& mech, const OpDevice& dev,
                                  std::unique_ptr<CKeyOperation>& op) const
{
    if (usage != CKA_ENCRYPT && usage != CKA_DECRYPT)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    const CipherRow* row = nullptr;
    for (const CipherRow& r : kCiphers)
        if (r.keyType == KeyType() && r.mech == mech.mechanism)
            row = &r;
    if (!row)
        return CKR_MECHANISM_INVALID;
    const Value* key = GetAttribute(CKA_VALUE);
    // A key object without a value cannot be loaded into the device, so it is refused before an
    // operation is created.
    if (!key || key->empty())
        return CKR_KEY_HANDLE_INVALID;
    auto o = std::make_unique<CSymOperation>(Handle(), usage, dev, GetBlockLen(), row->padding == kPad);
    CK_RV rv = o->Start(row->keyType, row->mode, row->padding, *key, mech);
    // The caller's op is set only after a successful start; on failure it keeps what it had and
    // the new operation is destroyed here.
    if (rv == CKR_OK)
        op = std::move(o);
    return rv;
}
