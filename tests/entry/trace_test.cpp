// What the module writes into its log files: record format, levels, the
// override, secrets kept out, and nothing on the host's standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <unistd.h>
#endif

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ModuleLoader.h"

using testsupport::Module;

namespace {

const char* const kOverrideEnv = "ZEMO_DOVI_P11_LEVEL_OVERRIDE";

#ifdef _WIN32
std::string SidText(PSID sid)
{
    LPSTR text = nullptr;
    std::string out;
    if (sid && ConvertSidToStringSidA(sid, &text)) {
        out = text;
        LocalFree(text);
    }
    return out;
}

std::string UserSid()
{
    HANDLE token = nullptr;
    std::string out;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return out;
    DWORD len = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    std::vector<unsigned char> buf(len);
    if (len && GetTokenInformation(token, TokenUser, buf.data(), len, &len))
        out = SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
    CloseHandle(token);
    return out;
}

#ifndef STDOUT_FILENO
#define STDOUT_FILENO 1
#endif
#endif

// A level override of this test's own, which the environment names to the
// modules loaded while the object lives: on POSIX a file in its temporary
// directory (mode: who may write it), on Windows a file mapping under a
// name of its own in this session's namespace, owned by this user.
class LevelOverride {
public:
    explicit LevelOverride(int32_t level, mode_t mode = 0600)
    {
#ifdef _WIN32
        (void)mode;
        _path = "Local\\zdtest-level-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++_count);
        // Owned by this user, as an administrator's tool would make it.
        std::string sddl = "O:" + UserSid() + "D:P(A;;GA;;;" + UserSid() + ")";
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
            ADD_FAILURE() << "no security descriptor";
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        _map = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, sizeof level, _path.c_str());
        LocalFree(sd);
        void* view = _map ? MapViewOfFile(_map, FILE_MAP_WRITE, 0, 0, sizeof level) : nullptr;
        if (!view)
            ADD_FAILURE() << "cannot make the override";
        else {
            memcpy(view, &level, sizeof level);
            UnmapViewOfFile(view);
        }
#else
        _path = _dir.path() + "/level";
        int fd = open(_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        if (fd < 0 || write(fd, &level, sizeof level) != sizeof level || fchmod(fd, mode) != 0)
            ADD_FAILURE() << "cannot write the override";
        if (fd >= 0)
            close(fd);
#endif
        if (const char* before = getenv(kOverrideEnv))
            _before = before;
        testsupport::SetEnv(kOverrideEnv, _path);
    }
    ~LevelOverride()
    {
        if (_before.empty())
            testsupport::UnsetEnv(kOverrideEnv);
        else
            testsupport::SetEnv(kOverrideEnv, _before);
#ifdef _WIN32
        if (_map)
            CloseHandle(_map);
#endif
    }
    LevelOverride(const LevelOverride&) = delete;
    LevelOverride& operator=(const LevelOverride&) = delete;

private:
#ifdef _WIN32
    HANDLE _map = nullptr;
    static inline int _count = 0;
#else
    testsupport::TempDir _dir;
#endif
    std::string _path, _before;
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string Hex(const std::string& s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    return out.substr(0, out.size() - 1);
}

// Matches text against a shape: 'D' a digit, 'X' a lower-case hex digit,
// anything else itself; the text may go on after the shape.
bool Shaped(const std::string& text, const std::string& shape)
{
    if (text.size() < shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = text[i];
        bool ok = shape[i] == 'D'   ? isdigit(static_cast<unsigned char>(c)) != 0
                  : shape[i] == 'X' ? isxdigit(static_cast<unsigned char>(c)) && !isupper(c)
                                    : c == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

// "YYYY-MM-DD hh:mm:ss,mmm LEVEL module [pid|tid] text"
bool IsRecord(const std::string& line)
{
    if (!Shaped(line, "DDDD-DD-DD DD:DD:DD,DDD "))
        return false;
    std::string level = line.substr(24, 5);
    if (level != "ERROR" && level != "WARN " && level != "INFO " && level != "DEBUG" && level != "TRACE")
        return false;
    size_t open = line.find(" [", 30), bar = line.find('|', open), close = line.find("] ", bar);
    return open != std::string::npos && bar != std::string::npos && close != std::string::npos;
}

// "[pid|tid]  0000  ..."
bool IsDumpRow(const std::string& line)
{
    size_t close = line.find("]  ");
    return !line.empty() && line[0] == '[' && close != std::string::npos &&
           Shaped(line.substr(close), "]  XXXX  ");
}

}  // namespace

TEST(Trace, RecordsOfAWholeRunHaveTheRecordFormat)
{
    std::string agent, lib;
    {
        Module m;
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        CK_INFO info;
        ASSERT_EQ(m->C_GetInfo(&info), CKR_OK);
        CK_SLOT_INFO si;
        EXPECT_EQ(m->C_GetSlotInfo(9, &si), CKR_SLOT_ID_INVALID);
        agent = m.logs("p11agent_");
        lib = m.logs("ZEMO_DOVI_P11_");
    }
    ASSERT_FALSE(agent.empty());
    ASSERT_FALSE(lib.empty());
    // Start-up lines end with "\n (file:line)", so a lone continuation line is allowed.
    for (const auto& line : Lines(agent + lib))
        EXPECT_TRUE(IsRecord(line) || IsDumpRow(line) ||
                    line.rfind(" (varnop11.cpp:", 0) == 0)
            << line;
    EXPECT_NE(lib.find("INFO  pkcs11 ["), std::string::npos);
    EXPECT_NE(lib.find("[iC_Initialize] VRTQ DOVI V1.0.2 PKCS#11 (varnop11_entry.cpp:"), std::string::npos);
    EXPECT_NE(agent.find("TRACE agent ["), std::string::npos);
    EXPECT_NE(agent.find("[C_GetInfo] in (varnop11_export.cpp:"), std::string::npos);
    EXPECT_NE(agent.find("[C_GetInfo] return (varnop11_export.cpp:"), std::string::npos);
    EXPECT_NE(agent.find("[C_GetInfo]     manufacturerID: VARNO KEYWORKS LTD.              ("),
              std::string::npos);
    EXPECT_NE(agent.find("[C_GetSlotInfo] C_GetSlotInfo[CKR_SLOT_ID_INVALID] ("), std::string::npos);
    EXPECT_NE(lib.find("[iC_GetSlotInfo] ------>CKR_SLOT_ID_INVALID. error ID is : 0x00000009 ("),
              std::string::npos);
    // The start-up goes to the agent log under its own module name.
    EXPECT_NE(agent.find("P11Agent ["), std::string::npos);
    EXPECT_NE(agent.find("[LoadFunc] P11DllName("), std::string::npos);
    EXPECT_NE(lib.find("[DllMain] DLL_PROCESS_ATTACH bFlag: TRUE ("), std::string::npos);
}

TEST(Trace, DumpOfGetInfoHasTheRowFormat)
{
    std::string agent;
    {
        Module m;
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        CK_INFO info;
        ASSERT_EQ(m->C_GetInfo(&info), CKR_OK);
        agent = m.logs("p11agent_");
    }
    std::string header = "[C_GetInfo] pInfo(" + std::to_string(sizeof(CK_INFO)) + ") (";
    EXPECT_NE(agent.find(header), std::string::npos);
    // First row: version 2.20 then "VARNO KEYWORKS", split in two groups of eight.
    EXPECT_NE(agent.find("]  0000  02 14 56 41 52 4e 4f 20  4b 45 59 57 4f 52 4b 53  ..VARNO KEYWORKS\n"),
              std::string::npos);
}

TEST(Trace, LogLevelOneKeepsOnlyFailures)
{
    std::string agent, lib;
    {
        Module m({"loglevel=1"});
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        CK_INFO info;
        ASSERT_EQ(m->C_GetInfo(&info), CKR_OK);
        CK_SLOT_INFO si;
        EXPECT_EQ(m->C_GetSlotInfo(9, &si), CKR_SLOT_ID_INVALID);
        agent = m.logs("p11agent_");
        lib = m.logs("ZEMO_DOVI_P11_");
    }
    // The start-up lines before the level is read are still written.
    EXPECT_NE(agent.find("[LoadFunc] in ("), std::string::npos);
    size_t startupEnd = agent.find("g_dllPath=");
    ASSERT_NE(startupEnd, std::string::npos);
    for (const auto& line : Lines(agent.substr(agent.find('\n', agent.find('\n', startupEnd) + 1) + 1)))
        EXPECT_NE(line.find(" ERROR "), std::string::npos) << line;
    for (const auto& line : Lines(lib))
        EXPECT_NE(line.find(" ERROR "), std::string::npos) << line;
    EXPECT_NE(agent.find("C_GetSlotInfo[CKR_SLOT_ID_INVALID]"), std::string::npos);
}

TEST(Trace, OverrideReplacesTheConfiguredLevel)
{
    {
        LevelOverride all(5);
        Module m({"loglevel=1"});
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        EXPECT_NE(m.logs("ZEMO_DOVI_P11_").find("TRACE pkcs11"), std::string::npos);
    }
    {
        LevelOverride silent(0);
        Module m;
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_INFO si;
        EXPECT_EQ(m->C_GetSlotInfo(9, &si), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(m.logs(), "");
    }
    // A negative level, or a file others may write, leaves the configured
    // level (on Windows only the first: a test cannot make an object that
    // another user owns).
#ifdef _WIN32
    for (auto [level, mode] : {std::pair<int32_t, mode_t>{-1, 0600}}) {
#else
    for (auto [level, mode] : {std::pair<int32_t, mode_t>{-1, 0600}, {5, 0666}, {5, 0620}}) {
#endif
        LevelOverride ignored(level, mode);
        Module m({"loglevel=3"});
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        std::string lib = m.logs("ZEMO_DOVI_P11_");
        EXPECT_NE(lib.find("INFO  pkcs11"), std::string::npos) << std::oct << mode;
        EXPECT_EQ(lib.find("TRACE pkcs11"), std::string::npos) << std::oct << mode;
    }
}

// Runs calls that carry a PIN, plain text, a seed and key material, and
// checks that none of them reaches a log in any form.
TEST(Trace, SecretsNeverReachTheLogs)
{
    const std::string pin = "PinMarker_7391";
    const std::string plain = "PlainTextMarker_5512";
    const std::string seed = "SeedMarker_9043";
    const std::string keyValue = "KeyValueMarker_2210";
    std::string logs;
    {
        Module m;
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        auto bytes = [](const std::string& s) {
            return reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(s.data()));
        };
        CK_BYTE label[32];
        memset(label, ' ', sizeof label);
        m->C_Login(1, CKU_USER, bytes(pin), pin.size());
        m->C_InitToken(1, bytes(pin), pin.size(), label);
        m->C_InitPIN(1, bytes(pin), pin.size());
        m->C_SetPIN(1, bytes(pin), pin.size(), bytes(pin), pin.size());
        CK_BYTE out[64];
        CK_ULONG outLen = sizeof out;
        m->C_Encrypt(1, bytes(plain), plain.size(), out, &outLen);
        m->C_EncryptUpdate(1, bytes(plain), plain.size(), out, &outLen);
        m->C_SignEncryptUpdate(1, bytes(plain), plain.size(), out, &outLen);
        m->C_DigestEncryptUpdate(1, bytes(plain), plain.size(), out, &outLen);
        m->C_SeedRandom(1, bytes(seed), seed.size());
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_ATTRIBUTE tmpl[] = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_VALUE, bytes(keyValue), keyValue.size()},
            {CKA_PRIVATE_EXPONENT, bytes(keyValue), keyValue.size()},
            {CKA_SM2_D, bytes(keyValue), keyValue.size()},
        };
        CK_OBJECT_HANDLE h;
        m->C_CreateObject(1, tmpl, 4, &h);
        logs = m.logs();
    }
    for (const std::string& secret : {pin, plain, seed, keyValue}) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
        EXPECT_EQ(logs.find(Hex(secret.substr(0, 8))), std::string::npos) << secret;
        // The dump shows printable bytes, so even a piece must not appear.
        EXPECT_EQ(logs.find(secret.substr(0, 10)), std::string::npos) << secret;
    }
    // The buffers are named with their lengths, their values stay out.
    EXPECT_NE(logs.find("[C_Encrypt] pData(20) ("), std::string::npos);
    EXPECT_NE(logs.find("[C_SeedRandom] pSeed(15) ("), std::string::npos);
    EXPECT_NE(logs.find("[C_CreateObject] pTemplate[1].type(CKA_VALUE) ("), std::string::npos);
    EXPECT_NE(logs.find("[C_CreateObject] pTemplate[3].type(CKA_SM2_D) ("), std::string::npos);
}

TEST(Trace, NullArgumentsAreShownAsNull)
{
    std::string agent;
    {
        Module m;
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(m->C_GetSlotList(CK_TRUE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(m->C_SignInit(1, nullptr, 2), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(m->C_FindObjectsInit(1, nullptr, 3), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(m->C_ModifyTokenLabel(1, nullptr), CKR_ARGUMENTS_BAD);
        agent = m.logs("p11agent_");
    }
    EXPECT_NE(agent.find("[C_GetSlotList] [in]tokenPresent(1) pSlotList(0) pulCount((null)) ("),
              std::string::npos);
    EXPECT_NE(agent.find("[C_SignInit] hSession(0x1) hKey(0x2) pMechanism.mechanism((null)) ("),
              std::string::npos);
    EXPECT_NE(agent.find("[C_FindObjectsInit] pTemplate(null) ("), std::string::npos);
    EXPECT_NE(agent.find("[C_ModifyTokenLabel] SlotID(1) label((null)) ("), std::string::npos);
    EXPECT_NE(agent.find("[C_GetSlotList] C_GetSlotList[CKR_ARGUMENTS_BAD] ("), std::string::npos);
}

// The host's standard output carries nothing of the trace unless asked for.
TEST(Trace, StandardOutputStaysCleanUnlessEchoIsOn)
{
    for (int echo : {0, 1}) {
        fflush(stdout);
        int saved = dup(STDOUT_FILENO);
        testsupport::TempDir dir;
        std::string capture = dir.path() + "/stdout";
        int fd = open(capture.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        dup2(fd, STDOUT_FILENO);
        close(fd);
        {
            Module m({"logstdout=" + std::to_string(echo)});
            m->C_Initialize(nullptr);
            CK_INFO info;
            m->C_GetInfo(&info);
        }
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        std::string out = testsupport::ReadFile(capture);
        if (echo)
            EXPECT_NE(out.find("[C_GetInfo] in ("), std::string::npos);
        else
            EXPECT_EQ(out, "");
    }
}

#ifdef _WIN32
// Whom the access list of a file or folder lets in, and whether any of its
// entries came from the folder above.
struct Access {
    std::set<std::string> allowed;
    bool inherited = false;
};
Access AccessOf(const std::string& path)
{
    Access a;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
        return a;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            continue;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        a.inherited |= (header->AceFlags & INHERITED_ACE) != 0;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE)
            a.allowed.insert(SidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
    }
    LocalFree(sd);
    return a;
}
#endif

TEST(Trace, LogFilesArePrivate)
{
    Module m;
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
#ifdef _WIN32
    // This user, Administrators and SYSTEM, nobody else, on the folder and
    // on every file in it; the folder takes nothing from its parent.
    const std::set<std::string> trusted = {UserSid(), "S-1-5-32-544", "S-1-5-18"};
    std::vector<std::string> paths = {m.logDir()};
    for (const auto& e : std::filesystem::directory_iterator(m.logDir()))
        paths.push_back(e.path().string());
    EXPECT_GT(paths.size(), 1u);
    EXPECT_FALSE(AccessOf(m.logDir()).inherited);
    for (const auto& p : paths) {
        Access a = AccessOf(p);
        EXPECT_TRUE(a.allowed.count(UserSid())) << p;
        for (const auto& sid : a.allowed)
            EXPECT_TRUE(trusted.count(sid)) << p << " lets in " << sid;
    }
#else
    struct stat st{};
    ASSERT_EQ(stat(m.logDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& e : std::filesystem::directory_iterator(m.logDir())) {
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    }
#endif
}

// At INFO the slot list reports its count and the mechanism list does not
// (it writes it at TRACE); a failing call ends with its failure line.
TEST(Trace, OutputLinesFollowTheirLevels)
{
    std::string agent;
    {
        Module m({"loglevel=3"});
        ASSERT_EQ(m.Ctl("create key1"), 0);
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        CK_ULONG n = 0;
        ASSERT_EQ(m->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        ASSERT_EQ(m->C_GetMechanismList(1, nullptr, &n), CKR_OK);
        CK_MECHANISM_TYPE list[24];
        ASSERT_EQ(m->C_GetMechanismList(1, list, &n), CKR_OK);
        CK_SESSION_INFO si;
        EXPECT_EQ(m->C_GetSessionInfo(42, &si), CKR_SESSION_HANDLE_INVALID);
        agent = m.logs("p11agent_");
    }
    EXPECT_NE(agent.find("[C_GetSlotList] [out]pulCount(1) ("), std::string::npos);
    EXPECT_EQ(agent.find("[C_GetMechanismList] [out]pulCount"), std::string::npos);
    EXPECT_NE(agent.find("[C_GetMechanismList] pMechanismList[21]: CKM_SM3(0x10005) ("), std::string::npos);
    EXPECT_EQ(agent.find(" DEBUG agent "), std::string::npos);  // no dumps at INFO
    size_t fail = agent.find("[C_GetSessionInfo] C_GetSessionInfo[CKR_SESSION_HANDLE_INVALID] (");
    ASSERT_NE(fail, std::string::npos);
    EXPECT_EQ(agent.find("[C_GetSessionInfo]        slotID:", fail), std::string::npos);
}

// Every line an entry function writes, its return and failure lines
// included, ends with a place in that function's own source file; no place
// is shared by two functions (as a common helper's own line would be).
TEST(Trace, EntryFunctionLinesNameTheirOwnSource)
{
    std::string lib;
    {
        Module m;
        ASSERT_EQ(m.Ctl("create key1"), 0);
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_INFO si;
        ASSERT_EQ(m->C_GetSlotInfo(1, &si), CKR_OK);
        EXPECT_EQ(m->C_GetSlotInfo(9, &si), CKR_SLOT_ID_INVALID);
        CK_TOKEN_INFO ti;
        EXPECT_EQ(m->C_GetTokenInfo(9, &ti), CKR_SLOT_ID_INVALID);
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        CK_SESSION_INFO info;
        ASSERT_EQ(m->C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(m->C_GetSessionInfo(h + 4, &info), CKR_SESSION_HANDLE_INVALID);
        CK_BYTE pin[] = {'0', '0', '0', '0', '0', '0'};
        EXPECT_NE(m->C_Login(h, CKU_USER, pin, sizeof pin), CKR_OK);  // a failing operation
        EXPECT_EQ(m->C_CreateObject(h, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(m->C_CopyObject(h, 0, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
        CK_BYTE data[4] = {};
        CK_ULONG len = sizeof data;
        EXPECT_NE(m->C_Sign(h, data, sizeof data, data, &len), CKR_OK);
        EXPECT_NE(m->C_Digest(h, data, sizeof data, data, &len), CKR_OK);
        ASSERT_EQ(m->C_CloseSession(h), CKR_OK);
        lib = m.logs("ZEMO_DOVI_P11_");
    }
    std::map<std::string, std::string> owner;  // "file:line" -> function
    std::set<std::string> seen;
    for (const auto& line : Lines(lib)) {
        size_t start = line.find("] [iC_");
        size_t open = line.rfind(" (");
        if (start == std::string::npos || open == std::string::npos || line.back() != ')')
            continue;
        std::string fn = line.substr(start + 3, line.find(']', start + 3) - start - 3);
        std::string place = line.substr(open + 2, line.size() - open - 3);
        std::string file = place.substr(0, place.find(':'));
        EXPECT_TRUE(file == "varnop11_entry.cpp" || file == "varnop11_session.cpp") << line;
        auto [it, fresh] = owner.emplace(place, fn);
        EXPECT_EQ(it->second, fn) << place << " is written by " << it->second << " and " << fn;
        seen.insert(line.substr(start + 2, line.find(" (", start) - start - 2));
    }
    // The lines of the shared lock and lookups, and the failure lines, were there.
    for (const char* want :
         {"[iC_GetSlotInfo] return", "[iC_GetSlotInfo] ------>CKR_SLOT_ID_INVALID. error ID is : 0x00000009",
          "[iC_GetTokenInfo] ------>CKR_SLOT_ID_INVALID. error ID is : 0x00000009",
          "[iC_GetSessionInfo] return", "[iC_GetSessionInfo] ------>CKR_SESSION_HANDLE_INVALID",
          "[iC_CreateObject] ------>CKR_ARGUMENTS_BAD", "[iC_CopyObject] ------>CKR_ARGUMENTS_BAD",
          "[iC_CloseSession] return"})
        EXPECT_TRUE(seen.count(want)) << want;
    for (const char* prefix : {"[iC_Login] Login[", "[iC_Sign] Sign[", "[iC_Digest] Digest["}) {
        bool found = false;
        for (const auto& s : seen)
            found = found || s.rfind(prefix, 0) == 0;
        EXPECT_TRUE(found) << prefix;
    }
}
