// A module with one initialised simulated key, a read/write session and
// the user logged in, for the key generation tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ModuleLoader.h"

namespace keytest {

using testsupport::Module;
using Bytes = std::vector<uint8_t>;

inline const std::string kSo = "12345678";
inline const std::string kUser = "907153";

inline CK_UTF8CHAR_PTR P(const std::string& s)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
}

inline CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

// A module with one initialised simulated key, a read/write session and the user logged in.
class Generate : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m.Ctl("create key1"), 0);
        f = m.list();
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        std::string label = "Generate" + std::string(24, ' ');
        ASSERT_EQ(f->C_InitToken(1, P(kSo), kSo.size(), P(label)), CKR_OK);
        s = Open(true);
        ASSERT_EQ(f->C_Login(s, CKU_USER, P(kUser), kUser.size()), CKR_OK);
    }

    CK_SESSION_HANDLE Open(bool rw)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    Bytes Get(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t, CK_RV* rv = nullptr)
    {
        CK_ATTRIBUTE a{t, nullptr, 0};
        CK_RV r = f->C_GetAttributeValue(s, o, &a, 1);
        if (rv)
            *rv = r;
        if (r != CKR_OK)
            return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        f->C_GetAttributeValue(s, o, &a, 1);
        return v;
    }
    CK_ULONG Ulong(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t)
    {
        Bytes v = Get(o, t);
        CK_ULONG u = 0;
        if (v.size() == sizeof u)
            memcpy(&u, v.data(), sizeof u);
        return u;
    }
    bool Bool(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t)
    {
        Bytes v = Get(o, t);
        return v.size() == 1 && v[0] != 0;
    }
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n)
    {
        std::vector<CK_OBJECT_HANDLE> out(64);
        CK_ULONG count = 0;
        EXPECT_EQ(f->C_FindObjectsInit(h, t, n), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(h, out.data(), out.size(), &count), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
        out.resize(count);
        return out;
    }

    Module m;
    // The function list the helpers call: the module's, or another instance's.
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE s = 0;
};

}  // namespace keytest
