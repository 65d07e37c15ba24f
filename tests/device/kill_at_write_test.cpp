// A program killed, or its key pulled out, at a chosen SKF write leaves a
// token that a new program opens and initialises again with C_InitToken.
// One sequence of token changes (the first use and first image write,
// C_InitToken, a data object made, given a value of another length and
// destroyed, a key pair made and relabelled, a certificate stored beside
// it, a PIN change, C_InitToken of a token with objects) runs in a forked
// child that the simulated key kills at the k-th call of one of its write
// functions, for every k the sequence reaches, on each kind of device.
// POSIX only.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ScopedModule.h"
#include "TestCerts.h"
#include "skf.h"
#include "skfsim_ext.h"

namespace {

const std::string kSo = "12345678", kUser = "907153", kNewUser = "135792";
CK_BBOOL kYes = CK_TRUE;

// What the device layer calls to change a token.
const char* const kWrites[] = {
    "SKF_CreateApplication", "SKF_DeleteApplication", "SKF_SetLabel",      "SKF_CreateFile",
    "SKF_WriteFile",         "SKF_DeleteFile",        "SKF_CreateContainer", "SKF_DeleteContainer",
    "SKF_GenECCKeyPair",     "SKF_GenRSAKeyPair",     "SKF_ImportCertificate", "SKF_ImportECCKeyPair",
    "SKF_ChangePIN",         "SKF_UnblockPIN",        "SKF_OpenContainer",
};
// Kills per function at most: the first calls, the last, and a spread between.
constexpr size_t kMaxKillsPerFunction = 64;

CK_UTF8CHAR_PTR P(const std::string& s)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
}

std::string Padded(const std::string& label)
{
    return label + std::string(32 - label.size(), ' ');
}

using Counts = std::map<std::string, ULONG>;

Counts CallCounts()
{
    Counts c;
    for (const char* fn : kWrites)
        SKFEX_SimCallCount(fn, &c[fn]);
    return c;
}

// A certificate's DER, the same in every process of the test.
const testcerts::Bytes& CertBody()
{
    static const testcerts::Bytes body = [] {
        testcerts::X509Ptr x = testcerts::MakeCert({"c", "0a0b0c", "240131120000Z", "340131120000Z", "alice", "ca"});
        return testcerts::CertDer(x.get());
    }();
    return body;
}

// The sequence of changes; the steps it finished go to done (each with the
// write calls made so far). Stops at the first step that fails, and names
// it; empty when all went well.
std::string RunSequence(CK_FUNCTION_LIST* f, std::vector<Counts>* done)
{
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE data = 0, pub = 0, pri = 0;
    CK_OBJECT_CLASS cls = CKO_DATA;
    std::string label = "mydata", value(17, 'v'), longer(40, 'w'), app = "app";
    CK_ATTRIBUTE dataT[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &kYes, 1},
                            {CKA_LABEL, label.data(), label.size()},
                            {CKA_APPLICATION, app.data(), app.size()},
                            {CKA_VALUE, value.data(), value.size()}};
    CK_ATTRIBUTE newValue{CKA_VALUE, longer.data(), longer.size()};
    std::string keyLabel = "pair", relabel = "pair renamed", id = "id-1";
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &kYes, 1},
                           {CKA_LABEL, keyLabel.data(), keyLabel.size()},
                           {CKA_ID, id.data(), id.size()}};
    CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &kYes, 1},
                           {CKA_SIGN, &kYes, 1},
                           {CKA_LABEL, keyLabel.data(), keyLabel.size()},
                           {CKA_ID, id.data(), id.size()}};
    CK_ATTRIBUTE newLabel{CKA_LABEL, relabel.data(), relabel.size()};
    CK_MECHANISM gen{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    // The certificate joins the pair's container: it takes the ID the pair got.
    std::string pairId(64, '\0'), certLabel = "cert";
    CK_ATTRIBUTE idOfPair{CKA_ID, pairId.data(), pairId.size()};
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_OBJECT_HANDLE cert = 0;
    CK_ATTRIBUTE certT[] = {{CKA_CLASS, &certClass, sizeof certClass},
                            {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                            {CKA_TOKEN, &kYes, 1},
                            {CKA_ID, pairId.data(), 0},
                            {CKA_LABEL, certLabel.data(), certLabel.size()},
                            {CKA_VALUE, const_cast<uint8_t*>(CertBody().data()), CertBody().size()}};
    std::string first = Padded("first"), second = Padded("second");
    const std::vector<std::function<CK_RV()>> steps = {
        [&] { return f->C_Initialize(nullptr); },
        [&] { return f->C_InitToken(1, P(kSo), kSo.size(), P(first)); },
        [&] { return f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s); },
        [&] { return f->C_Login(s, CKU_USER, P(kUser), kUser.size()); },
        // The first record of the image: its first write.
        [&] { return f->C_CreateObject(s, dataT, 5, &data); },
        [&] { return f->C_SetAttributeValue(s, data, &newValue, 1); },
        [&] { return f->C_DestroyObject(s, data); },
        [&] { return f->C_CreateObject(s, dataT, 5, &data); },
        [&] { return f->C_GenerateKeyPair(s, &gen, pubT, 3, priT, 4, &pub, &pri); },
        [&] { return f->C_SetAttributeValue(s, pri, &newLabel, 1); },
        [&] {
            CK_RV rv = f->C_GetAttributeValue(s, pri, &idOfPair, 1);
            certT[3].ulValueLen = idOfPair.ulValueLen;
            return rv == CKR_OK ? f->C_CreateObject(s, certT, 6, &cert) : rv;
        },
        [&] { return f->C_SetPIN(s, P(kUser), kUser.size(), P(kNewUser), kNewUser.size()); },
        [&] { return f->C_CloseAllSessions(1); },
        // A token with objects is wiped.
        [&] { return f->C_InitToken(1, P(kSo), kSo.size(), P(second)); },
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        if (CK_RV rv = steps[i](); rv != CKR_OK)
            return "step " + std::to_string(i) + " answered " + std::to_string(rv);
        if (done)
            done->push_back(CallCounts());
    }
    return "";
}

// The child's ends: the sequence ran to its end, a step failed after the
// fault fired, a step failed with the fault still to come.
enum ChildEnd { kFinished = 0, kStoppedByFault = 3, kFailedBeforeFault = 4 };

// The status of a forked child: its exit code, or 128 + its signal.
int EndOf(pid_t pid)
{
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Fault {
    std::string fn;
    ULONG skip;
};

std::string Name(const Fault& f)
{
    return f.fn + " call " + std::to_string(f.skip + 1);
}

class KillAtWrite : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        std::ofstream cfg(_config);
        cfg << "[exe_config]\nloglevel=1\nlogdir=" << _dir.path() << "/logs\nimagedir=" << _images << "\n";
        cfg.close();
        testsupport::SetEnv("ZEMO_DOVI_P11_CONF", _config);
        testsupport::SetEnv("SKFSIM_ROOT", _root);
    }
    void TearDown() override
    {
        SKFEX_SimClearFaults();
        testsupport::UnsetEnv("ZEMO_DOVI_P11_CONF");
    }

    // A new blank device of the kind, and no local image.
    void FreshDevice()
    {
        std::error_code ec;
        if (std::filesystem::exists(_root + "/key1", ec)) {
            ASSERT_EQ(testsupport::RunSkfsimCtl(_root, "delete key1"), 0);
        }
        std::filesystem::remove_all(_images, ec);
        ASSERT_EQ(testsupport::RunSkfsimCtl(_root, std::string("create key1 --serial SER-77 --kind ") + GetParam()),
                  0);
    }

    // The write calls after each step of the sequence, from a run without
    // faults in this process. The module is loaded only for each use,
    // never across a fork.
    std::vector<Counts> StepCounts()
    {
        std::vector<Counts> steps;
        FreshDevice();
        steps.push_back(CallCounts());
        {
            testsupport::ScopedModule m;
            EXPECT_EQ(RunSequence(m.list(), &steps), "");
        }
        return steps;
    }

    // The sequence in a child, with the fault set there; its end.
    int RunChild(const Fault& fault, ULONG flags, ULONG code)
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (SKFEX_SimSetFaultAt(fault.fn.c_str(), code, 1, static_cast<LONG>(fault.skip), flags) != SAR_OK)
                _exit(10);
            bool finished = false;
            {
                testsupport::ScopedModule m;
                finished = RunSequence(m.list(), nullptr).empty();
            }
            LONG left = 1;
            SKFEX_SimFaultsLeft(fault.fn.c_str(), &left);
            _exit(finished ? kFinished : left == 0 ? kStoppedByFault : kFailedBeforeFault);
        }
        return EndOf(pid);
    }

    // A new program finds the token as the fault left it: it opens, and
    // C_InitToken makes a new one, which opens with the user PIN a new
    // token has and holds no object.
    void ExpectTokenRecovers()
    {
        testsupport::ScopedModule m;
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        CK_TOKEN_INFO info{};
        EXPECT_EQ(m->C_GetTokenInfo(1, &info), CKR_OK);
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK) << "as left";
        m->C_CloseAllSessions(1);
        std::string label = Padded("recovered");
        ASSERT_EQ(m->C_InitToken(1, P(kSo), kSo.size(), P(label)), CKR_OK);
        ASSERT_EQ(m->C_GetTokenInfo(1, &info), CKR_OK);
        EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), label);
        ASSERT_EQ(m->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
        EXPECT_EQ(m->C_Login(s, CKU_USER, P(kUser), kUser.size()), CKR_OK);
        EXPECT_EQ(m->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
        CK_OBJECT_HANDLE h[4];
        CK_ULONG n = 99;
        EXPECT_EQ(m->C_FindObjects(s, h, 4, &n), CKR_OK);
        EXPECT_EQ(n, 0u);
        m->C_FindObjectsFinal(s);
        // What the new token is made for works.
        std::string v = "after";
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &kYes, 1}, {CKA_VALUE, v.data(), v.size()}};
        CK_OBJECT_HANDLE obj = 0;
        EXPECT_EQ(m->C_CreateObject(s, t, 3, &obj), CKR_OK);
    }

    testsupport::TempDir _dir;
    std::string _config = _dir.path() + "/config.ini", _root = _dir.path() + "/skfsim",
                _images = _dir.path() + "/images";
};

// The calls k of each function that the kills hit: every one, or when
// there are many the first ones, the last and a spread between.
std::vector<Fault> KillPoints(const Counts& before, const Counts& after)
{
    std::vector<Fault> out;
    for (const auto& [fn, end] : after) {
        const ULONG begin = before.at(fn), n = end - begin;
        for (ULONG i = 0; i < n; ++i) {
            const bool keep = n <= kMaxKillsPerFunction || i < kMaxKillsPerFunction / 2 || i == n - 1 ||
                              i % (n / (kMaxKillsPerFunction / 2) + 1) == 0;
            if (keep)
                out.push_back({fn, begin + i});
        }
    }
    return out;
}

TEST_P(KillAtWrite, EveryKillLeavesATokenThatInitialisesAndOpens)
{
    const std::vector<Counts> steps = StepCounts();
    ASSERT_FALSE(HasFailure());
    const std::vector<Fault> points = KillPoints(steps.front(), steps.back());
    ASSERT_FALSE(points.empty());
    for (const Fault& f : points) {
        // Counted from the start of the child, which makes the same calls.
        Fault inChild{f.fn, f.skip - steps.front().at(f.fn)};
        SCOPED_TRACE("killed at " + Name(inChild));
        ASSERT_NO_FATAL_FAILURE(FreshDevice());
        ASSERT_EQ(RunChild(inChild, SKFSIM_FAULT_KILL, SAR_FAIL), 128 + SIGKILL);
        ExpectTokenRecovers();
        if (HasFailure())
            return;
    }
}

// The key pulled out at each write of the step that makes the image's
// first record, then put back.
// Kinds that keep an image (kind 1 keeps none).
class PullAtWrite : public KillAtWrite {};

TEST_P(PullAtWrite, APullAtTheFirstImageWriteLeavesATokenThatInitialisesAndOpens)
{
    const std::vector<Counts> steps = StepCounts();
    ASSERT_FALSE(HasFailure());
    // Steps 0-3 are C_Initialize, C_InitToken, C_OpenSession, C_Login; the
    // first C_CreateObject is step 4.
    const std::vector<Fault> points = KillPoints(steps.at(4), steps.at(5));
    ASSERT_FALSE(points.empty());
    for (const Fault& f : points) {
        Fault inChild{f.fn, f.skip - steps.front().at(f.fn)};
        SCOPED_TRACE("pulled at " + Name(inChild));
        ASSERT_NO_FATAL_FAILURE(FreshDevice());
        EXPECT_EQ(RunChild(inChild, SKFSIM_FAULT_PULL, SAR_DEVICE_REMOVED), kStoppedByFault);
        ASSERT_EQ(testsupport::RunSkfsimCtl(_root, "insert key1"), 0);
        ExpectTokenRecovers();
        if (HasFailure())
            return;
    }
}

std::string KindName(const ::testing::TestParamInfo<const char*>& i)
{
    return std::string("Kind") + (i.param[0] == '0' ? "11" : i.param);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KillAtWrite, ::testing::Values("0x11", "1", "7"), KindName);
INSTANTIATE_TEST_SUITE_P(Kinds, PullAtWrite, ::testing::Values("0x11", "7"), KindName);

}  // namespace
#endif
