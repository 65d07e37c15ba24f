// The storage root on Windows: what a POSIX mode check is there, through
// the folder's owner and access list. Own file: <windows.h> and skf.h
// cannot meet in one translation unit.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "store.h"

namespace {

std::string UserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return "";
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size ? size : 1);
    std::string out;
    LPSTR text = nullptr;
    if (GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
        out = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return out;
}

// A folder given the access list of sddl after it was made (Wine keeps
// an access list only when it is set, as mode bits).
bool MakeWith(const std::string& dir, const std::string& sddl)
{
    if (!CreateDirectoryA(dir.c_str(), nullptr))
        return false;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    bool ok = GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
              SetNamedSecurityInfoA(const_cast<char*>(dir.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, dacl, nullptr) == ERROR_SUCCESS;
    LocalFree(sd);
    return ok;
}

}  // namespace

TEST(StorageRootWin32, OnlyTheUserAdministratorsAndSystemMayChangeIt)
{
    testsupport::TempDir tmp;
    const std::string user = UserSid();
    ASSERT_FALSE(user.empty());
    // Not there yet: it will be made private.
    const std::string made = tmp.path() + "\\made";
    EXPECT_EQ(skfsim::RootProblem(made), "");
    ASSERT_TRUE(skfsim::MakeDir(made));
    EXPECT_EQ(skfsim::RootProblem(made), "");

    struct Case {
        const char* name;
        std::string sddl;
        bool refused;
    };
    const Case cases[] = {
        {"private", "D:P(A;OICI;FA;;;" + user + ")(A;OICI;FA;;;SY)", false},
        {"others may read", "D:P(A;OICI;FA;;;" + user + ")(A;OICI;0x1200a9;;;WD)", false},
        {"everyone may add files", "D:P(A;OICI;FA;;;" + user + ")(A;OICI;0x1301ff;;;WD)", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = tmp.path() + "\\root" + std::to_string(n++);
        ASSERT_TRUE(MakeWith(dir, c.sddl));
        EXPECT_EQ(!skfsim::RootProblem(dir).empty(), c.refused) << skfsim::RootProblem(dir);
    }
}
