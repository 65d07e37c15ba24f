// Programs on one machine, each with the module loaded by itself, learn of
// each other's PIN changes and token initialisations from the device's
// change stamp: a login whose PIN another program changed ends without a
// verification that would spend a retry, and the sessions of a token that
// was initialised again end without reaching the new one. The programs are
// forked children, so POSIX only, as the crash tests.
#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Env.h"
#include "ModuleLoader.h"
#include "ScopedModule.h"
#include "TempDir.h"
#include "skf.h"

namespace {

const std::string kSo = "12345678";
const std::string kUser = "907153";  // the user PIN of a new token
const std::string kNewUser = "new-Pin-2468";
const std::string kSerial = "SER-42";
// Beside the local images, named by the serial's bytes in hex.
const std::string kStampFile = "vrp11c_287f_0084_287e_5345522d3432.stamp";
constexpr int kWaitMs = 30000;
CK_BBOOL kYes = CK_TRUE;

CK_UTF8CHAR_PTR P(const std::string& s)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
}

std::string Rv(CK_RV rv)
{
    char text[32];
    snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
    return text;
}

// One program: a forked child that loads the module by path and takes its
// steps when the test says so, reporting one line for each. Every wait on
// either side is bounded; a child still running at the end is killed.
class Program {
public:
    using Body = std::function<void(Program&, CK_FUNCTION_LIST*)>;
    explicit Program(const Body& body)
    {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0)
            throw std::runtime_error("pipe");
        _pid = fork();
        if (_pid < 0)
            throw std::runtime_error("fork");
        if (_pid == 0) {
            close(down[1]);
            close(up[0]);
            _in = down[0];
            _out = up[1];
            try {
                testsupport::ScopedModule m;
                body(*this, m.list());
            } catch (const std::exception& e) {
                Say(std::string("exception ") + e.what());
                _exit(3);
            }
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        _out = down[1];
        _in = up[0];
    }
    ~Program()
    {
        close(_in);
        close(_out);
        if (_pid > 0 && waitpid(_pid, nullptr, WNOHANG) == 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // In the child: one line for the test; the next word of the test.
    void Say(const std::string& line) { Send(line + "\n"); }
    std::string Hear() { return Line(); }
    // In the test.
    void Tell(const std::string& word) { Send(word + "\n"); }
    // The child's next line, "" when it ended or was too slow.
    std::string Next() { return Line(); }
    // The child's exit status, once it ended by itself in time.
    int Join()
    {
        for (int waited = 0; waited < kWaitMs; waited += 10) {
            int status = 0;
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return -2;
    }

private:
    void Send(const std::string& text)
    {
        for (size_t done = 0; done < text.size();) {
            ssize_t n = write(_out, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }
    std::string Line()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            if (size_t at = _buf.find('\n'); at != std::string::npos) {
                std::string line = _buf.substr(0, at);
                _buf.erase(0, at + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{_in, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char chunk[256];
            ssize_t n = read(_in, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            _buf.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t _pid = 0;
    int _in = -1, _out = -1;
    std::string _buf;
};

// What a program on the token does; run in its child.
struct Token {
    explicit Token(CK_FUNCTION_LIST* list) : f(list) {}
    CK_FUNCTION_LIST* f;
    CK_SESSION_HANDLE s = 0;

    CK_RV Open()
    {
        CK_RV rv = f->C_Initialize(nullptr);
        return rv == CKR_OK ? f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) : rv;
    }
    CK_RV Login(const std::string& pin) { return f->C_Login(s, CKU_USER, P(pin), pin.size()); }
    // The objects of a class with this label (any label when empty).
    std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS cls, const std::string& label)
    {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        return testsupport::FindAll(f, s, t, label.empty() ? 1 : 2);
    }
    CK_OBJECT_HANDLE One(CK_OBJECT_CLASS cls, const std::string& label)
    {
        auto all = Find(cls, label);
        return all.size() == 1 ? all[0] : CK_INVALID_HANDLE;
    }
    // Every object a private-only search finds, whatever its class.
    size_t PrivateCount()
    {
        CK_ATTRIBUTE t = {CKA_PRIVATE, &kYes, 1};
        return testsupport::FindAll(f, s, &t, 1).size();
    }
    CK_RV SignInit(CK_OBJECT_HANDLE key)
    {
        CK_MECHANISM m{CKM_SM2_SIGN_VERIFY, nullptr, 0};
        return f->C_SignInit(s, &m, key);
    }
    CK_RV Sign()
    {
        CK_BYTE digest[32] = {1, 2, 3}, sig[64];
        CK_ULONG len = sizeof sig;
        return f->C_Sign(s, digest, sizeof digest, sig, &len);
    }
    CK_RV SignOnce(CK_OBJECT_HANDLE key)
    {
        CK_RV rv = SignInit(key);
        return rv == CKR_OK ? Sign() : rv;
    }
    // A cipher text of the pair's public key, and the decryption started.
    CK_RV DecryptInit(CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE pri)
    {
        CK_MECHANISM m{CKM_SM2_CRYPT, nullptr, 0};
        CK_BYTE plain[16] = {9, 8, 7};
        cipher.resize(256);
        CK_ULONG len = cipher.size();
        CK_RV rv = f->C_EncryptInit(s, &m, pub);
        if (rv == CKR_OK)
            rv = f->C_Encrypt(s, plain, sizeof plain, cipher.data(), &len);
        cipher.resize(rv == CKR_OK ? len : 0);
        return rv == CKR_OK ? f->C_DecryptInit(s, &m, pri) : rv;
    }
    CK_RV Decrypt()
    {
        CK_BYTE out[256];
        CK_ULONG len = sizeof out;
        return f->C_Decrypt(s, cipher.data(), cipher.size(), out, &len);
    }
    CK_RV ReadValue(CK_OBJECT_HANDLE h, std::string* value = nullptr)
    {
        char buf[256];
        CK_ATTRIBUTE a = {CKA_VALUE, buf, sizeof buf};
        CK_RV rv = f->C_GetAttributeValue(s, h, &a, 1);
        if (rv == CKR_OK && value)
            value->assign(buf, a.ulValueLen);
        return rv;
    }
    CK_RV CreateData(const std::string& label, bool isPrivate)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL priv = isPrivate ? CK_TRUE : CK_FALSE;
        std::string value = "value of " + label;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &kYes, 1},
                            {CKA_PRIVATE, &priv, 1},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE h = 0;
        return f->C_CreateObject(s, t, 5, &h);
    }
    CK_STATE State()
    {
        CK_SESSION_INFO info{};
        return f->C_GetSessionInfo(s, &info) == CKR_OK ? info.state : ~CK_STATE(0);
    }
    std::vector<uint8_t> cipher;
    CK_OBJECT_HANDLE secret = CK_INVALID_HANDLE;  // the private data object, once found
};

// A machine of its own: the module's configuration, local images and
// simulated key in one temporary folder, named to the programs by the
// environment they inherit. key1 has a token with the user PIN kUser, an
// SM2 pair "k" that signs and decrypts, and a private data object "secret".
class ChangeStamps : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(_dir.path() + "/logs");
        std::ofstream(_config) << "[exe_config]\nlogdir=" << _dir.path() << "/logs\nimagedir=" << Images()
                               << "\n";
        testsupport::SetEnv("ZEMO_DOVI_P11_CONF", _config);
        testsupport::SetEnv("SKFSIM_ROOT", _root);
        ASSERT_EQ(testsupport::RunSkfsimCtl(_root, "create key1 --serial " + kSerial), 0);
        Program setup([](Program& me, CK_FUNCTION_LIST* f) {
            std::string label(32, ' ');
            CK_RV rv = f->C_Initialize(nullptr);
            if (rv == CKR_OK)
                rv = f->C_InitToken(1, P(kSo), kSo.size(), P(label));
            f->C_Finalize(nullptr);
            Token t(f);
            if (rv == CKR_OK)
                rv = t.Open();
            if (rv == CKR_OK)
                rv = t.Login(kUser);
            CK_MECHANISM mech{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
            std::string k = "k";
            CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &kYes, 1}, {CKA_LABEL, k.data(), 1}, {CKA_ENCRYPT, &kYes, 1}};
            CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &kYes, 1},
                                   {CKA_LABEL, k.data(), 1},
                                   {CKA_SIGN, &kYes, 1},
                                   {CKA_DECRYPT, &kYes, 1}};
            CK_OBJECT_HANDLE pub = 0, pri = 0;
            if (rv == CKR_OK)
                rv = f->C_GenerateKeyPair(t.s, &mech, pubT, 3, priT, 4, &pub, &pri);
            if (rv == CKR_OK)
                rv = t.CreateData("secret", true);
            me.Say(Rv(rv));
        });
        ASSERT_EQ(setup.Next(), Rv(CKR_OK));
        ASSERT_EQ(setup.Join(), 0);
    }
    void TearDown() override
    {
        testsupport::UnsetEnv("ZEMO_DOVI_P11_CONF");
        testsupport::UnsetEnv("SKFSIM_ROOT");
    }
    std::string Images() const { return _dir.path() + "/images"; }
    std::string StampPath() const { return Images() + "/" + kStampFile; }

    // The user PIN's tries left, as the key counts them.
    ULONG UserTriesLeft()
    {
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        ULONG max = 0, remain = 99;
        BOOL isDefault = 0;
        EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("key1"), &dev), SAR_OK);
        EXPECT_EQ(SKF_OpenApplication(dev, const_cast<char*>("ZEMO-Application"), &app), SAR_OK);
        EXPECT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &isDefault), SAR_OK);
        EXPECT_EQ(max, 10u);
        SKF_CloseApplication(app);
        SKF_DisConnectDev(dev);
        return remain;
    }

    // Another program logs in and changes the user PIN with C_SetPIN; its
    // own login goes on under the new PIN: it still signs and reads.
    void ChangePinInAnotherProgram(const std::string& from, const std::string& to)
    {
        Program b([&](Program& me, CK_FUNCTION_LIST* f) {
            Token t(f);
            CK_RV rv = t.Open();
            if (rv == CKR_OK)
                rv = t.Login(from);
            if (rv == CKR_OK)
                rv = f->C_SetPIN(t.s, P(from), from.size(), P(to), to.size());
            me.Say(Rv(rv));
            me.Say(Rv(t.SignOnce(t.One(CKO_PRIVATE_KEY, "k"))));
            me.Say(Rv(t.ReadValue(t.One(CKO_DATA, "secret"))));
        });
        EXPECT_EQ(b.Next(), Rv(CKR_OK)) << "C_SetPIN";
        EXPECT_EQ(b.Next(), Rv(CKR_OK)) << "the changing program signs on";
        EXPECT_EQ(b.Next(), Rv(CKR_OK)) << "the changing program reads on";
        EXPECT_EQ(b.Join(), 0);
    }

    testsupport::TempDir _dir;
    std::string _config = _dir.path() + "/config.ini";
    std::string _root = _dir.path() + "/skfsim";
};

// The first call a logged-in program makes after another one changed the
// PIN, each reaching the login in its own way.
enum class FirstCall { Sign, Decrypt, ReadPrivateValue };

// A logged-in program with its first call prepared (a signature or a
// decryption started, the private value read): "ready", then on "go" the
// first call's result, the private objects a search finds and the
// session's state; on "again" a login with pin and the first call once more.
Program::Body LoggedIn(FirstCall first, const std::string& pin, const std::string& again)
{
    return [=](Program& me, CK_FUNCTION_LIST* f) {
        Token t(f);
        CK_RV rv = t.Open();
        if (rv == CKR_OK)
            rv = t.Login(pin);
        CK_OBJECT_HANDLE pri = t.One(CKO_PRIVATE_KEY, "k"), secret = t.One(CKO_DATA, "secret");
        if (rv == CKR_OK)
            rv = first == FirstCall::Sign ? t.SignInit(pri)
                 : first == FirstCall::Decrypt ? t.DecryptInit(t.One(CKO_PUBLIC_KEY, "k"), pri)
                                                : t.ReadValue(secret);
        me.Say(rv == CKR_OK ? "ready" : "setup " + Rv(rv));
        if (me.Hear() != "go")
            return;
        auto call = [&] {
            switch (first) {
            case FirstCall::Sign:
                return t.Sign();
            case FirstCall::Decrypt:
                return t.Decrypt();
            case FirstCall::ReadPrivateValue:
                break;
            }
            return t.ReadValue(secret);
        };
        me.Say(Rv(call()));
        // Another call that would reach the key: no try of the old PIN.
        t.SignOnce(pri);
        me.Say(std::to_string(t.PrivateCount()));
        me.Say(std::to_string(t.State()));
        if (me.Hear() != "again")
            return;
        me.Say(Rv(t.Login(again)));
        pri = t.One(CKO_PRIVATE_KEY, "k");
        secret = t.One(CKO_DATA, "secret");
        rv = first == FirstCall::Sign ? t.SignOnce(pri)
             : first == FirstCall::Decrypt ? t.DecryptInit(t.One(CKO_PUBLIC_KEY, "k"), pri)
                                            : t.ReadValue(secret);
        if (rv == CKR_OK && first == FirstCall::Decrypt)
            rv = t.Decrypt();
        me.Say(Rv(rv));
    };
}

const char* Name(FirstCall c)
{
    return c == FirstCall::Sign ? "C_Sign" : c == FirstCall::Decrypt ? "C_Decrypt" : "C_GetAttributeValue";
}

}  // namespace

TEST_F(ChangeStamps, APinChangedInAnotherProgramEndsTheLoginsWithoutATry)
{
    const FirstCall calls[] = {FirstCall::Sign, FirstCall::Decrypt, FirstCall::ReadPrivateValue};
    std::vector<std::unique_ptr<Program>> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back(std::make_unique<Program>(LoggedIn(calls[i % 3], kUser, kNewUser)));
    for (auto& p : ten)
        ASSERT_EQ(p->Next(), "ready");
    ASSERT_NO_FATAL_FAILURE(ChangePinInAnotherProgram(kUser, kNewUser));
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(std::string("program ") + std::to_string(i) + ", first call " + Name(calls[i % 3]));
        ten[i]->Tell("go");
        EXPECT_EQ(ten[i]->Next(), Rv(CKR_USER_NOT_LOGGED_IN));
        EXPECT_EQ(ten[i]->Next(), "0") << "private objects still found";
        EXPECT_EQ(ten[i]->Next(), std::to_string(CKS_RW_PUBLIC_SESSION));
    }
    // No program tried its old PIN on the key.
    EXPECT_EQ(UserTriesLeft(), 10u);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(std::string("program ") + std::to_string(i));
        ten[i]->Tell("again");
        EXPECT_EQ(ten[i]->Next(), Rv(CKR_OK)) << "login with the new PIN";
        EXPECT_EQ(ten[i]->Next(), Rv(CKR_OK)) << Name(calls[i % 3]) << " after it";
        EXPECT_EQ(ten[i]->Join(), 0);
    }
    // The stamp tells that the PIN changed, never what it is; it is this user's alone.
    struct stat st{};
    ASSERT_EQ(stat(StampPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(testsupport::ReadFile(StampPath()).find(kNewUser), std::string::npos);
}

TEST_F(ChangeStamps, APinChangedBehindTheModulesBackCostsOneTryPerProgram)
{
    // What the stamp cannot know (another machine, another SKF library): a
    // failed re-verification ends the login at once, so each program spends
    // one try and no more, and says the user is not logged in.
    const FirstCall calls[] = {FirstCall::Sign, FirstCall::Decrypt, FirstCall::Sign};
    std::vector<std::unique_ptr<Program>> programs;
    for (FirstCall c : calls)
        programs.push_back(std::make_unique<Program>(LoggedIn(c, kUser, kNewUser)));
    for (auto& p : programs)
        ASSERT_EQ(p->Next(), "ready");
    {
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        ULONG retry = 0;
        ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("key1"), &dev), SAR_OK);
        ASSERT_EQ(SKF_OpenApplication(dev, const_cast<char*>("ZEMO-Application"), &app), SAR_OK);
        EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, const_cast<char*>(kUser.c_str()),
                                const_cast<char*>(kNewUser.c_str()), &retry),
                  SAR_OK);
        SKF_CloseApplication(app);
        SKF_DisConnectDev(dev);
    }
    for (size_t i = 0; i < programs.size(); ++i) {
        SCOPED_TRACE(std::string("first call ") + Name(calls[i]));
        programs[i]->Tell("go");
        EXPECT_EQ(programs[i]->Next(), Rv(CKR_USER_NOT_LOGGED_IN));
        EXPECT_EQ(programs[i]->Next(), "0") << "private objects still found";
        EXPECT_EQ(programs[i]->Next(), std::to_string(CKS_RW_PUBLIC_SESSION));
    }
    EXPECT_EQ(UserTriesLeft(), 10u - 3u);
    for (auto& p : programs) {
        p->Tell("again");
        EXPECT_EQ(p->Next(), Rv(CKR_OK)) << "login with the new PIN";
        EXPECT_EQ(p->Next(), Rv(CKR_OK));
        EXPECT_EQ(p->Join(), 0);
    }
}

namespace {

// The first call of a program whose token another program initialised
// again since, and what it answers.
struct AfterInit {
    const char* name;
    std::function<std::string(Token&)> call;
    std::string answer;
    // A later call that reaches the token: the session is gone by then
    // (the first call already ended it) or ends with it.
    CK_RV later;
};

const AfterInit kAfterInit[] = {
    {"C_Sign", [](Token& t) { return Rv(t.Sign()); }, Rv(CKR_DEVICE_REMOVED), CKR_SESSION_HANDLE_INVALID},
    {"C_CreateObject of a public object", [](Token& t) { return Rv(t.CreateData("public", false)); },
     Rv(CKR_DEVICE_REMOVED), CKR_SESSION_HANDLE_INVALID},
    {"C_CreateObject of a private object", [](Token& t) { return Rv(t.CreateData("private", true)); },
     Rv(CKR_USER_NOT_LOGGED_IN), CKR_DEVICE_REMOVED},
    {"C_GetAttributeValue of a private value",
     [](Token& t) { return Rv(t.ReadValue(t.secret)); }, Rv(CKR_USER_NOT_LOGGED_IN),
     CKR_DEVICE_REMOVED},
    {"C_FindObjects of private objects", [](Token& t) { return std::to_string(t.PrivateCount()); }, "0",
     CKR_DEVICE_REMOVED},
};

}  // namespace

TEST_F(ChangeStamps, AnotherProgramsTokenInitialisationEndsTheOldSessions)
{
    std::vector<std::unique_ptr<Program>> programs;
    for (const AfterInit& c : kAfterInit) {
        programs.push_back(std::make_unique<Program>([&c](Program& me, CK_FUNCTION_LIST* f) {
            Token t(f);
            CK_RV rv = t.Open();
            if (rv == CKR_OK)
                rv = t.Login(kUser);
            if (rv == CKR_OK)
                rv = t.SignInit(t.One(CKO_PRIVATE_KEY, "k"));
            t.secret = t.One(CKO_DATA, "secret");
            me.Say(rv == CKR_OK ? "ready" : "setup " + Rv(rv));
            if (me.Hear() != "go")
                return;
            me.Say(c.call(t));
            me.Say(Rv(t.CreateData("late", false)));
            CK_SESSION_INFO info{};
            me.Say(Rv(f->C_GetSessionInfo(t.s, &info)));
            // A session opened now is on the new token, which holds nothing.
            rv = f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &t.s);
            if (rv == CKR_OK)
                rv = t.Login(kUser);
            me.Say(Rv(rv));
            size_t objects = 0;
            for (CK_OBJECT_CLASS cls : {CKO_DATA, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY})
                objects += t.Find(cls, "").size();
            me.Say(std::to_string(objects));
        }));
    }
    for (auto& p : programs)
        ASSERT_EQ(p->Next(), "ready");
    {
        Program b([](Program& me, CK_FUNCTION_LIST* f) {
            std::string label = "Again" + std::string(27, ' ');
            CK_RV rv = f->C_Initialize(nullptr);
            if (rv == CKR_OK)
                rv = f->C_InitToken(1, P(kSo), kSo.size(), P(label));
            me.Say(Rv(rv));
        });
        ASSERT_EQ(b.Next(), Rv(CKR_OK));
        ASSERT_EQ(b.Join(), 0);
    }
    for (size_t i = 0; i < programs.size(); ++i) {
        SCOPED_TRACE(std::string("first call ") + kAfterInit[i].name);
        programs[i]->Tell("go");
        EXPECT_EQ(programs[i]->Next(), kAfterInit[i].answer);
        EXPECT_EQ(programs[i]->Next(), Rv(kAfterInit[i].later)) << "a later call on the old session";
        EXPECT_EQ(programs[i]->Next(), Rv(CKR_SESSION_HANDLE_INVALID)) << "the old session afterwards";
        EXPECT_EQ(programs[i]->Next(), Rv(CKR_OK)) << "a new session and login";
        EXPECT_EQ(programs[i]->Next(), "0") << "objects on the new token";
        EXPECT_EQ(programs[i]->Join(), 0);
    }
}

namespace {

// What may lie where the change stamp belongs, put there by someone else.
enum class Plant { LinkToAnotherStamp, Fifo, Oversized, NotAStamp };

class PlantedStamps : public ChangeStamps, public ::testing::WithParamInterface<Plant> {
protected:
    std::string Target() const { return Images() + "/elsewhere"; }
    void PlantIt()
    {
        std::filesystem::remove(StampPath());
        switch (GetParam()) {
        case Plant::LinkToAnotherStamp:
            // Read through the link, it would say the token was initialised again.
            std::ofstream(Target()) << "zdstamp1 0 0 7\n";
            ASSERT_EQ(symlink(Target().c_str(), StampPath().c_str()), 0);
            break;
        case Plant::Fifo:
            ASSERT_EQ(mkfifo(StampPath().c_str(), 0600), 0);
            break;
        case Plant::Oversized:
            std::ofstream(StampPath()) << "zdstamp1 0 0 7\n" << std::string(4096, '\n');
            break;
        case Plant::NotAStamp:
            std::ofstream(StampPath()) << "not a stamp\n";
            break;
        }
    }
};

// A logged-in program that signs each time the test says "sign".
Program::Body Signer(const std::string& pin)
{
    return [=](Program& me, CK_FUNCTION_LIST* f) {
        Token t(f);
        CK_RV rv = t.Open();
        if (rv == CKR_OK)
            rv = t.Login(pin);
        const CK_OBJECT_HANDLE key = t.One(CKO_PRIVATE_KEY, "k");
        me.Say(rv == CKR_OK ? "ready" : "setup " + Rv(rv));
        while (me.Hear() == "sign")
            me.Say(Rv(t.SignOnce(key)));
    };
}

std::string PlantName(const ::testing::TestParamInfo<Plant>& info)
{
    static const char* const names[] = {"LinkToAnotherStamp", "Fifo", "Oversized", "NotAStamp"};
    return names[static_cast<int>(info.param)];
}

}  // namespace

TEST_P(PlantedStamps, CountAsUnchangedAndAreReplacedByTheNextChange)
{
    Program a(Signer(kUser));
    ASSERT_EQ(a.Next(), "ready");
    ASSERT_NO_FATAL_FAILURE(PlantIt());
    // Neither followed nor waited on: as if nothing changed.
    a.Tell("sign");
    EXPECT_EQ(a.Next(), Rv(CKR_OK));
    ASSERT_NO_FATAL_FAILURE(ChangePinInAnotherProgram(kUser, kNewUser));
    struct stat st{};
    ASSERT_EQ(lstat(StampPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the change wrote a stamp of its own";
    if (GetParam() == Plant::LinkToAnotherStamp) {
        EXPECT_EQ(testsupport::ReadFile(Target()), "zdstamp1 0 0 7\n") << "written through the link";
    }
    a.Tell("sign");
    EXPECT_EQ(a.Next(), Rv(CKR_USER_NOT_LOGGED_IN));
    EXPECT_EQ(UserTriesLeft(), 10u);
    a.Tell("end");
    EXPECT_EQ(a.Join(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedStamps,
                         ::testing::Values(Plant::LinkToAnotherStamp, Plant::Fifo, Plant::Oversized,
                                           Plant::NotAStamp),
                         PlantName);
#endif
