/*
 * Defines the secret key types and generates their values. GenKey asks the type's KeyLength for a
 * size, draws that many random bytes from the device and stores value and length together.
 * KeyLength is where the types differ: fixed-length keys accept CKA_VALUE_LEN only as a repetition
 * of their size, while AES lets it choose. The keys remain session objects, even when a template
 * asks for a token object.
 */
#include "objects/SecretKey.h"

#include <array>

#include "common/Wipe.h"
#include "log/Log.h"
#include "objects/P11Factory.h"

namespace {

const KeyClassRegistration kSecretKeys{{CKO_SECRET_KEY, CKK_DES, &MakeKey<CDESKeyObj>},
                                       {CKO_SECRET_KEY, CKK_DES2, &MakeKey<CDES3KeyObj>},
                                       {CKO_SECRET_KEY, CKK_DES3, &MakeKey<CDES3KeyObj>},
                                       {CKO_SECRET_KEY, CKK_AES, &MakeKey<CAESKeyObj>},
                                       {CKO_SECRET_KEY, CKK_SSF33, &MakeKey<CSSF33KeyObj>}};

// Size of GenKey's buffer, set by the longest length a KeyLength here can give, the 32 bytes of
// AES.
constexpr CK_ULONG kMaxKeyValue = 32;

// A key of fixed length: CKA_VALUE_LEN may only repeat it.
CK_RV FixedLength(const CSecretKeyObj& key, CK_ULONG fixed, CK_ULONG& len)
{
    // An unset length passes. For a DES key 8 passes too, while 16 is refused as inconsistent.
    if (key.HasValue(CKA_VALUE_LEN) && key.GetUlong(CKA_VALUE_LEN) != fixed)
        return CKR_TEMPLATE_INCONSISTENT;
    len = fixed;
    return CKR_OK;
}

}  // namespace

CSecretKeyObj::CSecretKeyObj(CK_KEY_TYPE keyType) : CKeyObject(CKO_SECRET_KEY, keyType)
{
    AddBool(CKA_SENSITIVE, false);
    AddBool(CKA_ENCRYPT, true);
    AddBool(CKA_DECRYPT, true);
    AddBool(CKA_SIGN, true);
    AddBool(CKA_VERIFY, true);
    AddBool(CKA_WRAP, true);
    AddBool(CKA_UNWRAP, true);
    AddBool(CKA_EXTRACTABLE, true);
    AddBool(CKA_ALWAYS_SENSITIVE, false);
    AddBool(CKA_NEVER_EXTRACTABLE, false);
    AddAttribute(CKA_CHECK_VALUE);
    AddBool(CKA_WRAP_WITH_TRUSTED, false);
    AddBool(CKA_TRUSTED, false);
    AddAttribute(CKA_WRAP_TEMPLATE);
    AddAttribute(CKA_UNWRAP_TEMPLATE);
    AddAttribute(CKA_VALUE);
    // Added without a value, so KeyLength can tell a length given by the template from one left
    // out.
    AddAttribute(CKA_VALUE_LEN);
}

CK_RV CSecretKeyObj::SaveObjToToken()
{
    if (IsTokenObject()) {
        P11_LOG(LOG_WARN, "[%s] secret keys stay in the session: CKA_TOKEN true not kept (%s:%d)",
                "CSecretKeyObj::SaveObjToToken", P11_SRC);
        // The request isn't refused: the flag is turned off and the save succeeds, so callers must
        // read CKA_TOKEN to learn that the key wasn't kept.
        return SetBool(CKA_TOKEN, false);
    }
    return CKR_OK;
}

CK_RV CSecretKeyObj::GenKey()
{
    static const char* fn = "CSecretKeyObj::GenKey";
    CK_ULONG len = 0;
    CK_RV rv = KeyLength(len);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] CKA_VALUE_LEN does not suit the key type[%#lx] (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    // The bound must hold before GenRandom, which writes len bytes into an array of kMaxKeyValue.
    if (!_pDevlib || len == 0 || len > kMaxKeyValue)
        return CKR_FUNCTION_FAILED;
    zd::Wiped<std::array<uint8_t, kMaxKeyValue>> value;
    rv = _pDevlib->GenRandom(_hDev, value.v.data(), len);
    if (rv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] GenRandom[%#lx] (%s:%d)", fn, rv, P11_SRC);
        return rv;
    }
    // Sets both in one call. CKA_VALUE_LEN is written even if the template left it out, so an AES
    // key made by default reports 16.
    CK_ATTRIBUTE t[] = {{CKA_VALUE, value.v.data(), len}, {CKA_VALUE_LEN, &len, sizeof len}};
    rv = SetAttribute(t, 2);
    if (rv != CKR_OK)
        return rv;
    // A generated key is local; it was always sensitive or never extractable
    // exactly when it is so now.
    SetBool(CKA_LOCAL, true);
    // Both history flags are taken from the current state: a sensitive key that isn't extractable
    // gets true for both, an extractable one that isn't sensitive gets false for both.
    SetBool(CKA_ALWAYS_SENSITIVE, GetBool(CKA_SENSITIVE));
    return SetBool(CKA_NEVER_EXTRACTABLE, !GetBool(CKA_EXTRACTABLE));
}

CK_RV CDESKeyObj::KeyLength(CK_ULONG& len) const
{
    return FixedLength(*this, 8, len);
}

CK_RV CDES3KeyObj::KeyLength(CK_ULONG& len) const
{
    // One class serves both types: two 8-byte keys make 16 bytes, three make 24.
    return FixedLength(*this, KeyType() == CKK_DES2 ? 16 : 24, len);
}

CK_RV CAESKeyObj::KeyLength(CK_ULONG& len) const
{
    // Without a length in the template an AES key gets 128 bits.
    if (!HasValue(CKA_VALUE_LEN)) {
        len = 16;
        return CKR_OK;
    }
    len = GetUlong(CKA_VALUE_LEN);
    if (len == 16 || len == 24 || len == 32)
        return CKR_OK;
    // Cleared so that a refused length can't be used by a caller that overlooks the error.
    len = 0;
    return CKR_KEY_SIZE_RANGE;
}

CK_RV CSSF33KeyObj::KeyLength(CK_ULONG& len) const
{
    return FixedLength(*this, 16, len);
}
