// Key objects on a fake device: attribute sets, generation, the pair a
// template gets, import records, deletion.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "RefusingDevLib.h"
#include "objects/KeyObject.h"
#include "objects/P11Factory.h"
#include "objects/RSAKey.h"
#include "objects/SM2Key.h"
#include "objects/SecretKey.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the length from the string object, not from a terminator, so a zero byte inside the text
// survives. The curve name check needs this: 13 letters plus their final zero make 14 bytes.
Bytes B(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Containers by label, the key calls the objects make, and the answers of a
// small token.
class KeyDev : public RefusingDevLib {
public:
    // The number ends up in the object indices handed out; the two flags say which key pairs the
    // container already holds, and GenKeyPair decides from them.
    struct Container {
        uint32_t number;
        bool sign = false, enc = false;
    };
    // One request for a key pair, kept with its arguments even when the device then refuses it, so
    // tests can check the order of attempts.
    struct Gen {
        CK_KEY_TYPE type;
        bool isEnc;
        CK_ULONG bits;
        std::string label;
        Bytes id;
    };
    // One rename request as the device received it, also kept when the answer is an error.
    struct Rename {
        uint32_t index;
        std::string label;
        Bytes id;
    };
    // One imported half. The record is a byte copy of the caller's structure, which a test copies
    // back into the matching record type to look at its fields.
    struct Import {
        bool isPrivate;
        CK_KEY_TYPE type;
        std::string label;
        Bytes id;
        Bytes record;
    };

    // Hands out a predictable ramp starting at 0xA0, so a test can work out the result by hand: 24
    // bytes run from 0xA0 to 0xB7. The requested length is noted for tests that check how much was
    // drawn, or that nothing was.
    CK_RV GenRandom(DevHandle, CK_BYTE_PTR p, CK_ULONG n) override
    {
        randomLens.push_back(n);
        for (CK_ULONG i = 0; i < n; ++i)
            p[i] = static_cast<uint8_t>(0xA0 + i);
        return CKR_OK;
    }
    // Plays a token that keeps pairs in containers found by label. A missing container is created,
    // a second pair of the same kind is refused, and an encryption pair needs a signature pair
    // beside it. On success both indices carry the container's number.
    CK_RV GenKeyPair(DevHandle, CK_KEY_TYPE type, CK_BBOOL isEnc, CK_ULONG bits, const char* label,
                     const CK_BYTE* id, CK_ULONG idLen, uint32_t& pubIndex, uint32_t& priIndex) override
    {
        // Logged before the checks below, so a refused attempt counts too. The fallback from
        // signature to encryption pair is seen in tests as two entries, the first of them refused.
        gens.push_back({type, isEnc != 0, bits, label, Bytes(id, id + idLen)});
        auto it = conts.find(label);
        // The number is worked out before the insertion, so the first container of an empty device
        // gets 1. The index checks for freshly generated pairs rely on that.
        if (it == conts.end())
            it = conts.emplace(label, Container{static_cast<uint32_t>(conts.size() + 1)}).first;
        Container& c = it->second;
        // A reference into the container: setting it further down is what makes the next request
        // for the same pair fail.
        bool& has = isEnc ? c.enc : c.sign;
        if (has)
            return kDevPairExists;
        if (isEnc && !c.sign)
            return 0x8000000Aul;  // no signature key to seal the envelope with
        has = true;
        // Remembered for GetPubKey, which has no type argument and must answer with either RSA or
        // SM2 values.
        keyType = type;
        uint32_t pair = isEnc ? objindex::kEncPair : objindex::kSignPair;
        pubIndex = objindex::Make(pair, objindex::kPublicKey, c.number);
        priIndex = objindex::Make(pair, objindex::kPrivateKey, c.number);
        return CKR_OK;
    }
    // The first buffer takes the modulus or X, the second the public exponent or Y. Both lengths
    // are capacities on entry and actual sizes on return.
    CK_RV GetPubKey(DevHandle, const DevObjRef& ref, CK_BYTE_PTR a, CK_ULONG_PTR aLen, CK_BYTE_PTR b,
                    CK_ULONG_PTR bLen) override
    {
        const uint32_t index = ref.index;
        pubReads.push_back(index);
        // The modulus length follows the last generation request: 2048 bits give 256 bytes of
        // 0xC1. SM2 coordinates have a fixed 32 bytes, and X and Y are filled differently so that
        // a swap would show.
        Bytes first = keyType == CKK_SM2 ? Bytes(32, 0x11) : Bytes(genBits() / 8, 0xC1);
        Bytes second = keyType == CKK_SM2 ? Bytes(32, 0x22) : Bytes{1, 0, 1};
        // Both capacities are checked before anything is written, so a refused call leaves the
        // buffers and the lengths as they were.
        if (*aLen < first.size() || *bLen < second.size())
            return CKR_BUFFER_TOO_SMALL;
        memcpy(a, first.data(), first.size());
        memcpy(b, second.data(), second.size());
        *aLen = first.size();
        *bLen = second.size();
        return CKR_OK;
    }
    CK_RV ImportPriKey(DevHandle, CK_KEY_TYPE type, const char* label, const CK_BYTE* id, CK_ULONG idLen,
                       const void* record, uint32_t& index) override
    {
        return Record(true, type, label, id, idLen, record, index);
    }
    CK_RV ImportPubKey(DevHandle, CK_KEY_TYPE type, const char* label, const CK_BYTE* id, CK_ULONG idLen,
                       const void* record, uint32_t& index) override
    {
        return Record(false, type, label, id, idLen, record, index);
    }
    // Accepts the private key of a signature pair and answers an error code for one of an
    // encryption pair. The request is logged either way, which lets a test tell a refusal by the
    // device from one made before reaching it.
    CK_RV DeletePriKey(DevHandle, const DevObjRef& ref) override
    {
        const uint32_t index = ref.index;
        deletes.push_back(index);
        return objindex::Pair(index) == objindex::kSignPair ? CKR_OK : 0x8000002Ful;
    }
    // The answer is whatever the test put in modifyResult, so one device can accept a rename and
    // then refuse the next.
    CK_RV ModifyDevObj(DevHandle, const DevObjRef& ref, const char* label, const CK_BYTE* id, CK_ULONG idLen) override
    {
        const uint32_t index = ref.index;
        renames.push_back({index, label, Bytes(id, id + idLen)});
        return modifyResult;
    }

    // Bits of the latest generation request, or 1024 when there was none. A test that skips
    // generation can push an entry into gens to choose the modulus size.
    CK_ULONG genBits() const { return gens.empty() ? 1024 : gens.back().bits; }

    // Keyed by label, so two requests with the same label meet in the same container.
    std::map<std::string, Container> conts;
    std::vector<CK_ULONG> randomLens;
    std::vector<Gen> gens;
    std::vector<uint32_t> pubReads;
    std::vector<Import> imports;
    std::vector<uint32_t> deletes;
    std::vector<Rename> renames;
    // Set by GenKeyPair, or by hand in tests that read a public key without generating one.
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_RV modifyResult = CKR_OK;

private:
    // Shared by both import calls. It copies the record, so its contents can be examined after the
    // object has cleared its own values, and picks the pair from the ID's ending.
    CK_RV Record(bool isPrivate, CK_KEY_TYPE type, const char* label, const CK_BYTE* id, CK_ULONG idLen,
                 const void* record, uint32_t& index)
    {
        // The record arrives as an untyped pointer with no length, so its size has to come from
        // the key type and the half being imported.
        size_t size = type == CKK_RSA ? (isPrivate ? sizeof(RsaPriRecord) : sizeof(RsaPubRecord))
                                      : (isPrivate ? sizeof(Sm2PriRecord) : sizeof(Sm2PubRecord));
        const auto* p = static_cast<const uint8_t*>(record);
        imports.push_back({isPrivate, type, label, Bytes(id, id + idLen), Bytes(p, p + size)});
        // The ending "#1" marks the signature pair, but it must follow at least one other byte:
        // "sm#1" is marked, while "sm" and a bare "#1" are not.
        bool sign = idLen > 2 && id[idLen - 2] == '#' && id[idLen - 1] == '1';
        // Container number 3 is fixed for imports, whatever the label; tests build their expected
        // index from it.
        index = objindex::Make(sign ? objindex::kSignPair : objindex::kEncPair,
                               isPrivate ? objindex::kPrivateKey : objindex::kPublicKey, 3);
        return CKR_OK;
    }
};

// An absent attribute and an empty one both come back as no bytes. Where the difference matters,
// tests call GetAttribute or HasValue instead.
Bytes Attr(const CP11Object& o, CK_ATTRIBUTE_TYPE t)
{
    const CP11Object::Value* v = o.GetAttribute(t);
    return v ? Bytes(v->begin(), v->end()) : Bytes();
}

// The attribute keeps the address of the flag, not its value, so the flag must outlive the
// template. That is why callers pass fields of a test case or the constants below, and never a
// temporary.
CK_ATTRIBUTE BoolAttr(CK_ATTRIBUTE_TYPE t, const CK_BBOOL& b)
{
    return {t, const_cast<CK_BBOOL*>(&b), 1};
}

// Named objects rather than literals, because BoolAttr needs something with a lasting address.
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

// Passes ownership on under the derived type. The result is null when the object is not a T, which
// a caller can assert on.
template <class T>
std::unique_ptr<T> Made(std::unique_ptr<CStorageObject> o)
{
    return std::unique_ptr<T>(dynamic_cast<T*>(o.release()));
}

struct Pair {
    std::unique_ptr<CPublicKeyObj> pub;
    std::unique_ptr<CPrivateKeyObj> pri;
};

// Builds both empty halves from the mechanism and binds them to the same device. The device is
// held by address, so it has to be declared before the pair in a test and thus outlive it.
Pair MakePair(CK_MECHANISM_TYPE mech, KeyDev& dev)
{
    CK_MECHANISM m{mech, nullptr, 0};
    std::unique_ptr<CStorageObject> p, q;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The public half is the first output, the private half the second.
    EXPECT_EQ(CP11Factory::GenKeyPairObject(&m, p, q), CKR_OK);
    Pair pair{Made<CPublicKeyObj>(std::move(p)), Made<CPrivateKeyObj>(std::move(q))};
    pair.pub->Bind(&dev, nullptr);
    pair.pri->Bind(&dev, nullptr);
    return pair;
}

}  // namespace

// Walks the key types with a fixed length, the AES lengths, and lengths that do not fit. AES with
// a bad length is a range error, whereas a fixed-length type with another length contradicts its
// template.
TEST(SecretKeys, GeneratedValueHasTheKeyTypesLengthFromTheDevice)
{
    struct Case {
        CK_MECHANISM_TYPE mech;
        CK_ULONG valueLen;  // 0: none in the template
        CK_RV rv;
        CK_ULONG expected;
        CK_KEY_TYPE keyType;
    } cases[] = {
        {CKM_DES_KEY_GEN, 0, CKR_OK, 8, CKK_DES},
        {CKM_DES2_KEY_GEN, 0, CKR_OK, 16, CKK_DES2},
        {CKM_DES3_KEY_GEN, 0, CKR_OK, 24, CKK_DES3},
        {CKM_DES3_KEY_GEN, 24, CKR_OK, 24, CKK_DES3},
        {CKM_AES_KEY_GEN, 0, CKR_OK, 16, CKK_AES},
        {CKM_AES_KEY_GEN, 24, CKR_OK, 24, CKK_AES},
        {CKM_AES_KEY_GEN, 32, CKR_OK, 32, CKK_AES},
        {CKM_SSF33_KEY_GEN, 0, CKR_OK, 16, CKK_SSF33},
        {CKM_AES_KEY_GEN, 20, CKR_KEY_SIZE_RANGE, 0, CKK_AES},
        {CKM_AES_KEY_GEN, 64, CKR_KEY_SIZE_RANGE, 0, CKK_AES},
        {CKM_DES_KEY_GEN, 16, CKR_TEMPLATE_INCONSISTENT, 0, CKK_DES},
        {CKM_SSF33_KEY_GEN, 32, CKR_TEMPLATE_INCONSISTENT, 0, CKK_SSF33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mech << " len " << std::dec << c.valueLen);
        KeyDev dev;
        CK_MECHANISM m{c.mech, nullptr, 0};
        std::unique_ptr<CStorageObject> made;
        ASSERT_EQ(CP11Factory::GenSecKeyObject(&m, made), CKR_OK);
        auto key = Made<CSecretKeyObj>(std::move(made));
        ASSERT_TRUE(key);
        key->Bind(&dev, nullptr);
        // A local copy, because the template needs a non-const pointer and the cases are const.
        CK_ULONG len = c.valueLen;
        CK_ATTRIBUTE t[] = {{CKA_VALUE_LEN, &len, sizeof len}};
        // A count of zero leaves the length out of the template, so the key must fall back on its
        // own default, such as 16 bytes for AES. A bad length still passes here and is refused by
        // GenKey.
        ASSERT_EQ(key->ApplyTemplate(t, c.valueLen ? 1 : 0, {TemplateUse::Generate}), CKR_OK);
        EXPECT_EQ(key->GenKey(), c.rv);
        EXPECT_EQ(key->KeyType(), c.keyType);
        if (c.rv != CKR_OK) {
            // The length must be judged before random bytes are drawn: a refused key has asked the
            // device for nothing and holds no value.
            EXPECT_TRUE(dev.randomLens.empty());
            EXPECT_FALSE(key->HasValue(CKA_VALUE));
            continue;
        }
        // Exactly one draw of the whole length. Fetching the key in pieces would fail here even if
        // the bytes were right.
        ASSERT_EQ(dev.randomLens, std::vector<CK_ULONG>{c.expected});
        Bytes value = Attr(*key, CKA_VALUE);
        ASSERT_EQ(value.size(), c.expected);
        EXPECT_EQ(value[0], 0xA0);
        // Checks the far end of the ramp, so a short copy would show. For 32 bytes the last one is
        // 0xA0 + 31, which is 0xBF.
        EXPECT_EQ(value.back(), 0xA0 + c.expected - 1);
        // The length is readable afterwards even when the template did not give one.
        EXPECT_EQ(key->GetUlong(CKA_VALUE_LEN), c.expected);
        EXPECT_TRUE(key->GetBool(CKA_LOCAL));
    }
}

// Either flag alone is enough to hide the value: of the four combinations just the key that is not
// sensitive and is extractable can be read.
TEST(SecretKeys, SensitiveOrUnextractableValueIsNeverRead)
{
    struct Case {
        CK_BBOOL sensitive, extractable;
        CK_RV rv;
    } cases[] = {{CK_FALSE, CK_TRUE, CKR_OK},
                 {CK_TRUE, CK_TRUE, CKR_ATTRIBUTE_SENSITIVE},
                 {CK_FALSE, CK_FALSE, CKR_ATTRIBUTE_SENSITIVE},
                 {CK_TRUE, CK_FALSE, CKR_ATTRIBUTE_SENSITIVE}};
    for (const Case& c : cases) {
        KeyDev dev;
        CAESKeyObj key;
        key.Bind(&dev, nullptr);
        CK_ATTRIBUTE t[] = {BoolAttr(CKA_SENSITIVE, c.sensitive), BoolAttr(CKA_EXTRACTABLE, c.extractable)};
        ASSERT_EQ(key.ApplyTemplate(t, 2, {TemplateUse::Generate}), CKR_OK);
        ASSERT_EQ(key.GenKey(), CKR_OK);
        // Zeroed so that the later look at the first byte proves nothing was copied out; the
        // generated value would have put 0xA0 there.
        uint8_t buf[32] = {};
        CK_ATTRIBUTE get[] = {{CKA_VALUE, buf, sizeof buf}};
        EXPECT_EQ(key.GetAttributeValue(get, 1), c.rv);
        if (c.rv != CKR_OK) {
            // A refused attribute reports its length as unavailable, as PKCS #11 lays down, so a
            // caller cannot mistake the buffer for a result.
            EXPECT_EQ(get[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
            EXPECT_EQ(buf[0], 0);
        }
        // What the key was since its generation, told truthfully.
        EXPECT_EQ(key.GetBool(CKA_ALWAYS_SENSITIVE), c.sensitive != 0);
        EXPECT_EQ(key.GetBool(CKA_NEVER_EXTRACTABLE), c.extractable == 0);
    }
}

// Saving a secret key succeeds but stores nothing on the device: the fake is not even bound here.
// The object drops its token flag instead, so a later query tells the caller where the key really
// lives.
TEST(SecretKeys, AskedForTheTokenStayInTheSessionAndSaySo)
{
    // The same class serves two-key and three-key DES; the type given here has to survive copying,
    // which the last check covers.
    CDES3KeyObj key(CKK_DES2);
    CK_ATTRIBUTE t[] = {BoolAttr(CKA_TOKEN, kTrue)};
    ASSERT_EQ(key.ApplyTemplate(t, 1, {TemplateUse::Generate}), CKR_OK);
    ASSERT_TRUE(key.IsTokenObject());
    EXPECT_EQ(key.SaveObjToToken(), CKR_OK);
    EXPECT_FALSE(key.IsTokenObject());
    // A copy keeps the two-key type.
    EXPECT_EQ(static_cast<CKeyObject&>(*key.NewObject()).KeyType(), CKK_DES2);
}

// Pins the attribute set of each class and key type made by the factory. Presence is tested by a
// non-null pointer, so an attribute that exists but has no value yet counts as held.
TEST(KeyObjects, EachClassHoldsItsAttributes)
{
    struct Case {
        CK_OBJECT_CLASS cls;
        CK_KEY_TYPE type;
        // These lists need not be complete; the second names attributes of the other half or the
        // other algorithm, where a mix-up is likely.
        std::vector<CK_ATTRIBUTE_TYPE> held;
        std::vector<CK_ATTRIBUTE_TYPE> notHeld;
    } cases[] = {
        {CKO_PUBLIC_KEY, CKK_RSA, {CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_VERIFY, CKA_ENCRYPT, CKA_ID,
                                   CKA_OBJECT_INDEX, CKA_TRUSTED}, {CKA_PRIVATE_EXPONENT, CKA_SIGN, CKA_SM2_X}},
        {CKO_PRIVATE_KEY, CKK_RSA, {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                                    CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_SIGN, CKA_DECRYPT,
                                    CKA_SENSITIVE}, {CKA_VERIFY, CKA_SM2_D, CKA_VALUE}},
        {CKO_PUBLIC_KEY, CKK_SM2, {CKA_SM2_X, CKA_SM2_Y, CKA_SM2_CURVE_NAME, CKA_SM2_BITS_LENGTH},
         {CKA_SM2_D, CKA_MODULUS}},
        {CKO_PRIVATE_KEY, CKK_SM2, {CKA_SM2_X, CKA_SM2_Y, CKA_SM2_D, CKA_SM2_CURVE_NAME}, {CKA_MODULUS}},
        {CKO_SECRET_KEY, CKK_DES, {CKA_VALUE, CKA_VALUE_LEN, CKA_ENCRYPT, CKA_DECRYPT, CKA_SENSITIVE}, {CKA_MODULUS}},
        {CKO_SECRET_KEY, CKK_DES2, {CKA_VALUE}, {}},
        {CKO_SECRET_KEY, CKK_DES3, {CKA_VALUE}, {}},
        {CKO_SECRET_KEY, CKK_AES, {CKA_VALUE}, {}},
        {CKO_SECRET_KEY, CKK_SSF33, {CKA_VALUE}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cls << "/" << std::hex << c.type);
        std::unique_ptr<CStorageObject> o;
        ASSERT_EQ(CP11Factory::GenKeyObject(c.cls, c.type, o), CKR_OK);
        EXPECT_EQ(o->GetObjClass(), c.cls);
        EXPECT_EQ(o->GetUlong(CKA_KEY_TYPE), c.type);
        for (CK_ATTRIBUTE_TYPE t : c.held)
            EXPECT_NE(o->GetAttribute(t), nullptr) << std::hex << t;
        for (CK_ATTRIBUTE_TYPE t : c.notHeld)
            EXPECT_EQ(o->GetAttribute(t), nullptr) << std::hex << t;
        // The copy's class is the same.
        EXPECT_EQ(o->NewObject()->GetUlong(CKA_KEY_TYPE), c.type);
    }
    CSM2PubKeyObj sm2;
    // The expected name includes its terminating zero, hence the explicit 14.
    EXPECT_EQ(Attr(sm2, CKA_SM2_CURVE_NAME), B(std::string("ChinaSM2Curve", 14)));
    EXPECT_EQ(sm2.GetUlong(CKA_SM2_BITS_LENGTH), 256u);
    // Private key defaults: private, sensitive, never extractable.
    CRSAPriKeyObj rsa;
    // No template has been applied, so these are the constructor's defaults.
    EXPECT_TRUE(rsa.IsPrivate());
    EXPECT_TRUE(rsa.GetBool(CKA_SENSITIVE));
    EXPECT_FALSE(rsa.GetBool(CKA_EXTRACTABLE));
}

// Follows the choice between signature and encryption pair. A token key that both signs and
// decrypts first asks for the signature pair, and only when the device says it exists asks for the
// encryption pair. An ID for a signature pair gets "#1" appended unless it already ends so: "id"
// becomes "id#1", but "abc#1" stays.
TEST(KeyPairs, TemplateDecidesThePairAndTheIdCarriesItsMark)
{
    struct Case {
        const char* what;
        std::string label, id;  // empty: not in the template
        CK_BBOOL decrypt, sign;
        // Passed to GenKeyPair rather than put in a template. A session pair asks for a signature
        // pair even when it only decrypts, and a pair already there is then an error, not a reason
        // to fall back.
        bool token;
        bool signPairExists;  // the container holds its signature pair already
        CK_RV rv;
        // Empty when the request must be refused before the device is asked. That holds for a
        // label of 128 bytes, and for an ID of 126, which the two-byte mark would bring to 128.
        std::vector<bool> gensIsEnc;  // the pairs the device was asked for, in order
        std::string finalId;          // "*" stands for the label
    } cases[] = {
        {"signs and decrypts: the signature pair first", "k", "", CK_TRUE, CK_TRUE, true, false, CKR_OK, {false},
         "k#1"},
        {"signs and decrypts, signature pair there: the encryption pair", "k", "id", CK_TRUE, CK_TRUE, true, true,
         CKR_OK, {false, true}, "id"},
        {"decrypts only: the encryption pair", "k", "id", CK_TRUE, CK_FALSE, true, true, CKR_OK, {true}, "id"},
        {"signs only", "k", "id", CK_FALSE, CK_TRUE, true, false, CKR_OK, {false}, "id#1"},
        {"neither", "k", "id", CK_FALSE, CK_FALSE, true, false, CKR_OK, {false}, "id#1"},
        {"an ID with the mark names the signature pair", "k", "abc#1", CK_TRUE, CK_FALSE, true, false, CKR_OK,
         {false}, "abc#1"},
        {"the mark alone is no mark", "k", "#1", CK_FALSE, CK_TRUE, true, false, CKR_OK, {false}, "#1#1"},
        {"a session pair gets its own container", "k", "id", CK_TRUE, CK_FALSE, false, false, CKR_OK, {false},
         "id#1"},
        {"a session pair never joins a container", "k", "id", CK_TRUE, CK_TRUE, false, true, kDevPairExists,
         {false}, ""},
        {"decrypts only, no signature pair: the device refuses", "k", "id", CK_TRUE, CK_FALSE, true, false,
         0x8000000Aul, {true}, ""},
        {"no label: one is made up", "", "", CK_FALSE, CK_TRUE, true, false, CKR_OK, {false}, "*#1"},
        {"label too long for a container", std::string(128, 'L'), "", CK_TRUE, CK_TRUE, true, false,
         CKR_ATTRIBUTE_VALUE_INVALID, {}, ""},
        {"ID too long for a container", "k", std::string(126, 'I'), CK_TRUE, CK_TRUE, true, false,
         CKR_ATTRIBUTE_VALUE_INVALID, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyDev dev;
        // Only the signature flag is set, so the container can refuse a signature pair and still
        // accept an encryption pair.
        if (c.signPairExists)
            dev.conts["k"] = {7, true, false};
        Pair p = MakePair(CKM_RSA_PKCS_KEY_PAIR_GEN, dev);
        CK_ULONG bits = 1024;
        // Both uses are always stated, so no case depends on the defaults. Label and ID join below
        // only when the case has them, since an empty attribute is not the same as a missing one.
        std::vector<CK_ATTRIBUTE> pri = {BoolAttr(CKA_DECRYPT, c.decrypt), BoolAttr(CKA_SIGN, c.sign)};
        if (!c.label.empty())
            pri.push_back({CKA_LABEL, const_cast<char*>(c.label.data()), c.label.size()});
        if (!c.id.empty())
            pri.push_back({CKA_ID, const_cast<char*>(c.id.data()), c.id.size()});
        // The modulus size goes into the public half's template, while the label, ID and uses come
        // from the private half; GenKeyPair has to combine the two.
        CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
        ASSERT_EQ(p.pri->ApplyTemplate(pri.data(), pri.size(), {TemplateUse::Generate}), CKR_OK);
        ASSERT_EQ(p.pub->ApplyTemplate(pub, 1, {TemplateUse::Generate}), CKR_OK);
        EXPECT_EQ(p.pri->GenKeyPair(*p.pub, c.token), c.rv);
        std::vector<bool> asked;
        for (const auto& g : dev.gens)
            asked.push_back(g.isEnc);
        // Compares order as well as number. The fallback case must give a signature request and
        // then an encryption request; a device left alone gives an empty list.
        EXPECT_EQ(asked, c.gensIsEnc);
        if (c.rv != CKR_OK)
            continue;
        std::string label(reinterpret_cast<const char*>(Attr(*p.pri, CKA_LABEL).data()),
                          Attr(*p.pri, CKA_LABEL).size());
        if (c.label.empty()) {
            // Four groups of four upper-case hex digits, no terminating zero.
            ASSERT_EQ(label.size(), 19u);
            // The made-up label is the hex text of the first eight bytes of the fake's random
            // ramp, in pairs joined by hyphens: 16 digits and 3 hyphens make 19.
            EXPECT_EQ(label, "A0A1-A2A3-A4A5-A6A7");
        } else {
            EXPECT_EQ(label, c.label);
        }
        std::string id = c.finalId;
        // Swaps the star for the label actually made, giving "A0A1-A2A3-A4A5-A6A7#1" for a key
        // that had neither label nor ID.
        if (id[0] == '*')
            id = label + id.substr(1);
        // Both halves must agree on ID and label, or an application could not match them. The
        // casts give the list one common element type.
        for (CKeyObject* k : {static_cast<CKeyObject*>(p.pri.get()), static_cast<CKeyObject*>(p.pub.get())}) {
            EXPECT_EQ(Attr(*k, CKA_ID), B(id));
            EXPECT_EQ(Attr(*k, CKA_LABEL), B(label));
            EXPECT_TRUE(k->GetBool(CKA_LOCAL));
        }
        // The device must receive the ID with its mark already added, not the one from the
        // template. The last request is the one that succeeded.
        EXPECT_EQ(dev.gens.back().id, B(id));
        EXPECT_EQ(dev.gens.back().label, label);
        // Each half says what it does: only the signature pair signs.
        bool signPair = !dev.gens.back().isEnc;
        // Signing needs both the right pair and the template's consent, while verifying follows
        // the pair alone. For the case that does neither, the private half cannot sign but the
        // public half still verifies.
        EXPECT_EQ(p.pri->GetBool(CKA_SIGN), signPair && c.sign);
        EXPECT_EQ(p.pub->GetBool(CKA_VERIFY), signPair);
        // Decryption is not tied to the pair: a signature pair whose template asks for it keeps
        // it.
        EXPECT_EQ(p.pri->GetBool(CKA_DECRYPT), c.decrypt != 0);
        EXPECT_FALSE(p.pri->GetBool(CKA_SIGN_RECOVER));
        EXPECT_FALSE(p.pub->GetBool(CKA_VERIFY_RECOVER));
    }
}

// After generation the public values are read back once and given to both halves. Unsupported RSA
// sizes, and an RSA request without a size, must be refused before the device is asked.
TEST(KeyPairs, GeneratedHalvesHoldTheDevicesPublicValuesAndTheirIndices)
{
    struct Case {
        CK_MECHANISM_TYPE mech;
        CK_ULONG bits;
        CK_RV rv;
    } cases[] = {{CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, CKR_OK},
                 {CKM_RSA_PKCS_KEY_PAIR_GEN, 2048, CKR_OK},
                 {CKM_RSA_PKCS_KEY_PAIR_GEN, 3072, CKR_ARGUMENTS_BAD},
                 {CKM_RSA_PKCS_KEY_PAIR_GEN, 0, CKR_ARGUMENTS_BAD},
                 {CKM_SM2_KEY_PAIR_GEN, 0, CKR_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mech << " " << std::dec << c.bits);
        KeyDev dev;
        Pair p = MakePair(c.mech, dev);
        const char label[] = "pair";
        // Switching decryption off leads to a signature pair, so the expected indices below are
        // the same for both algorithms.
        CK_ATTRIBUTE pri[] = {{CKA_LABEL, const_cast<char*>(label), 4}, BoolAttr(CKA_DECRYPT, kFalse)};
        CK_ULONG bits = c.bits;
        CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
        ASSERT_EQ(p.pri->ApplyTemplate(pri, 2, {TemplateUse::Generate}), CKR_OK);
        // Zero bits means the attribute is left out. That is an error for RSA, but SM2 has a
        // single size and goes ahead with 256.
        ASSERT_EQ(p.pub->ApplyTemplate(pub, c.bits ? 1 : 0, {TemplateUse::Generate}), CKR_OK);
        ASSERT_EQ(p.pri->GenKeyPair(*p.pub, true), c.rv);
        if (c.rv != CKR_OK) {
            EXPECT_TRUE(dev.gens.empty());
            continue;
        }
        ASSERT_EQ(dev.gens.size(), 1u);
        // A new device numbers its first container 1, so both indices can be built here without
        // asking the fake.
        uint32_t pubIndex = objindex::Make(objindex::kSignPair, objindex::kPublicKey, 1);
        uint32_t priIndex = objindex::Make(objindex::kSignPair, objindex::kPrivateKey, 1);
        EXPECT_EQ(p.pub->DeviceIndex(), pubIndex);
        EXPECT_EQ(p.pri->DeviceIndex(), priIndex);
        // One read, through the public index, has to serve both halves; a second read for the
        // private one would lengthen this list.
        EXPECT_EQ(dev.pubReads, std::vector<uint32_t>{pubIndex});
        if (c.mech == CKM_SM2_KEY_PAIR_GEN) {
            EXPECT_EQ(dev.gens[0].type, CKK_SM2);
            EXPECT_EQ(dev.gens[0].bits, 256u);
            for (CKeyObject* k : {static_cast<CKeyObject*>(p.pri.get()), static_cast<CKeyObject*>(p.pub.get())}) {
                EXPECT_EQ(Attr(*k, CKA_SM2_X), Bytes(32, 0x11));
                EXPECT_EQ(Attr(*k, CKA_SM2_Y), Bytes(32, 0x22));
            }
        } else {
            EXPECT_EQ(dev.gens[0].bits, c.bits);
            for (CKeyObject* k : {static_cast<CKeyObject*>(p.pri.get()), static_cast<CKeyObject*>(p.pub.get())}) {
                EXPECT_EQ(Attr(*k, CKA_MODULUS), Bytes(c.bits / 8, 0xC1));
                EXPECT_EQ(Attr(*k, CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
            }
            EXPECT_EQ(p.pub->GetUlong(CKA_MODULUS_BITS), c.bits);
            // Both halves keep the modulus length in bytes, so 1024 bits give 128 and 2048 give
            // 256.
            EXPECT_EQ(static_cast<CRSAPubKeyObj&>(*p.pub)._blen, c.bits / 8);
            EXPECT_EQ(static_cast<CRSAPriKeyObj&>(*p.pri)._blen, c.bits / 8);
        }
    }
}

namespace {

// An RSA private key of the given modulus length, values as a DER encoder
// gives them (a zero byte in front of a number whose top bit is set).
void FillRsaPrivate(CRSAPriKeyObj& key, size_t modulusBytes, Bytes exponent = {1, 0, 1})
{
    Bytes n(modulusBytes, 0xB5), d(modulusBytes, 0x5D), p(modulusBytes / 2, 0x91);
    // Makes a 2048-bit modulus 257 bytes long. The import must drop this zero before it measures
    // or copies the number, or the size would be wrong and the record would not fit.
    n.insert(n.begin(), 0);
    // The ID already carries the signature mark, so the imported key is expected in the signature
    // pair with its ID unchanged.
    const char label[] = "imported", id[] = "k1#1";
    CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label), 8},
                        {CKA_ID, const_cast<char*>(id), 4},
                        {CKA_MODULUS, n.data(), n.size()},
                        {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
                        {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                        {CKA_PRIME_1, p.data(), p.size()}};
    ASSERT_EQ(key.ApplyTemplate(t, 6, {TemplateUse::Generate}), CKR_OK);
}

}  // namespace

// Follows an RSA private key from template to device record. Numbers shorter than their field are
// padded with zeros in front, and once the import has succeeded the object keeps its public values
// and index but not the private ones.
TEST(KeyImport, RsaPrivateRecordIsRightAlignedAndItsValuesLeaveTheObject)
{
    KeyDev dev;
    CRSAPriKeyObj key;
    key.Bind(&dev, nullptr);
    FillRsaPrivate(key, 256);
    ASSERT_EQ(key.SaveObjToToken(), CKR_OK);
    ASSERT_EQ(dev.imports.size(), 1u);
    const auto& imp = dev.imports[0];
    EXPECT_TRUE(imp.isPrivate);
    EXPECT_EQ(imp.label, "imported");
    EXPECT_EQ(imp.id, B("k1#1"));
    RsaPriRecord rec;
    ASSERT_EQ(imp.record.size(), sizeof rec);
    // Copied into a real structure, since the byte vector gives no promise of the alignment the
    // record needs.
    memcpy(&rec, imp.record.data(), sizeof rec);
    EXPECT_EQ(rec.bits, 2048u);
    // All 256 bytes are 0xB5, which shows that the leading zero was removed and not just cut off
    // at the other end.
    EXPECT_EQ(Bytes(rec.modulus, rec.modulus + 256), Bytes(256, 0xB5));
    EXPECT_EQ(Bytes(rec.publicExponent, rec.publicExponent + 256 - 3), Bytes(253, 0));
    // A three-byte exponent in a 256-byte field starts at offset 253, after 253 zeros.
    EXPECT_EQ(Bytes(rec.publicExponent + 253, rec.publicExponent + 256), (Bytes{1, 0, 1}));
    EXPECT_EQ(rec.privateExponent[0], 0x5D);
    EXPECT_EQ(Bytes(rec.prime1, rec.prime1 + 128), Bytes(128, 0x91));
    EXPECT_EQ(Bytes(rec.prime2, rec.prime2 + 128), Bytes(128, 0));  // not given: zero
    // On the device now: the private values are gone from memory, the index is there.
    EXPECT_FALSE(key.HasValue(CKA_PRIVATE_EXPONENT));
    EXPECT_FALSE(key.HasValue(CKA_PRIME_1));
    EXPECT_TRUE(key.HasValue(CKA_MODULUS));
    // The index comes from the fake's answer: the mark in "k1#1" gives the signature pair, and
    // imports land in container 3.
    EXPECT_EQ(key.DeviceIndex(), objindex::Make(objindex::kSignPair, objindex::kPrivateKey, 3));
    EXPECT_TRUE(key.GetBool(CKA_SIGN));
}

// Checks are made before the device call, so a bad key leaves no record there and no index in the
// object.
TEST(KeyImport, BadKeysReachNoDevice)
{
    struct Case {
        const char* what;
        size_t modulusBytes;
        Bytes exponent;
        bool dropPrivate;
        CK_RV rv;
    } cases[] = {
        {"1536 bits", 192, {1, 0, 1}, false, CKR_DATA_INVALID},
        {"exponent over four bytes", 128, {1, 0, 0, 0, 1}, false, CKR_ATTRIBUTE_VALUE_INVALID},
        {"no private exponent", 128, {1, 0, 1}, true, CKR_TEMPLATE_INCOMPLETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyDev dev;
        CRSAPriKeyObj key;
        key.Bind(&dev, nullptr);
        // The first case has 192 modulus bytes, which is 1536 bits; the other two use 128 bytes so
        // that nothing but the exponent or the missing value can be at fault.
        FillRsaPrivate(key, c.modulusBytes, c.exponent);
        // Empties the private exponent after the template was accepted. The lack of it must
        // therefore be noticed on saving.
        if (c.dropPrivate)
            key.SetAttribute(CKA_PRIVATE_EXPONENT, nullptr, 0);
        EXPECT_EQ(key.SaveObjToToken(), c.rv);
        EXPECT_TRUE(dev.imports.empty());
        // Zero stands for an object that has no place on the device.
        EXPECT_EQ(key.DeviceIndex(), 0u);
    }
    // Neither label nor ID: no container to put it in.
    KeyDev dev;
    CRSAPubKeyObj pub;
    pub.Bind(&dev, nullptr);
    // The modulus and exponent are acceptable, which leaves the missing name as the reason for the
    // refusal.
    Bytes n(128, 0xB5), e{3};
    CK_ATTRIBUTE t[] = {{CKA_MODULUS, n.data(), n.size()}, {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
    ASSERT_EQ(pub.ApplyTemplate(t, 2, {TemplateUse::Generate}), CKR_OK);
    EXPECT_EQ(pub.SaveObjToToken(), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_TRUE(dev.imports.empty());
}

// Public coordinates must be exactly 32 bytes, so 31 are refused. The private number may be
// shorter and is padded in front, but 33 bytes are too many.
TEST(KeyImport, Sm2RecordsAndTheirChecks)
{
    KeyDev dev;
    CSM2PubKeyObj pub;
    pub.Bind(&dev, nullptr);
    Bytes x(32, 0x31), y(32, 0x32), shortX(31, 0x31);
    const char id[] = "sm";
    // The template is accepted with the short X; the length is judged on saving, when the record
    // is built.
    CK_ATTRIBUTE bad[] = {{CKA_ID, const_cast<char*>(id), 2}, {CKA_SM2_X, shortX.data(), 31},
                          {CKA_SM2_Y, y.data(), 32}};
    ASSERT_EQ(pub.ApplyTemplate(bad, 3, {TemplateUse::Generate}), CKR_OK);
    EXPECT_EQ(pub.SaveObjToToken(), CKR_DATA_INVALID);
    EXPECT_TRUE(dev.imports.empty());
    // Replaces X alone; the ID and Y stay from the first template. A failed save thus leaves the
    // object fit for a second try.
    CK_ATTRIBUTE good[] = {{CKA_SM2_X, x.data(), 32}};
    ASSERT_EQ(pub.SetAttribute(good, 1), CKR_OK);
    ASSERT_EQ(pub.SaveObjToToken(), CKR_OK);
    ASSERT_EQ(dev.imports.size(), 1u);
    Sm2PubRecord pr;
    memcpy(&pr, dev.imports[0].record.data(), sizeof pr);
    EXPECT_EQ(pr.bits, 256u);
    EXPECT_EQ(Bytes(pr.x, pr.x + 32), x);
    EXPECT_EQ(Bytes(pr.y, pr.y + 32), y);
    // The ID names the container; the label is made up for it. A key that
    // verifies (the default) goes to the signature pair, as generation does.
    EXPECT_EQ(dev.imports[0].id, B("sm#1"));
    EXPECT_EQ(dev.imports[0].label.size(), 19u);
    EXPECT_TRUE(pub.GetBool(CKA_VERIFY));
    // One that only encrypts goes to the encryption pair, whose public key
    // does not verify.
    CSM2PubKeyObj encOnly;
    encOnly.Bind(&dev, nullptr);
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE et[] = {{CKA_ID, const_cast<char*>(id), 2}, {CKA_SM2_X, x.data(), 32}, {CKA_SM2_Y, y.data(), 32},
                         {CKA_VERIFY, &no, 1}};
    ASSERT_EQ(encOnly.ApplyTemplate(et, 4, {TemplateUse::Generate}), CKR_OK);
    ASSERT_EQ(encOnly.SaveObjToToken(), CKR_OK);
    ASSERT_EQ(dev.imports.size(), 2u);
    EXPECT_EQ(dev.imports[1].id, B("sm"));
    EXPECT_FALSE(encOnly.GetBool(CKA_VERIFY));
    // Drops the second entry, so that the private key imported next is again at position 1.
    dev.imports.pop_back();

    CSM2PriKeyObj pri;
    pri.Bind(&dev, nullptr);
    // One byte short, so the record must begin with a single zero and hold the number in bytes 1
    // to 31.
    Bytes d(31, 0x44);
    CK_ATTRIBUTE pt[] = {{CKA_ID, const_cast<char*>(id), 2}, {CKA_SM2_D, d.data(), d.size()}};
    ASSERT_EQ(pri.ApplyTemplate(pt, 2, {TemplateUse::Generate}), CKR_OK);
    ASSERT_EQ(pri.SaveObjToToken(), CKR_OK);
    Sm2PriRecord rec;
    memcpy(&rec, dev.imports[1].record.data(), sizeof rec);
    EXPECT_EQ(rec.bits, 256u);
    EXPECT_EQ(rec.d[0], 0);
    EXPECT_EQ(Bytes(rec.d + 1, rec.d + 32), d);
    // The reserved bytes have to be cleared too, since the whole structure goes to the device.
    EXPECT_EQ(Bytes(rec.reserved, rec.reserved + 64), Bytes(64, 0));
    EXPECT_FALSE(pri.HasValue(CKA_SM2_D));

    CSM2PriKeyObj tooLong;
    tooLong.Bind(&dev, nullptr);
    // None of the 33 bytes is zero, so there is no padding that could be dropped to make it fit.
    Bytes d33(33, 0x44);
    CK_ATTRIBUTE lt[] = {{CKA_ID, const_cast<char*>(id), 2}, {CKA_SM2_D, d33.data(), d33.size()}};
    ASSERT_EQ(tooLong.ApplyTemplate(lt, 2, {TemplateUse::Generate}), CKR_OK);
    EXPECT_EQ(tooLong.SaveObjToToken(), CKR_ATTRIBUTE_VALUE_INVALID);
    // Still the public and the private import from before; the refused key added nothing.
    EXPECT_EQ(dev.imports.size(), 2u);
}

// Deletion has three outcomes: the device deletes, the device refuses and its own code is passed
// on unchanged, or the object fails by itself because a public half cannot be deleted alone.
TEST(KeyTokenOps, DeleteThatCannotDeleteSaysSo)
{
    KeyDev dev;
    struct Case {
        CK_OBJECT_CLASS cls;
        uint32_t index;
        CK_RV rv;
        bool reachesDevice;
    } cases[] = {
        {CKO_PRIVATE_KEY, objindex::Make(objindex::kSignPair, objindex::kPrivateKey, 2), CKR_OK, true},
        {CKO_PRIVATE_KEY, objindex::Make(objindex::kEncPair, objindex::kPrivateKey, 2), 0x8000002Ful, true},
        {CKO_PUBLIC_KEY, objindex::Make(objindex::kSignPair, objindex::kPublicKey, 2), CKR_FUNCTION_FAILED, false},
    };
    for (const Case& c : cases) {
        // The device is shared by all cases, so the log is emptied to show just the current
        // request.
        dev.deletes.clear();
        std::unique_ptr<CStorageObject> o;
        ASSERT_EQ(CP11Factory::GenKeyObject(c.cls, CKK_SM2, o), CKR_OK);
        o->Bind(&dev, nullptr);
        // Puts the object on the device by index alone, without generating or importing anything.
        o->SetUlong(CKA_OBJECT_INDEX, c.index);
        EXPECT_EQ(o->DelFromToken(), c.rv);
        EXPECT_EQ(dev.deletes, c.reachesDevice ? std::vector<uint32_t>{c.index} : std::vector<uint32_t>{});
    }
}

// The device is changed before the object. If the device refuses, or the name is unfit to send,
// the object must keep its old label, so that both still agree.
TEST(KeyTokenOps, RenameReachesTheContainerOrChangesNothing)
{
    KeyDev dev;
    CRSAPubKeyObj key;
    key.Bind(&dev, nullptr);
    const char old[] = "old";
    CK_ULONG index = objindex::Make(objindex::kEncPair, objindex::kPublicKey, 4);
    CK_ATTRIBUTE init[] = {{CKA_LABEL, const_cast<char*>(old), 3}, {CKA_OBJECT_INDEX, &index, sizeof index}};
    ASSERT_EQ(key.SetAttribute(init, 2), CKR_OK);
    // The last argument of ApplyTemplate is a callback that sends the new name to the device. Its
    // error becomes the result of the whole call, and the template's values do not stay.
    auto rename = [&](const std::string& label) {
        CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        return key.ApplyTemplate(t, 1, {TemplateUse::Modify}, [&] { return key.ModifyPrivateAttr(); });
    };
    ASSERT_EQ(rename("new"), CKR_OK);
    ASSERT_EQ(dev.renames.size(), 1u);
    EXPECT_EQ(dev.renames[0].label, "new");
    EXPECT_EQ(dev.renames[0].index, index);
    // The next rename reaches the device and fails there; the one after that is stopped earlier by
    // its length.
    dev.modifyResult = 0x80000005ul;
    EXPECT_EQ(rename("newer"), 0x80000005ul);
    EXPECT_EQ(Attr(key, CKA_LABEL), B("new"));
    dev.modifyResult = CKR_OK;
    EXPECT_EQ(rename(std::string(128, 'x')), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(rename(""), CKR_ATTRIBUTE_VALUE_INVALID);
    // Two requests: "new", which was accepted, and "newer", which was refused. The overlong and
    // the empty name never got this far.
    EXPECT_EQ(dev.renames.size(), 2u);
    EXPECT_EQ(Attr(key, CKA_LABEL), B("new"));
}

// Container membership is worked out from the object index. Deleting a container concerns one kind
// of object, the private half of the signature pair, so the other halves must report no container.
TEST(KeyTokenOps, ObjectsOfAContainer)
{
    CRSAPubKeyObj pub;
    CSM2PriKeyObj pri;
    CAESKeyObj secret;
    CK_BBOOL yes = CK_TRUE;
    // Different pairs, halves and container numbers, so that reading the wrong part of the index
    // would give a wrong answer.
    CK_ULONG a = objindex::Make(objindex::kSignPair, objindex::kPublicKey, 5);
    CK_ULONG b = objindex::Make(objindex::kEncPair, objindex::kPrivateKey, 6);
    CK_ATTRIBUTE ta[] = {{CKA_TOKEN, &yes, 1}, {CKA_OBJECT_INDEX, &a, sizeof a}};
    CK_ATTRIBUTE tb[] = {{CKA_TOKEN, &yes, 1}, {CKA_OBJECT_INDEX, &b, sizeof b}};
    pub.SetAttribute(ta, 2);
    pri.SetAttribute(tb, 2);
    EXPECT_TRUE(InContainer(pub, 5));
    EXPECT_FALSE(InContainer(pub, 6));
    EXPECT_TRUE(InContainer(pri, 6));
    // A secret key lives in no container, and its lack of an index must not be taken for container
    // 0.
    EXPECT_FALSE(InContainer(secret, 0));
    // Only the signature pair's private half takes its container with it.
    EXPECT_EQ(DeletedContainer(pri), std::nullopt);
    EXPECT_EQ(DeletedContainer(pub), std::nullopt);
    CRSAPriKeyObj sign;
    CK_ULONG c = objindex::Make(objindex::kSignPair, objindex::kPrivateKey, 5);
    CK_ATTRIBUTE tc[] = {{CKA_TOKEN, &yes, 1}, {CKA_OBJECT_INDEX, &c, sizeof c}};
    sign.SetAttribute(tc, 2);
    EXPECT_EQ(DeletedContainer(sign), std::optional<uint32_t>(5));
    // A copy has no container of its own, so deleting it must not make callers drop the original's
    // objects.
    EXPECT_EQ(DeletedContainer(*sign.CopyObjectSelf()), std::nullopt);
}

// Objects found on the token come with no template, so their uses have to be derived from the pair
// named in the descriptor, and their public values read from the device.
TEST(KeyTokenOps, HalvesBuiltFromTheDeviceSayWhatTheirPairDoes)
{
    struct Case {
        CK_OBJECT_CLASS cls;
        CK_KEY_TYPE type;
        uint32_t pair;
        CK_ATTRIBUTE_TYPE signUse, cryptUse;
    } cases[] = {
        {CKO_PRIVATE_KEY, CKK_RSA, objindex::kSignPair, CKA_SIGN, CKA_DECRYPT},
        {CKO_PRIVATE_KEY, CKK_RSA, objindex::kEncPair, CKA_SIGN, CKA_DECRYPT},
        {CKO_PUBLIC_KEY, CKK_RSA, objindex::kSignPair, CKA_VERIFY, CKA_ENCRYPT},
        {CKO_PUBLIC_KEY, CKK_SM2, objindex::kEncPair, CKA_VERIFY, CKA_ENCRYPT},
        {CKO_PRIVATE_KEY, CKK_SM2, objindex::kSignPair, CKA_SIGN, CKA_DECRYPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cls << "/" << std::hex << c.type << "/" << c.pair);
        KeyDev dev;
        // Nothing is generated here, so the fake has to be told which kind of public values to
        // return.
        dev.keyType = c.type;
        // Not a real request: it is there so that genBits gives 2048 and the RSA modulus comes
        // back with 256 bytes.
        dev.gens.push_back({c.type, false, 2048, "", {}});
        DevObjInfo d{};
        d.ObjClass = static_cast<uint32_t>(c.cls);
        d.Index = objindex::Make(c.pair, c.cls == CKO_PUBLIC_KEY ? objindex::kPublicKey : objindex::kPrivateKey, 2);
        // The pair is stated twice, here and inside the index, so the two must be kept in step
        // when cases are added.
        d.Attr1 = c.pair == objindex::kEncPair;
        d.Attr2 = static_cast<uint32_t>(c.type);
        // The length counts the three letters alone; the label is copied without a terminating
        // zero.
        d.LabelLen = 3;
        memcpy(d.Label, "dev", 3);
        std::unique_ptr<CStorageObject> o;
        ASSERT_EQ(CP11Factory::FromDescriptor(d, c.cls == CKO_PRIVATE_KEY, &dev, nullptr, o), CKR_OK);
        ASSERT_TRUE(o);
        // Building the object reads the public values once, using the descriptor's own index, for
        // a private half as well.
        EXPECT_EQ(dev.pubReads, std::vector<uint32_t>{d.Index});
        if (c.type == CKK_RSA) {
            EXPECT_EQ(Attr(*o, CKA_MODULUS), Bytes(256, 0xC1));
            EXPECT_EQ(Attr(*o, CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
        } else {
            EXPECT_EQ(Attr(*o, CKA_SM2_X), Bytes(32, 0x11));
            EXPECT_EQ(Attr(*o, CKA_SM2_Y), Bytes(32, 0x22));
        }
        // Both pairs decrypt on the device; only the signature pair signs.
        EXPECT_EQ(o->GetBool(c.signUse), c.pair == objindex::kSignPair);
        EXPECT_TRUE(o->GetBool(c.cryptUse));
    }
}
