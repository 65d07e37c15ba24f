// Templates through the module's object functions on the simulated key's
// token: C_CreateObject, C_FindObjectsInit/C_FindObjects/C_FindObjectsFinal,
// C_SetAttributeValue, C_GetAttributeValue and C_GenerateKeyPair, with
// hostile lengths (NULL values of nonzero length, NULL templates of any
// count, short and huge buffers). What C_CreateObject took reads back as
// given; every input ends with the objects it made destroyed and the
// library finalised (the leak check sees what it left).
//
// Input: a sequence of steps, each an operation byte and its template:
// count byte, then per attribute a type byte (a known type, or a raw 32-bit
// type when the high bit is set), a shape byte and the value bytes.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ModuleFuzz.h"

using fuzz::Check;

namespace {

const CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS, CKA_KEY_TYPE, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_ID, CKA_VALUE, CKA_APPLICATION,
    CKA_OBJECT_ID, CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_EC_PARAMS, CKA_EC_POINT, CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_CERTIFICATE_TYPE,
    CKA_SIGN, CKA_VERIFY, CKA_DECRYPT, CKA_ENCRYPT, CKA_WRAP, CKA_UNWRAP, CKA_DERIVE, CKA_MODIFIABLE,
    CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_START_DATE, CKA_END_DATE, CKA_VALUE_LEN, CKA_KEY_GEN_MECHANISM,
    CKA_LOCAL, CKA_TRUSTED, CKA_CHECK_VALUE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_SIGN_RECOVER,
    CKA_VERIFY_RECOVER, CKA_ALWAYS_AUTHENTICATE, CKA_WRAP_WITH_TRUSTED, CKA_URL, CKA_HASH_OF_SUBJECT_PUBLIC_KEY,
    CKA_CERTIFICATE_CATEGORY, CKA_JAVA_MIDP_SECURITY_DOMAIN, CKA_PRIME_2, CKA_EXPONENT_1, CKA_COEFFICIENT,
    CKA_VENDOR_DEFINED,
};
const CK_ULONG kClasses[] = {CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_SECRET_KEY,
                             CKO_HW_FEATURE, CKO_DOMAIN_PARAMETERS, CKO_MECHANISM};
const CK_ULONG kKeyTypes[] = {CKK_RSA, CKK_SM2, CKK_EC, CKK_DES3, CKK_AES, CKK_GENERIC_SECRET, CKK_DES};
const CK_MECHANISM_TYPE kPairMechs[] = {CKM_SM2_KEY_PAIR_GEN, CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_EC_KEY_PAIR_GEN,
                                        CKM_DES3_KEY_GEN};

// The key objects made in this input, the private keys among them, and
// the objects destroyed so far.
std::set<CK_OBJECT_HANDLE> g_keys, g_privateKeys, g_destroyed;

// One attribute as the input built it, and how it was passed.
struct Attr {
    CK_ATTRIBUTE_TYPE type = 0;
    std::string value;
    bool nullValue = false;     // pValue NULL
    CK_ULONG len = 0;           // ulValueLen as passed
};

// A CK_ULONG value: a class or key type from the tables, or any number.
std::string UlongValue(fuzz::Reader& in, CK_ATTRIBUTE_TYPE type)
{
    CK_ULONG v = in.U8();
    if (type == CKA_CLASS)
        v = kClasses[v % std::size(kClasses)];
    else if (type == CKA_KEY_TYPE)
        v = kKeyTypes[v % std::size(kKeyTypes)];
    else if (v == 0xff)
        v = in.U32();
    else if (type == CKA_MODULUS_BITS && (v & 1))
        v = (v & 2) ? 1024 : 2048;
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

bool IsUlong(CK_ATTRIBUTE_TYPE t)
{
    return t == CKA_CLASS || t == CKA_KEY_TYPE || t == CKA_CERTIFICATE_TYPE || t == CKA_MODULUS_BITS ||
           t == CKA_VALUE_LEN || t == CKA_KEY_GEN_MECHANISM || t == CKA_CERTIFICATE_CATEGORY ||
           t == CKA_JAVA_MIDP_SECURITY_DOMAIN;
}

std::vector<Attr> ReadTemplate(fuzz::Reader& in)
{
    std::vector<Attr> attrs(in.U8() % 9);
    for (Attr& a : attrs) {
        uint8_t t = in.U8();
        a.type = (t & 0x80) ? in.U32() : kTypes[t % std::size(kTypes)];
        uint8_t shape = in.U8();
        if (IsUlong(a.type) && (shape & 3) == 0)
            a.value = UlongValue(in, a.type);
        else if ((shape & 3) == 1)
            a.value = std::string(1, static_cast<char>(in.U8() & 1));  // a CK_BBOOL
        else
            a.value = in.Bytes(shape >> 2);
        a.len = a.value.size();
        // Hostile shapes: NULL with a length, a huge length with NULL.
        if ((shape & 3) == 3 && (shape & 0x80)) {
            a.nullValue = true;
            a.len = (shape & 0x40) ? ~CK_ULONG(0) : a.len + 1;
        }
    }
    return attrs;
}

// The template of attrs; values point into attrs.
std::vector<CK_ATTRIBUTE> Template(std::vector<Attr>& attrs)
{
    std::vector<CK_ATTRIBUTE> t;
    for (Attr& a : attrs)
        t.push_back({a.type, a.nullValue ? nullptr : a.value.data(), a.len});
    return t;
}

// What the template passes: NULL with its count, or the array.
CK_ATTRIBUTE_PTR Pass(std::vector<CK_ATTRIBUTE>& t)
{
    return t.empty() ? nullptr : t.data();
}

// Reads back every attribute C_CreateObject was given once with a value.
void CheckReadBack(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, const std::vector<Attr>& attrs)
{
    std::map<CK_ATTRIBUTE_TYPE, int> seen;
    for (const Attr& a : attrs)
        ++seen[a.type];
    CK_OBJECT_CLASS cls = ~CK_OBJECT_CLASS(0);
    CK_ATTRIBUTE c{CKA_CLASS, &cls, sizeof cls};
    Check(fuzz::P11()->C_GetAttributeValue(s, h, &c, 1) == CKR_OK, "a created object has no class");
    for (const Attr& a : attrs) {
        if (seen[a.type] != 1 || a.nullValue)
            continue;
        // Secret keys live in the session whatever CKA_TOKEN asked.
        if (a.type == CKA_TOKEN && cls == CKO_SECRET_KEY)
            continue;
        CK_ATTRIBUTE q{a.type, nullptr, 0};
        CK_RV rv = fuzz::P11()->C_GetAttributeValue(s, h, &q, 1);
        if (rv != CKR_OK)
            continue;  // sensitive, or not an attribute of the object
        Check(q.ulValueLen == a.value.size(), "a created attribute reads back with another length");
        std::string back(q.ulValueLen, '\0');
        q.pValue = back.data();
        Check(fuzz::P11()->C_GetAttributeValue(s, h, &q, 1) == CKR_OK && back == a.value,
              "a created attribute reads back otherwise");
    }
}

// C_GetAttributeValue with buffers of the sizes the input names.
void GetValues(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, std::vector<Attr>& attrs, fuzz::Reader& in)
{
    std::vector<std::string> bufs(attrs.size());
    std::vector<CK_ATTRIBUTE> t = Template(attrs);
    for (size_t i = 0; i < t.size(); ++i) {
        if (attrs[i].nullValue)
            continue;
        bufs[i].assign(in.U8(), '\x5a');
        t[i].pValue = bufs[i].empty() ? nullptr : bufs[i].data();
        t[i].ulValueLen = bufs[i].size();
    }
    CK_RV rv = fuzz::P11()->C_GetAttributeValue(s, h, Pass(t), t.size());
    Check(fuzz::DefinedResult(rv), "C_GetAttributeValue answered an undefined result");
    for (size_t i = 0; i < t.size(); ++i)
        if (t[i].pValue && t[i].ulValueLen != CK_UNAVAILABLE_INFORMATION)
            Check(t[i].ulValueLen <= bufs[i].size(), "a value longer than its buffer was written");
}

// Whether key h may have gone with a container: a destroyed signature
// private key takes its container whole, every key and certificate in it.
bool MayBeGoneWithItsContainer(CK_OBJECT_HANDLE h)
{
    if (!g_keys.count(h))
        return false;
    for (CK_OBJECT_HANDLE d : g_destroyed)
        if (g_privateKeys.count(d))
            return true;
    return false;
}

// Keeps track of what an object made here is.
void Made(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, std::vector<CK_OBJECT_HANDLE>& made)
{
    made.push_back(h);
    CK_OBJECT_CLASS cls = ~CK_OBJECT_CLASS(0);
    CK_ATTRIBUTE c{CKA_CLASS, &cls, sizeof cls};
    Check(fuzz::P11()->C_GetAttributeValue(s, h, &c, 1) == CKR_OK, "an object made has no class");
    if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY)
        g_keys.insert(h);
    if (cls == CKO_PRIVATE_KEY)
        g_privateKeys.insert(h);
}

// The number of objects a session finds without a template (at most 2).
CK_ULONG Listed(CK_SESSION_HANDLE s)
{
    CK_FUNCTION_LIST* p = fuzz::P11();
    CK_OBJECT_HANDLE found[2];
    CK_ULONG n = 0;
    Check(p->C_FindObjectsInit(s, nullptr, 0) == CKR_OK && p->C_FindObjects(s, found, 2, &n) == CKR_OK &&
              p->C_FindObjectsFinal(s) == CKR_OK,
          "a search for every object failed");
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::StartModule("templates", fuzz::Skf::Simulated);
    fuzz::InitSimulatedToken();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    CK_FUNCTION_LIST* p = fuzz::P11();
    CK_SESSION_HANDLE s = fuzz::OpenUserSession();
    std::vector<CK_OBJECT_HANDLE> made;
    g_keys.clear();
    g_privateKeys.clear();
    g_destroyed.clear();
    // Nothing of an earlier input is left on the token.
    Check(Listed(s) == 0, "an object of an earlier input is still listed");
    // The handle steps act on: one made here, or any number.
    auto target = [&]() -> CK_OBJECT_HANDLE {
        uint8_t b = in.U8();
        if (!made.empty() && b < 0xf0)
            return made[b % made.size()];
        return b == 0xff ? in.U32() : b & 0x0f;
    };
    for (int step = 0; step < 12 && !in.Empty(); ++step) {
        uint8_t op = in.U8();
        std::vector<Attr> attrs = ReadTemplate(in);
        std::vector<CK_ATTRIBUTE> t = Template(attrs);
        // A template NULL with a count, now and then.
        const bool nullTemplate = (op & 0x80) && !t.empty();
        CK_ATTRIBUTE_PTR pt = nullTemplate ? nullptr : Pass(t);
        CK_RV rv = CKR_OK;
        switch (op % 6) {
        case 0: {
            CK_OBJECT_HANDLE h = 0;
            rv = p->C_CreateObject(s, pt, t.size(), &h);
            if (rv == CKR_OK) {
                Check(!nullTemplate, "a NULL template made an object");
                Made(s, h, made);
                CheckReadBack(s, h, attrs);
            }
            break;
        }
        case 1: {
            rv = p->C_FindObjectsInit(s, pt, t.size());
            if (rv != CKR_OK)
                break;
            CK_ULONG max = in.U8();
            std::vector<CK_OBJECT_HANDLE> found(max + 1, 0);
            CK_ULONG n = ~CK_ULONG(0);
            rv = p->C_FindObjects(s, found.data(), max, &n);
            Check(rv != CKR_OK || n <= max, "C_FindObjects answered more than room");
            Check(p->C_FindObjectsFinal(s) == CKR_OK, "C_FindObjectsFinal failed");
            break;
        }
        case 2:
            rv = p->C_SetAttributeValue(s, target(), pt, t.size());
            break;
        case 3:
            if (nullTemplate)
                rv = p->C_GetAttributeValue(s, target(), nullptr, t.size());
            else
                GetValues(s, target(), attrs, in);
            break;
        case 4: {
            std::vector<Attr> priAttrs = ReadTemplate(in);
            std::vector<CK_ATTRIBUTE> pri = Template(priAttrs);
            CK_MECHANISM mech{kPairMechs[in.U8() % std::size(kPairMechs)], nullptr, 0};
            CK_OBJECT_HANDLE pub = 0, priv = 0;
            rv = p->C_GenerateKeyPair(s, &mech, pt, t.size(), Pass(pri), pri.size(), &pub, &priv);
            if (rv == CKR_OK) {
                Made(s, pub, made);
                Made(s, priv, made);
            }
            break;
        }
        case 5:
            if (!made.empty() && (op & 0x40)) {
                size_t i = in.U8() % made.size();
                rv = p->C_DestroyObject(s, made[i]);
                if (rv == CKR_OK) {
                    g_destroyed.insert(made[i]);
                    made.erase(made.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            break;
        }
        Check(fuzz::DefinedResult(rv), "an undefined result");
        if (nullTemplate)
            Check(rv != CKR_OK || op % 6 == 5, "a NULL template with a count was taken");
    }
    // The token keeps no object of this input. Newest first; a key that
    // goes only with its container (a token public key, an encryption
    // pair's key) answers CKR_FUNCTION_FAILED alone and is tried again
    // once a signature private key has taken a container.
    std::vector<CK_OBJECT_HANDLE> left(made.rbegin(), made.rend());
    for (int pass = 0; pass < 3 && !left.empty(); ++pass) {
        std::vector<CK_OBJECT_HANDLE> again;
        for (CK_OBJECT_HANDLE h : left) {
            CK_RV rv = p->C_DestroyObject(s, h);
            if (rv == CKR_OK)
                g_destroyed.insert(h);
            else if (rv == CKR_FUNCTION_FAILED && g_keys.count(h))
                again.push_back(h);
            else if (!(rv == CKR_OBJECT_HANDLE_INVALID && MayBeGoneWithItsContainer(h))) {
                fprintf(stderr, "C_DestroyObject(%lu): 0x%lx\n", static_cast<unsigned long>(h),
                        static_cast<unsigned long>(rv));
                fuzz::Fail("an object made here could not be destroyed");
            }
        }
        left = again;
    }
    Check(left.empty(), "a key made here never went");
    Check(Listed(s) == 0, "an object made here is still listed");
    Check(p->C_Finalize(nullptr) == CKR_OK, "C_Finalize failed");
    return 0;
}
