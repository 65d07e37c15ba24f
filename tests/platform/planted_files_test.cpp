// Files that others can plant where the module looks: a FIFO in place of
// the level override, a log file or the configuration; an SKF library, or
// a folder above it, that others may write; a local image in a folder
// others may write. The module refuses each before it reads or runs
// anything of it, says so in its log, and never waits. Every case runs in a
// child process that must answer in time: a module that hangs fails its
// case instead of stopping the suite.
#ifndef _WIN32
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Env.h"
#include "ModuleLoader.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// A folder of the test's own: configuration, logs, simulated keys.
struct Scene {
    testsupport::TempDir dir;
    std::string Path(const std::string& rel) const { return dir.path() + "/" + rel; }
    // "@" stands for the scene's folder.
    std::string Expand(std::string s) const
    {
        for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at + dir.path().size()))
            s.replace(at, 1, dir.path());
        return s;
    }
    void WriteConfig(const std::vector<std::string>& lines) const
    {
        std::ofstream cfg(Path("config.ini"));
        cfg << "[exe_config]\nlogdir=" << Path("logs") << "\nimagedir=" << Path("images") << "\n";
        for (const auto& l : lines)
            cfg << Expand(l) << "\n";
    }
    // The environment of a child that loads the module on this scene.
    void Enter() const
    {
        testsupport::SetEnv("ZEMO_DOVI_P11_CONF", Path("config.ini"));
        testsupport::SetEnv("SKFSIM_ROOT", Path("skfsim"));
        testsupport::SetEnv("XDG_STATE_HOME", Path("state"));
        testsupport::SetEnv("XDG_DATA_HOME", Path("data"));
        testsupport::SetEnv("ZD_TEST_MARKER", Path("marker"));
    }
    bool Marked() const { return fs::exists(Path("marker")); }
    // Every regular log file below the folder (never a FIFO planted there).
    std::string Logs() const
    {
        std::string all;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir.path(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file() && it->path().extension() == ".log")
                all += testsupport::ReadFile(it->path().string());
        return all;
    }
};

// The answer body gives in a child process; a child that does not answer
// within half a minute is killed and the answer says so.
std::string InChild(const std::function<std::string()>& body)
{
    testsupport::ChildProcess child([&](testsupport::ChildLink& link) {
        link.Send(body());
        return 0;
    });
    if (!child.Started())
        return "no child";
    auto answer = child.Receive(std::chrono::seconds(30));
    int status = child.Wait(std::chrono::seconds(10));
    if (!answer)
        return "no answer: the module hung or died (status " + std::to_string(status) + ")";
    return *answer;
}

// In the child: loads the module at path, initialises it, and tells what it
// found; more(f) may add to the answer before the module is finalised.
std::string RunModule(const std::string& path,
                      const std::function<std::string(CK_FUNCTION_LIST*)>& more = nullptr)
{
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return std::string("dlopen: ") + dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (!get || get(&f) != CKR_OK)
        return "no function list";
    CK_RV init = f->C_Initialize(nullptr);
    CK_ULONG n = 99;
    CK_RV list = f->C_GetSlotList(CK_TRUE, nullptr, &n);
    std::string answer = "initialize " + std::to_string(init) + ", slot list " + std::to_string(list) +
                         ", token slots " + std::to_string(n);
    if (more)
        answer += more(f);
    f->C_Finalize(nullptr);
    dlclose(lib);
    return answer;
}

// "YYYY-MM-DD" of a moment, in UTC.
std::string Day(time_t t)
{
    tm parts{};
    gmtime_r(&t, &parts);
    char text[16];
    strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// The days a log file written now may carry (records are dated UTC+8,
// dumps UTC), and the next ones, should the date change meanwhile.
std::set<std::string> LogDays()
{
    const time_t now = time(nullptr);
    return {Day(now), Day(now + 8 * 3600), Day(now + 86400), Day(now + 8 * 3600 + 86400)};
}

// Whether one line of the logs starts with start and goes on with rest.
bool HasLine(const std::string& logs, const std::string& start, const std::string& rest)
{
    for (size_t at = logs.find(start); at != std::string::npos; at = logs.find(start, at + 1)) {
        size_t end = logs.find('\n', at);
        if (logs.substr(at, end - at).find(rest) != std::string::npos)
            return true;
    }
    return false;
}

struct FifoCase {
    const char* what;
    const char* fifo;       // where the FIFO is planted ("@" the scene), "<day>" for each log day
    const char* setting;    // what names it: an environment variable, or nullptr
    bool reader;            // the test holds the FIFO open for reading
    const char* logStart;   // the refusal logged: the line's start ...
    const char* logRest;    // ... and the rest of it
};

TEST(PlantedFiles, AFifoIsRefusedAndNothingWaits)
{
    const FifoCase cases[] = {
        {"FIFO as the level override", "@/level", "ZEMO_DOVI_P11_LEVEL_OVERRIDE", false,
         "[LogLevel] level override @/level refused: ", "not a regular file; the configured level holds ("},
        {"FIFO as the level override, with a writer", "@/level", "ZEMO_DOVI_P11_LEVEL_OVERRIDE", true,
         "[LogLevel] level override @/level refused: ", "not a regular file; the configured level holds ("},
        {"FIFO as the library's log", "@/logs/ZEMO_DOVI_P11_<day>.log", nullptr, false,
         "[WriteLog] log file @/logs/ZEMO_DOVI_P11_", " refused: not a regular file; its records are dropped ("},
        {"FIFO as the library's log, with a reader", "@/logs/ZEMO_DOVI_P11_<day>.log", nullptr, true,
         "[WriteLog] log file @/logs/ZEMO_DOVI_P11_", " refused: not a regular file; its records are dropped ("},
        {"FIFO as the call trace", "@/logs/p11agent_<day>.log", nullptr, false,
         "[WriteLog] log file @/logs/p11agent_", " refused: not a regular file; its records are dropped ("},
        {"FIFO as the configuration", "@/fifo.ini", "ZEMO_DOVI_P11_CONF", true,
         "[DllMain] configuration @/fifo.ini ", "cannot be read; the built-in defaults are used ("},
    };
    for (const FifoCase& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        s.WriteConfig({});
        ASSERT_EQ(testsupport::RunSkfsimCtl(s.Path("skfsim"), "create key1"), 0);
        fs::create_directory(s.Path("logs"));
        fs::permissions(s.Path("logs"), fs::perms::owner_all);
        std::vector<std::string> fifos;
        std::string pattern = s.Expand(c.fifo);
        size_t day = pattern.find("<day>");
        if (day == std::string::npos)
            fifos.push_back(pattern);
        for (const std::string& d : LogDays())
            if (day != std::string::npos)
                fifos.push_back(std::string(pattern).replace(day, 5, d));
        std::vector<int> held;
        for (const std::string& f : fifos) {
            ASSERT_EQ(mkfifo(f.c_str(), 0600), 0) << f;
            // A reader (or writer) at the other end lets a non-blocking open succeed.
            if (c.reader)
                held.push_back(open(f.c_str(), O_RDWR | O_NONBLOCK));
        }
        std::string answer = InChild([&] {
            s.Enter();
            if (c.setting)
                testsupport::SetEnv(c.setting, fifos[0]);
            return RunModule(ZD_MODULE_PATH);
        });
        // The configuration in the FIFO is not read: its logs go to the default folder.
        EXPECT_EQ(answer, "initialize 0, slot list 0, token slots 1");
        std::string logs = s.Logs();
        EXPECT_TRUE(HasLine(logs, s.Expand(c.logStart), c.logRest)) << logs.substr(0, 3000);
        for (int fd : held) {
            char byte;
            EXPECT_LT(read(fd, &byte, 1), 1) << "something was written into the FIFO";
            close(fd);
        }
    }
}

struct LibraryCase {
    const char* what;
    const char* folder;     // the library's folder below the scene's
    mode_t folderMode, fileMode;
    const char* setting;    // skflib ("@" the scene), or nullptr: a copy of the module beside it loads it
    const char* link;       // a link below the scene naming the library, or nullptr
    const char* cwd;        // the child's working directory below the scene, or nullptr
    bool simulator;         // the simulated key's library instead of the marking one
    bool loaded;
    const char* logged;     // a line of the logs, "@" the scene, or nullptr
};

// Each library writes a mark when it is loaded: a refused one never does,
// and gives no slots.
TEST(PlantedFiles, OnlyALibraryNobodyElseCanHavePutThereIsLoaded)
{
    const char* refusedLine = "[CESafeDev::InitDevEnv] ---->SKF library ";
    const LibraryCase cases[] = {
        {"0666 library in a 0777 folder", "open", 0777, 0666, "@/open/lib.so", nullptr, nullptr, false, false,
         "@/open/lib.so refused: @/open may be written by group or others; no slots ("},
        {"0644 library in a 0777 folder", "open", 0777, 0644, "@/open/lib.so", nullptr, nullptr, false, false,
         "@/open/lib.so refused: @/open may be written by group or others; no slots ("},
        {"0644 library in a 0770 folder", "group", 0770, 0644, "@/group/lib.so", nullptr, nullptr, false, false,
         "@/group/lib.so refused: @/group may be written by group or others; no slots ("},
        {"0666 library in a private folder", "own", 0700, 0666, "@/own/lib.so", nullptr, nullptr, false, false,
         "@/own/lib.so refused: @/own/lib.so may be written by group or others; no slots ("},
        {"the simulator in a 0777 folder", "open", 0777, 0755, "@/open/lib.so", nullptr, nullptr, true, false,
         "@/open/lib.so refused: @/open may be written by group or others; no slots ("},
        {"a private link to a library in a 0777 folder", "open", 0777, 0644, "@/own/link.so", "own/link.so",
         nullptr, false, false, "@/own/link.so refused: @/open may be written by group or others; no slots ("},
        {"relative path, the library only below the working directory", "cwd/rel", 0700, 0644, "rel/lib.so",
         nullptr, "cwd", false, false, "---->CI_LoadLibrary(@/rel/lib.so)"},
        {"relative path, the library below the configuration's folder", "rel", 0700, 0644, "rel/lib.so", nullptr,
         "cwd", false, true, nullptr},
        {"the simulator below the configuration's folder", "rel", 0700, 0755, "rel/lib.so", nullptr, "cwd", true,
         true, nullptr},
        {"our library in a sticky 1777 folder", "sticky", 01777, 0644, "@/sticky/lib.so", nullptr, nullptr, false,
         true, nullptr},
        {"the default library beside a module in a 0777 folder", "mods", 0777, 0644, nullptr, nullptr, nullptr,
         false, false, "@/mods/ZEMO_DOVI_GMAPI.so refused: @/mods may be written by group or others; no slots ("},
        {"the default library beside a module in a private folder", "mods", 0700, 0644, nullptr, nullptr, nullptr,
         false, true, nullptr},
    };
    for (const LibraryCase& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        s.WriteConfig(c.setting ? std::vector<std::string>{std::string("skflib=") + c.setting}
                                : std::vector<std::string>{});
        ASSERT_EQ(testsupport::RunSkfsimCtl(s.Path("skfsim"), "create key1"), 0);
        const std::string folder = s.Path(c.folder);
        fs::create_directories(folder);
        if (c.cwd)
            fs::create_directories(s.Path(c.cwd));
        std::string module = ZD_MODULE_PATH;
        const std::string lib = folder + (c.setting ? "/lib.so" : "/ZEMO_DOVI_GMAPI.so");
        fs::copy_file(c.simulator ? ZD_SKF_LIB : ZD_MARKER_LIB, lib);
        if (!c.setting) {
            module = folder + "/ZEMO_DOVI_P11.so";
            fs::copy_file(ZD_MODULE_PATH, module);
        }
        if (c.link) {
            fs::create_directories(fs::path(s.Path(c.link)).parent_path());
            fs::create_symlink(lib, s.Path(c.link));
        }
        ASSERT_EQ(chmod(lib.c_str(), c.fileMode), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        std::string answer = InChild([&] {
            s.Enter();
            if (c.cwd && chdir(s.Path(c.cwd).c_str()) != 0)
                return std::string("chdir");
            return RunModule(module);
        });
        EXPECT_EQ(answer, std::string("initialize 0, slot list 0, token slots ") +
                              (c.loaded && c.simulator ? "1" : "0"));
        EXPECT_EQ(s.Marked(), c.loaded && !c.simulator) << "the library's constructor ran";
        const std::string logs = s.Logs();
        if (c.logged) {
            EXPECT_NE(logs.find(s.Expand(c.logged)), std::string::npos) << logs.substr(0, 3000);
        }
        if (c.loaded) {
            EXPECT_EQ(logs.find(refusedLine), std::string::npos);
        }
    }
}

// In the child: the labels of the data objects a session on slot 1 shows,
// after the result of its opening.
std::string DataLabels(CK_FUNCTION_LIST* f)
{
    CK_SESSION_HANDLE h = 0;
    CK_RV rv = f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    std::string answer = ", open session " + std::to_string(rv) + ", data objects:";
    if (rv != CKR_OK)
        return answer;
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data}};
    for (CK_OBJECT_HANDLE o : testsupport::FindAll(f, h, t, 1)) {
        char label[64] = {};
        CK_ATTRIBUTE a = {CKA_LABEL, label, sizeof label - 1};
        answer += " '" + std::string(f->C_GetAttributeValue(h, o, &a, 1) == CKR_OK ? label : "?") + "'";
    }
    f->C_CloseSession(h);
    return answer;
}

// A local image another user could have put in the image folder is not
// read: the token shows what it would without one.
TEST(PlantedFiles, ALocalImageInAFolderOthersMayWriteIsNotRead)
{
    Scene s;
    s.WriteConfig({});
    ASSERT_EQ(testsupport::RunSkfsimCtl(s.Path("skfsim"), "create key1 --serial SER-77 --kind 7"), 0);
    // The module's own image first, holding a label only the image keeps.
    std::string made = InChild([&] {
        s.Enter();
        return RunModule(ZD_MODULE_PATH, [](CK_FUNCTION_LIST* f) {
            std::string so = "12345678", label(32, ' ');
            CK_RV rv = f->C_InitToken(1, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(),
                                      reinterpret_cast<CK_UTF8CHAR_PTR>(label.data()));
            CK_SESSION_HANDLE h = 0;
            if (rv == CKR_OK)
                rv = f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
            CK_OBJECT_CLASS data = CKO_DATA;
            CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
            char text[] = "Planted", value[] = "abc";
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data},     {CKA_TOKEN, &yes, sizeof yes},
                                {CKA_PRIVATE, &no, sizeof no},       {CKA_LABEL, text, sizeof text - 1},
                                {CKA_VALUE, value, sizeof value - 1}};
            CK_OBJECT_HANDLE o = 0;
            if (rv == CKR_OK)
                rv = f->C_CreateObject(h, t, 5, &o);
            f->C_CloseSession(h);
            return ", made " + std::to_string(rv) + DataLabels(f);
        });
    });
    ASSERT_EQ(made, "initialize 0, slot list 0, token slots 1, made 0, open session 0, data objects: 'Planted'");
    // Now anyone may have written the image.
    ASSERT_EQ(chmod(s.Path("images").c_str(), 0777), 0);
    auto shown = [&] {
        return InChild([&] {
            s.Enter();
            return RunModule(ZD_MODULE_PATH, DataLabels);
        });
    };
    // As without an image in a folder it may not write: the device's file
    // gets no record there, and so no object.
    EXPECT_EQ(shown(), "initialize 0, slot list 0, token slots 1, open session 0, data objects:");
    const std::string logs = s.Logs();
    EXPECT_TRUE(HasLine(logs, "[ReadObjAttr] ----->image folder " + s.Path("images") + " refused: ",
                        s.Path("images") + " may be written by group or others; no local image is read ("))
        << logs.substr(0, 3000);
    // The image itself is left as it was: private again, it is read again.
    ASSERT_EQ(chmod(s.Path("images").c_str(), 0700), 0);
    EXPECT_EQ(shown(), "initialize 0, slot list 0, token slots 1, open session 0, data objects: 'Planted'");
}

}  // namespace
#endif
