// Digests on the device through the module, checked against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "ModuleLoader.h"
#include "skfsim_ext.h"

using testsupport::Module;
using Bytes = std::vector<CK_BYTE>;

namespace {

// Computes the expected digest with OpenSSL. The checks are EXPECT because a fatal ASSERT cannot
// be used in a function that returns a value. The buffer starts at OpenSSL's largest digest size
// and is cut to the real length.
Bytes Reference(const char* name, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EXPECT_NE(md, nullptr) << name;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), 1);
    EVP_MD_free(md);
    out.resize(len);
    return out;
}

// Ties a mechanism to OpenSSL's name for the same hash and to the length in bytes that the module
// must report.
struct DigestCase {
    CK_MECHANISM_TYPE mech;
    const char* openssl;
    CK_ULONG len;
};
const DigestCase kCases[] = {{CKM_SHA_1, "SHA1", 20}, {CKM_SHA256, "SHA256", 32}, {CKM_SM3, "SM3", 32}};

class Digests : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure inside ReadyToken returns from that function alone; this wrapper stops
        // SetUp as well, before a session is opened on a token that is not ready.
        ASSERT_NO_FATAL_FAILURE(m.ReadyToken("Digests"));
        s = m.Open(false);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<CK_BYTE>(i * 7 + 3);
    }
    // Returns the code unchecked, because some tests expect the start to be refused.
    CK_RV Init(CK_MECHANISM_TYPE type)
    {
        CK_MECHANISM mech{type, nullptr, 0};
        return m->C_DigestInit(s, &mech);
    }

    Module m;
    CK_SESSION_HANDLE s = 0;
    Bytes data = Bytes(3000);
};

}  // namespace

TEST_F(Digests, SinglePartAndMultiPartMatchOpenSsl)
{
    for (const DigestCase& c : kCases) {
        SCOPED_TRACE(c.openssl);
        Bytes want = Reference(c.openssl, data);
        ASSERT_EQ(Init(c.mech), CKR_OK);
        Bytes out(64);
        CK_ULONG len = out.size();
        ASSERT_EQ(m->C_Digest(s, data.data(), data.size(), out.data(), &len), CKR_OK);
        out.resize(len);
        EXPECT_EQ(out, want);

        ASSERT_EQ(Init(c.mech), CKR_OK);
        ASSERT_EQ(m->C_DigestUpdate(s, data.data(), 1000), CKR_OK);
        // An update of zero bytes in the middle is accepted and must leave the digest as it is, so
        // 1000 + 0 + 2000 bytes give the same value as one call with 3000.
        ASSERT_EQ(m->C_DigestUpdate(s, data.data() + 1000, 0), CKR_OK);
        ASSERT_EQ(m->C_DigestUpdate(s, data.data() + 1000, 2000), CKR_OK);
        out.assign(64, 0);
        len = out.size();
        ASSERT_EQ(m->C_DigestFinal(s, out.data(), &len), CKR_OK);
        out.resize(len);
        EXPECT_EQ(out, want);
        // The successful final ended the operation, so a second one finds none.
        EXPECT_EQ(m->C_DigestFinal(s, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    }
}

TEST_F(Digests, LengthQueriesAndShortBuffersHashNothingTwice)
{
    for (const DigestCase& c : kCases) {
        SCOPED_TRACE(c.openssl);
        Bytes want = Reference(c.openssl, data);
        ASSERT_EQ(Init(c.mech), CKR_OK);
        CK_ULONG len = 0;
        ASSERT_EQ(m->C_Digest(s, data.data(), data.size(), nullptr, &len), CKR_OK);
        EXPECT_EQ(len, c.len);
        // One byte less than the digest needs. The refused call writes the full length back, and
        // out is then resized to it for the call that succeeds.
        Bytes out(c.len - 1);
        len = out.size();
        ASSERT_EQ(m->C_Digest(s, data.data(), data.size(), out.data(), &len), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, c.len);
        out.resize(len);
        ASSERT_EQ(m->C_Digest(s, data.data(), data.size(), out.data(), &len), CKR_OK);
        EXPECT_EQ(out, want);

        ASSERT_EQ(Init(c.mech), CKR_OK);
        ASSERT_EQ(m->C_DigestUpdate(s, data.data(), data.size()), CKR_OK);
        len = 0;
        ASSERT_EQ(m->C_DigestFinal(s, nullptr, &len), CKR_OK);
        EXPECT_EQ(len, c.len);
        // The data is already fed, so the query and this refused final must not finish the hash on
        // the device; otherwise the last call would have no value left to fetch.
        len = 1;
        ASSERT_EQ(m->C_DigestFinal(s, out.data(), &len), CKR_BUFFER_TOO_SMALL);
        len = out.size();
        ASSERT_EQ(m->C_DigestFinal(s, out.data(), &len), CKR_OK);
        EXPECT_EQ(out, want);
    }
}

TEST_F(Digests, MechanismsAndOperationStates)
{
    EXPECT_EQ(Init(CKM_MD5), CKR_MECHANISM_INVALID);  // the device hash has none
    EXPECT_EQ(Init(CKM_SHA384), CKR_MECHANISM_INVALID);
    Bytes out(32);
    CK_ULONG len = out.size();
    EXPECT_EQ(m->C_DigestFinal(s, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(m->C_DigestUpdate(s, data.data(), 4), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(Init(CKM_SHA256), CKR_OK);
    // The refused second start leaves the first digest running. The DigestKey call below shows it
    // by getting as far as the unknown handle instead of finding no operation.
    EXPECT_EQ(Init(CKM_SHA_1), CKR_OPERATION_ACTIVE);
    // A failure ends the digest: the session digests again at once.
    EXPECT_EQ(m->C_DigestKey(s, 0x7777), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(m->C_DigestUpdate(s, data.data(), 4), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(Init(CKM_SHA_1), CKR_OK);
    // A null pointer is refused because the length is 4.
    EXPECT_EQ(m->C_DigestUpdate(s, nullptr, 4), CKR_ARGUMENTS_BAD);
}

TEST_F(Digests, DigestKeyHashesTheObjectsValue)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    // The object holds the first 100 bytes of data as its value; it is a plain data object and not
    // a key.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, data.data(), 100}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(m->C_CreateObject(s, t, 2, &h), CKR_OK);
    ASSERT_EQ(Init(CKM_SHA256), CKR_OK);
    ASSERT_EQ(m->C_DigestUpdate(s, data.data() + 100, 50), CKR_OK);
    ASSERT_EQ(m->C_DigestKey(s, h), CKR_OK);
    Bytes out(32);
    CK_ULONG len = out.size();
    ASSERT_EQ(m->C_DigestFinal(s, out.data(), &len), CKR_OK);
    // The expected input follows the order of the calls: bytes 100 to 149 from the update, then
    // the object's bytes 0 to 99. Reversed, the digest would differ.
    Bytes fed(data.begin() + 100, data.begin() + 150);
    fed.insert(fed.end(), data.begin(), data.begin() + 100);
    EXPECT_EQ(out, Reference("SHA256", fed));
}

TEST_F(Digests, NoDeviceHandleOutlivesItsDigest)
{
    ULONG before = 0, after = 0;
    // A finished digest, one abandoned by a failure, one left running when
    // its session closes: none leaves a handle open on the device.
    ASSERT_EQ(Init(CKM_SM3), CKR_OK);
    // Counted while one digest is running. Each round below ends with a new start, so the later
    // count is again taken with one running and must be equal.
    ASSERT_EQ(SKFEX_SimOpenHandles(&before), SAR_OK);
    Bytes out(32);
    for (int i = 0; i < 200; ++i) {
        CK_ULONG len = out.size();
        ASSERT_EQ(m->C_Digest(s, data.data(), 64, out.data(), &len), CKR_OK);
        ASSERT_EQ(Init(CKM_SM3), CKR_OK);
        ASSERT_EQ(m->C_DigestKey(s, 0x7777), CKR_OBJECT_HANDLE_INVALID);
        ASSERT_EQ(Init(CKM_SM3), CKR_OK);
    }
    ASSERT_EQ(SKFEX_SimOpenHandles(&after), SAR_OK);
    EXPECT_EQ(after, before);
    CK_SESSION_HANDLE other = 0;
    // With a second session open, s is not the last one when it closes, which in PKCS#11 would
    // also log the user out.
    ASSERT_EQ(m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
    ASSERT_EQ(m->C_CloseSession(s), CKR_OK);
    ASSERT_EQ(SKFEX_SimOpenHandles(&after), SAR_OK);
    // The one handle fewer is that of the digest still running when s was closed.
    EXPECT_EQ(after, before - 1);
}
