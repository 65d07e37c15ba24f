// C_GenerateKey on a simulated key, through the module.
#include "GenerateFixture.h"

using namespace keytest;

// Generates secret keys through the module's function list and checks the resulting objects by
// reading their attributes back. The fixture supplies a logged-in read/write session, which the
// tests use, close or log out as the case needs. Covered are key lengths and types, where a key
// lives and when it ends, the session states that forbid generation, and a template that
// contradicts the mechanism.
TEST_F(Generate, SecretKeysOfEveryTypeWithTheirLengths)
{
    struct Case {
        CK_MECHANISM_TYPE mech;
        // With 0 the template is passed with a count of 0, so the expected length is the
        // mechanism's own: 16 bytes for AES, while a given 32 yields 32.
        CK_ULONG valueLen;  // 0: none in the template
        CK_KEY_TYPE keyType;
        CK_ULONG expected;
    } cases[] = {{CKM_DES_KEY_GEN, 0, CKK_DES, 8},     {CKM_DES2_KEY_GEN, 0, CKK_DES2, 16},
                 {CKM_DES3_KEY_GEN, 24, CKK_DES3, 24}, {CKM_AES_KEY_GEN, 0, CKK_AES, 16},
                 {CKM_AES_KEY_GEN, 32, CKK_AES, 32},   {CKM_SSF33_KEY_GEN, 0, CKK_SSF33, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mech);
        CK_MECHANISM mech{c.mech, nullptr, 0};
        // A copy, because the attribute needs a pointer to non-const data.
        CK_ULONG len = c.valueLen;
        CK_ATTRIBUTE t[] = {{CKA_VALUE_LEN, &len, sizeof len}};
        CK_OBJECT_HANDLE k = 0;
        ASSERT_EQ(m->C_GenerateKey(s, &mech, t, c.valueLen ? 1 : 0, &k), CKR_OK);
        EXPECT_EQ(Ulong(k, CKA_CLASS), CKO_SECRET_KEY);
        EXPECT_EQ(Ulong(k, CKA_KEY_TYPE), c.keyType);
        EXPECT_EQ(Ulong(k, CKA_VALUE_LEN), c.expected);
        EXPECT_EQ(Get(k, CKA_VALUE).size(), c.expected);
        EXPECT_EQ(Ulong(k, CKA_KEY_GEN_MECHANISM), c.mech);
    }
    CK_MECHANISM rc4{CKM_RC4_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE k = 0;
    // Without a matching entry in the cases above, RC4 shows that an unsupported generator is
    // refused by its mechanism.
    EXPECT_EQ(m->C_GenerateKey(s, &rc4, nullptr, 0, &k), CKR_MECHANISM_INVALID);
}

TEST_F(Generate, SecretKeyAskedForTheTokenLivesInItsSession)
{
    CK_MECHANISM mech{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_SENSITIVE, &kTrue, 1}};
    CK_OBJECT_HANDLE k = 0;
    ASSERT_EQ(m->C_GenerateKey(s, &mech, t, 2, &k), CKR_OK);
    // The request for a token key succeeds, but the object reports itself as a session object.
    EXPECT_FALSE(Bool(k, CKA_TOKEN));
    CK_RV rv = CKR_OK;
    // Get returns empty bytes on any error, so the code is fetched to tell a sensitive value from
    // other failures.
    Get(k, CKA_VALUE, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_NE(m.logs().find("secret keys stay in the session"), std::string::npos);
    // Gone with its session, while another session stays.
    CK_SESSION_HANDLE other = Open(true);
    // From here s is closed, and the helpers that read through s can no longer be used; the search
    // goes through the other session.
    ASSERT_EQ(m->C_CloseSession(s), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}};
    EXPECT_TRUE(Find(other, find, 1).empty());
}

TEST_F(Generate, SessionStateRules)
{
    CK_MECHANISM mech{CKM_DES3_KEY_GEN, nullptr, 0};
    CK_ATTRIBUTE token[] = {{CKA_TOKEN, &kTrue, 1}};
    CK_OBJECT_HANDLE k = 0;
    CK_SESSION_HANDLE ro = Open(false);
    // Just the token request needs a read/write session; the same mechanism without it passes on
    // the next line.
    EXPECT_EQ(m->C_GenerateKey(ro, &mech, token, 1, &k), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(m->C_GenerateKey(ro, &mech, nullptr, 0, &k), CKR_OK);  // a session key
    // The login belongs to the token and not to one session, so the read-only cases that need it
    // come before this line.
    ASSERT_EQ(m->C_Logout(s), CKR_OK);
    EXPECT_EQ(m->C_GenerateKey(s, &mech, nullptr, 0, &k), CKR_USER_NOT_LOGGED_IN);
    CK_MECHANISM pairMech{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    EXPECT_EQ(m->C_GenerateKeyPair(s, &pairMech, nullptr, 0, nullptr, 0, &pub, &pri), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Generate, TemplateNamingAnotherKeyTypeIsRefused)
{
    CK_MECHANISM mech{CKM_AES_KEY_GEN, nullptr, 0};
    CK_KEY_TYPE des = CKK_DES;
    CK_ATTRIBUTE t[] = {{CKA_KEY_TYPE, &des, sizeof des}};
    CK_OBJECT_HANDLE k = 0;
    // The mechanism already fixes the key type as AES, so a template that says DES contradicts it.
    EXPECT_EQ(m->C_GenerateKey(s, &mech, t, 1, &k), CKR_TEMPLATE_INCONSISTENT);
}
