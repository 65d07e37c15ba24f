// Objects through the module's function list, on a simulated key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModuleLoader.h"

using testsupport::Module;

namespace {

const std::string kSo = "12345678";
const std::string kUser = "907153";

CK_UTF8CHAR_PTR P(const std::string& s)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
}

CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
CK_ULONG kData = CKO_DATA;

class ModuleObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m.Ctl("create key1"), 0);
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        std::string label = "Objects" + std::string(25, ' ');
        ASSERT_EQ(m->C_InitToken(1, P(kSo), kSo.size(), P(label)), CKR_OK);
    }
    CK_SESSION_HANDLE Open(bool rw)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(m->C_OpenSession(1, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_RV CreateData(CK_SESSION_HANDLE s, const std::string& label, const std::string& value, CK_BBOOL* token,
                     CK_OBJECT_HANDLE& h, CK_BBOOL* priv = &kFalse)
    {
        std::string app = "app";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &kData, sizeof kData},
                            {CKA_TOKEN, token, 1},
                            {CKA_PRIVATE, priv, 1},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_APPLICATION, app.data(), app.size()},
                            {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
        return m->C_CreateObject(s, t, 6, &h);
    }
    std::string Text(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (m->C_GetAttributeValue(s, h, &a, 1) != CKR_OK)
            return "<none>";
        std::string out(a.ulValueLen, '\0');
        a.pValue = out.data();
        EXPECT_EQ(m->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
        return out;
    }
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, const std::string& label)
    {
        CK_ATTRIBUTE t{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
        EXPECT_EQ(m->C_FindObjectsInit(s, &t, 1), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> out(16);
        CK_ULONG n = 0;
        EXPECT_EQ(m->C_FindObjects(s, out.data(), out.size(), &n), CKR_OK);
        EXPECT_EQ(m->C_FindObjectsFinal(s), CKR_OK);
        out.resize(n);
        return out;
    }

    Module m;
};

}  // namespace

TEST_F(ModuleObjects, SessionDataObjectsLiveWithTheirSession)
{
    CK_SESSION_HANDLE a = Open(false), b = Open(false);
    CK_OBJECT_HANDLE h = 0, hb = 0;
    ASSERT_EQ(CreateData(a, "note", std::string(300, 'v'), &kFalse, h), CKR_OK);
    ASSERT_EQ(CreateData(b, "other", "b", &kFalse, hb), CKR_OK);
    EXPECT_EQ(Text(b, h, CKA_VALUE), std::string(300, 'v'));  // seen by every session of the slot
    CK_ULONG size = 0;
    EXPECT_EQ(m->C_GetObjectSize(a, h, &size), CKR_OK);
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(Find(a, "note"), std::vector<CK_OBJECT_HANDLE>{h});

    std::string renamed = "renamed";
    CK_ATTRIBUTE rename{CKA_LABEL, renamed.data(), renamed.size()};
    EXPECT_EQ(m->C_SetAttributeValue(a, h, &rename, 1), CKR_OK);
    EXPECT_EQ(Text(a, h, CKA_LABEL), "renamed");
    CK_ULONG cert = CKO_CERTIFICATE;
    CK_ATTRIBUTE cls{CKA_CLASS, &cert, sizeof cert};
    EXPECT_EQ(m->C_SetAttributeValue(a, h, &cls, 1), CKR_ATTRIBUTE_READ_ONLY);

    CK_OBJECT_HANDLE copy = 0;
    EXPECT_EQ(m->C_CopyObject(a, h, &rename, 0, &copy), CKR_OK);
    EXPECT_EQ(Text(a, copy, CKA_VALUE), std::string(300, 'v'));
    EXPECT_EQ(m->C_DestroyObject(a, copy), CKR_OK);
    EXPECT_EQ(m->C_GetObjectSize(a, copy, &size), CKR_OBJECT_HANDLE_INVALID);

    ASSERT_EQ(m->C_CloseSession(a), CKR_OK);
    EXPECT_EQ(m->C_GetObjectSize(b, h, &size), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(Text(b, hb, CKA_LABEL), "other");
}

TEST_F(ModuleObjects, TokenObjectsNeedAReadWriteSessionAndPrivateOnesTheUser)
{
    CK_SESSION_HANDLE ro = Open(false), rw = Open(true);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(CreateData(ro, "t", "v", &kTrue, h), CKR_SESSION_READ_ONLY);
    CK_BBOOL two = 2;
    EXPECT_EQ(CreateData(rw, "p", "v", &kFalse, h, &two), CKR_USER_NOT_LOGGED_IN);
    CK_BBOOL wide[2] = {1, 0};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &kData, sizeof kData}, {CKA_TOKEN, wide, 2}};
    EXPECT_EQ(m->C_CreateObject(rw, t, 2, &h), CKR_ATTRIBUTE_VALUE_INVALID);
    CK_ULONG hw = CKO_HW_FEATURE;
    CK_ATTRIBUTE feature{CKA_CLASS, &hw, sizeof hw};
    EXPECT_EQ(m->C_CreateObject(rw, &feature, 1, &h), CKR_ATTRIBUTE_VALUE_INVALID);
    ASSERT_EQ(m->C_Login(rw, CKU_USER, P(kUser), kUser.size()), CKR_OK);
    EXPECT_EQ(CreateData(ro, "p", "v", &kFalse, h, &kTrue), CKR_OK);
}
