// The 32-bit Windows DLL as a Windows application sees it: loaded with
// LoadLibraryA, its function list and the structure layouts of the Windows
// ABI (packed to 1 byte, 32-bit CK_ULONG), its logs and its config.ini.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Env.h"
#include "ModuleLoader.h"
#include "TempDir.h"
#include "cryptoki.h"

namespace {

using testsupport::Module;

// The layouts every Windows PKCS#11 application is compiled with.
constexpr std::size_t kInfoSize = 72, kSlotInfoSize = 104, kTokenInfoSize = 160, kAttributeSize = 12,
                      kMechanismInfoSize = 12, kFunctionListSize = 2 + CK_FUNCTION_COUNT * 4;
static_assert(sizeof(CK_ULONG) == 4 && sizeof(void*) == 4, "a 32-bit build");
static_assert(sizeof(CK_INFO) == kInfoSize);
static_assert(sizeof(CK_SLOT_INFO) == kSlotInfoSize);
static_assert(sizeof(CK_TOKEN_INFO) == kTokenInfoSize);
static_assert(sizeof(CK_ATTRIBUTE) == kAttributeSize);
static_assert(sizeof(CK_MECHANISM_INFO) == kMechanismInfoSize);
static_assert(sizeof(CK_FUNCTION_LIST) == kFunctionListSize);
static_assert(CK_FUNCTION_COUNT == 69);
static_assert(offsetof(CK_FUNCTION_LIST, C_ModifyTokenLabel) == 2 + 68 * 4);

// A DLL loaded with LoadLibraryA and freed with the object.
class Library {
public:
    explicit Library(const std::string& path) : _h(LoadLibraryA(path.c_str())) {}
    ~Library()
    {
        if (_h)
            FreeLibrary(_h);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    HMODULE get() const { return _h; }
    void* proc(const char* name) const { return reinterpret_cast<void*>(GetProcAddress(_h, name)); }
    CK_FUNCTION_LIST* list() const
    {
        auto get = reinterpret_cast<CK_C_GetFunctionList>(proc("C_GetFunctionList"));
        CK_FUNCTION_LIST* l = nullptr;
        return get && get(&l) == CKR_OK ? l : nullptr;
    }

private:
    HMODULE _h;
};

// How many bytes of a structure of `room` bytes a call writes: the buffer is
// filled twice with different patterns and the last byte that the call
// changed both times counts.
template <typename Call>
std::size_t BytesWritten(std::size_t room, Call call)
{
    std::size_t last = 0;
    for (unsigned char fill : {0x00, 0xFF}) {
        std::vector<unsigned char> buf(room + 32, fill);
        EXPECT_EQ(call(buf.data()), CKR_OK);
        for (std::size_t i = buf.size(); i-- > 0;)
            if (buf[i] != fill) {
                last = std::max(last, i + 1);
                break;
            }
    }
    return last;
}

TEST(WindowsDll, LoadsWithLoadLibraryAAndListsThe69FunctionsOfVersion220)
{
    Library dll(ZD_MODULE_PATH);
    ASSERT_NE(dll.get(), nullptr) << "LoadLibraryA error " << GetLastError();
    CK_FUNCTION_LIST* list = dll.list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 20);
    // Entry i of the list is the exported C_* function of that place; the
    // 69th, C_ModifyTokenLabel, ends the list.
    const char* const names[] = {
#define NAME(name, args) #name,
        CK_PKCS11_FUNCTIONS(NAME)
#undef NAME
    };
    ASSERT_EQ(sizeof names / sizeof names[0], 69u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(list);
    for (std::size_t i = 0; i < 69; ++i) {
        void* entry = nullptr;
        std::memcpy(&entry, bytes + 2 + 4 * i, 4);
        EXPECT_EQ(entry, dll.proc(names[i])) << names[i];
        EXPECT_NE(entry, nullptr) << names[i];
    }
    EXPECT_STREQ(names[68], "C_ModifyTokenLabel");
    EXPECT_EQ(reinterpret_cast<void*>(list->C_ModifyTokenLabel), dll.proc("C_ModifyTokenLabel"));
}

TEST(WindowsDll, CkInfoIsWrittenWithThePackedLayout)
{
    Module m;
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(BytesWritten(kInfoSize, [&](unsigned char* p) { return m->C_GetInfo(reinterpret_cast<CK_INFO*>(p)); }),
              kInfoSize);
    CK_INFO info;
    ASSERT_EQ(m->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
}

#ifdef ZD_SKFSIM_CTL
// On a simulated key: the layouts the DLL writes, then a login, an SM2 key
// pair, a signature and its verification.
TEST(WindowsDll, SimulatedKeyLayoutsAndAnSm2Signature)
{
    Module m;
    ASSERT_NO_FATAL_FAILURE(m.ReadyToken("win32"));
    EXPECT_EQ(BytesWritten(kSlotInfoSize,
                           [&](unsigned char* p) { return m->C_GetSlotInfo(1, reinterpret_cast<CK_SLOT_INFO*>(p)); }),
              kSlotInfoSize);
    EXPECT_EQ(BytesWritten(kTokenInfoSize,
                           [&](unsigned char* p) { return m->C_GetTokenInfo(1, reinterpret_cast<CK_TOKEN_INFO*>(p)); }),
              kTokenInfoSize);
    EXPECT_EQ(BytesWritten(kMechanismInfoSize,
                           [&](unsigned char* p) {
                               return m->C_GetMechanismInfo(1, CKM_RSA_PKCS, reinterpret_cast<CK_MECHANISM_INFO*>(p));
                           }),
              kMechanismInfoSize);

    CK_SESSION_HANDLE s = m.Open(true);
    std::string pin = "907153";
    ASSERT_EQ(m->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_OK);
    CK_MECHANISM gen{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    unsigned char id[] = {0x31};
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1}, {CKA_VERIFY, &yes, 1}, {CKA_ID, id, 1}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_ID, id, 1}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(m->C_GenerateKeyPair(s, &gen, pubT, 3, privT, 4, &pub, &priv), CKR_OK);

    // Two attributes read at once: the DLL steps through the array by 12.
    CK_KEY_TYPE type = 0;
    CK_BBOOL sign = CK_FALSE;
    CK_ATTRIBUTE read[] = {{CKA_KEY_TYPE, &type, sizeof type}, {CKA_SIGN, &sign, 1}};
    ASSERT_EQ(m->C_GetAttributeValue(s, priv, read, 2), CKR_OK);
    EXPECT_EQ(type, CKK_SM2);
    EXPECT_EQ(read[1].ulValueLen, 1u);
    EXPECT_EQ(sign, CK_TRUE);

    unsigned char digest[32];
    for (int i = 0; i < 32; ++i)
        digest[i] = static_cast<unsigned char>(i * 7 + 1);
    CK_MECHANISM mech{CKM_SM2_SIGN_VERIFY, nullptr, 0};
    unsigned char sig[64];
    CK_ULONG sigLen = sizeof sig;
    ASSERT_EQ(m->C_SignInit(s, &mech, priv), CKR_OK);
    ASSERT_EQ(m->C_Sign(s, digest, 32, sig, &sigLen), CKR_OK);
    ASSERT_EQ(sigLen, 64u);
    ASSERT_EQ(m->C_VerifyInit(s, &mech, pub), CKR_OK);
    EXPECT_EQ(m->C_Verify(s, digest, 32, sig, sigLen), CKR_OK);
    sig[5] ^= 1;
    ASSERT_EQ(m->C_VerifyInit(s, &mech, pub), CKR_OK);
    // The software verifier's mismatch code, as on Linux.
    EXPECT_EQ(m->C_Verify(s, digest, 32, sig, sigLen), 0x800003EDul);
    EXPECT_EQ(m->C_CloseSession(s), CKR_OK);
}
#endif

// The date of the clock in UTC+8, as the log names its files.
// Today's date in UTC+8 (records) or, with hours 0, in UTC (hex dumps,
// which are dated without the records' offset and so name their daily
// file by the UTC date).
std::string DateUtc8(int hours = 8)
{
    std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::hours(hours));
    std::tm tm{};
    gmtime_s(&tm, &t);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// A copy of the DLL in a folder of its own, with config.ini beside it.
class BesideConfig : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        // Only the file beside the DLL configures it.
        testsupport::UnsetEnv("ZEMO_DOVI_P11_CONF");
        std::filesystem::create_directories(_dir.path() + "/mod");
        std::filesystem::copy_file(ZD_MODULE_PATH, dllPath());
        std::ofstream(_dir.path() + "/mod/config.ini")
            << "[exe_config]\nloglevel=" << GetParam() << "\nlogdir=" << logDir() << "\nimagedir=" << _dir.path()
            << "\\images\n";
    }
    std::string dllPath() const { return _dir.path() + "\\mod\\ZEMO_DOVI_P11.dll"; }
    std::string logDir() const { return _dir.path() + "\\logs"; }

    // The log files and their contents, by name.
    std::vector<std::pair<std::string, std::string>> Logs() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(logDir(), ec))
            out.emplace_back(e.path().filename().string(), testsupport::ReadFile(e.path().string()));
        return out;
    }

private:
    testsupport::TempDir _dir;
};

// A few calls, one of them failing, through a freshly loaded copy.
void Exercise(const std::string& dllPath)
{
    Library dll(dllPath);
    ASSERT_NE(dll.get(), nullptr) << "LoadLibraryA error " << GetLastError();
    CK_FUNCTION_LIST* list = dll.list();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    EXPECT_EQ(list->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(list->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
}

TEST_P(BesideConfig, LogsInTheLogDirWithDailyNamesAtTheConfiguredLevel)
{
    const int level = GetParam();
    const std::string before = DateUtc8(), utcBefore = DateUtc8(0);
    ASSERT_NO_FATAL_FAILURE(Exercise(dllPath()));
    const std::string after = DateUtc8(), utcAfter = DateUtc8(0);

    const std::regex name(R"((ZEMO_DOVI_P11|p11agent)_(\d{4}-\d{2}-\d{2})\.log)");
    const std::regex record(R"((\d{4}-\d{2}-\d{2}) \d{2}:\d{2}:\d{2},\d{3} (ERROR|WARN |INFO |DEBUG|TRACE) )"
                            R"(([A-Za-z0-9]+) \[\d+\|\d+\] .*)");
    std::set<std::string> kinds;
    int records = 0;
    for (const auto& [file, text] : Logs()) {
        std::smatch nm;
        ASSERT_TRUE(std::regex_match(file, nm, name)) << "unexpected file " << file;
        EXPECT_TRUE(nm[2] == before || nm[2] == after || nm[2] == utcBefore || nm[2] == utcAfter)
            << file << ": not today's date in UTC+8 (records) or UTC (dumps)";
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])))
                continue;  // the rest of a record of several lines, a hex dump
            std::smatch rm;
            if (!std::regex_match(line, rm, record)) {
                ADD_FAILURE() << file << ": not a record: " << line;
                continue;
            }
            if (rm[1] != nm[2].str())
                continue;  // a hex dump's header carries the UTC date
            if (rm[3] == "P11Agent")
                continue;  // the start-up records, written before config.ini is read
            const std::string lv = rm[2];
            const int n = lv == "ERROR" ? 1 : lv == "WARN " ? 2 : lv == "INFO " ? 3 : lv == "DEBUG" ? 4 : 5;
            EXPECT_LE(n, level) << file << ": above loglevel " << level << ": " << line;
            ++records;
        }
        if (!text.empty())
            kinds.insert(nm[1]);
    }
    if (level == 0) {
        EXPECT_EQ(records, 0);
    } else {
        EXPECT_GT(records, 0);
    }
    if (level == 5) {
        EXPECT_EQ(kinds.count("ZEMO_DOVI_P11"), 1u) << "no library log";
        EXPECT_EQ(kinds.count("p11agent"), 1u) << "no call trace";
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, BesideConfig, ::testing::Values(0, 2, 5),
                         [](const auto& info) { return "Level" + std::to_string(info.param); });

}  // namespace
