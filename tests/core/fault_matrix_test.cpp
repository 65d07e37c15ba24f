// Every SKF function the device layer binds made to fail, at its first call
// and at the next ones, under each PKCS#11 operation that reaches it. Each
// cell: the call answers an error, or its effect is really there; no SKF
// handle is left open; the token's objects read back from the device are
// what they were, nothing half made; the same call without the fault works.
#include <cctype>
#include <tuple>

#include "FaultModule.h"
#include "device/SkfApi.h"

using namespace faulttest;

namespace {

#define ZD_SKF_NAME(name) #name,
const char* const kSkfFunctions[] = {ZD_SKF_FUNCTIONS(ZD_SKF_NAME)};
#undef ZD_SKF_NAME

// A close that fails leaves its handle open on the device: that one is
// the device's, not a leak of the module.
bool Closes(const std::string& fn)
{
    return fn == "SKF_DisConnectDev" || fn == "SKF_CloseApplication" || fn == "SKF_CloseContainer" ||
           fn == "SKF_CloseHandle";
}

// Calls of one function that a cell may hit: the first few are enough to
// reach every step of the operations here.
constexpr long kCallsTried = 4;

// Cells of the matrix: an operation with one SKF function failing.
class FaultCells : public FaultModule {
protected:
    // One cell: function fn fails at its call skip + 1 with code, pulling
    // the device out first when pull is set. False when the operation made
    // fewer calls of fn than that.
    bool Cell(const Op& op, const char* fn, long skip, ULONG code, bool pull)
    {
        SCOPED_TRACE(std::string(op.name) + " with " + fn + " failing at call " + std::to_string(skip + 1));
        const std::multiset<std::string> base = Picture();
        const ULONG handles = OpenHandles();
        op.prepare(*this);
        const std::multiset<std::string> before = Picture();
        EXPECT_EQ(SKFEX_SimSetFaultAt(fn, code, 1, skip, pull ? SKFSIM_FAULT_PULL : 0), SAR_OK);
        CK_RV rv = op.run(*this);
        LONG left = 0;
        EXPECT_EQ(SKFEX_SimFaultsLeft(fn, &left), SAR_OK);
        SKFEX_SimClearFaults();
        if (left != 0) {
            // Not reached: the operation ran whole.
            EXPECT_EQ(rv, CKR_OK);
            if (rv == CKR_OK) {
                op.verify(*this);
                op.undo(*this);
            }
            return false;
        }
        if (pull) {
            EXPECT_EQ(m.Ctl("insert key1"), 0);
            // A failure ended the sessions with the device. (A pull at a
            // close after the work answers CKR_OK; the next call notices.)
            if (rv != CKR_OK) {
                EXPECT_EQ(SessionState(s), ~CK_STATE(0)) << "after " << rv;
            }
            if (op.reinitialises && rv != CKR_OK && !TokenInitialised()) {
                // Pulled after the old application went: the token is
                // empty and the next initialisation makes it.
                EXPECT_EQ(op.run(*this), CKR_OK);
            }
            // What the device holds now is all of the operation or none of it.
            Reload();
            const std::multiset<std::string> now = Picture();
            if (now == before && before != base) {
                // None of what was prepared for: the same call again, without the fault.
                EXPECT_EQ(op.run(*this), CKR_OK);
                op.verify(*this);
                op.undo(*this);
            } else if (rv == CKR_OK || now != base) {
                op.verify(*this);
                op.undo(*this);
            }
            if (!op.remakes) {
                EXPECT_EQ(Picture(), base);
            }
            ExpectHandles(fn, handles);
            return true;
        }
        if (rv == CKR_OK) {
            // A failure the module may ride over, but only with the work done.
            op.verify(*this);
        } else if (op.reinitialises) {
            // The old application goes first and cannot come back: a failure
            // after that leaves the token empty, never half filled.
            std::multiset<std::string> now = Picture();
            EXPECT_TRUE(now == before || now.empty()) << "after " << rv;
            EXPECT_EQ(op.run(*this), CKR_OK);
            op.verify(*this);
        } else {
            EXPECT_EQ(Picture(), before) << "after " << rv;
            // The same call again, without the fault.
            EXPECT_EQ(op.run(*this), CKR_OK);
            op.verify(*this);
        }
        op.undo(*this);
        std::multiset<std::string> after = Picture();
        Reload();
        if (!op.remakes) {
            EXPECT_EQ(after, base);
            EXPECT_EQ(Picture(), base);
        }
        ExpectHandles(fn, handles);
        return true;
    }

    void ExpectHandles(const std::string& fn, ULONG handles)
    {
        if (Closes(fn)) {
            EXPECT_LE(OpenHandles(), handles + 1);
        } else {
            EXPECT_EQ(OpenHandles(), handles);
        }
    }

    // Whether the token, as a fresh library sees it, is initialised.
    bool TokenInitialised()
    {
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
        EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
        CK_TOKEN_INFO ti{};
        EXPECT_EQ(f->C_GetTokenInfo(1, &ti), CKR_OK);
        return (ti.flags & CKF_TOKEN_INITIALIZED) != 0;
    }

    // Every function of the list at its first calls; the cells reached.
    int Sweep(const Op& op, ULONG code, bool pull, long calls)
    {
        int reached = 0;
        for (const char* fn : kSkfFunctions) {
            for (long skip = 0; skip < calls; ++skip) {
                bool hit = Cell(op, fn, skip, code, pull);
                if (HasFatalFailure() || !hit)
                    break;
                ++reached;
            }
            if (HasFatalFailure())
                break;
        }
        return reached;
    }
};

class FaultMatrix : public FaultCells, public ::testing::WithParamInterface<size_t> {
protected:
    // The key pulled out under the named operations only.
    void PullUnder(const std::set<std::string>& names)
    {
        const Op& op = Ops()[GetParam()];
        if (!names.count(op.name))
            GTEST_SKIP() << "pulled only under " << names.size() << " operations";
        EXPECT_GT(Sweep(op, SAR_DEVICE_REMOVED, true, kCallsTried), 0);
    }
};

// A data object operation (by name) on a token of a device kind: where the
// kind keeps the attribute image decides what a pull can cut.
class KindDataPulls : public FaultCells,
                      public ::testing::WithParamInterface<std::tuple<const char*, const char*>> {
protected:
    std::string Kind() const override { return std::get<0>(GetParam()); }
    const Op& TheOp() const
    {
        for (const Op& op : Ops())
            if (std::string(op.name) == std::get<1>(GetParam()))
                return op;
        ADD_FAILURE() << "no operation " << std::get<1>(GetParam());
        return Ops()[0];
    }
};

std::string OpName(const ::testing::TestParamInfo<size_t>& info)
{
    return FaultModule::Ops()[info.param].name;
}

}  // namespace

TEST_P(FaultMatrix, EveryDeviceFailureIsAnsweredAndLeavesTheTokenWhole)
{
    const Op& op = Ops()[GetParam()];
    int reached = Sweep(op, SAR_FAIL, false, kCallsTried);
    // Searches, logouts and the closing of a session that is not the last
    // run on what the module already holds.
    const std::string name = op.name;
    if (name != "FindObjects" && name != "Logout" && name != "CloseSession") {
        EXPECT_GT(reached, 0);
    }
    RecordProperty("cells", reached);
}

INSTANTIATE_TEST_SUITE_P(Ops, FaultMatrix, ::testing::Range<size_t>(0, FaultModule::Ops().size()), OpName);

// The key pulled out between two SKF calls of an operation: the call that
// finds it gone fails, and so does every later one on the old handles. The
// operation answers an error, its sessions end, and the token put back
// holds all of it or none of it.
TEST_P(FaultMatrix, AKeyPulledOutMidwayLeavesNothingHalfWritten)
{
    PullUnder({"Sign", "GenerateKeyPair", "SetLabel"});
}

// A data object's file is filled before its record shows it, and a new
// value goes whole into another file before the record switches to it.
TEST_P(FaultMatrix, AKeyPulledOutMidwayLeavesNoDataObjectHalfWritten)
{
    PullUnder({"CreateData", "SetValue"});
}

// The same on each kind of device: the image in a device file (0x11), in
// the names of the files themselves (1), in a local file (7); for a data
// object's creation, a value of another length, and its destruction.
TEST_P(KindDataPulls, AKeyPulledOutMidwayLeavesNoDataObjectHalfWritten)
{
    EXPECT_GT(Sweep(TheOp(), SAR_DEVICE_REMOVED, true, kCallsTried), 0);
}

std::string KindOpName(const ::testing::TestParamInfo<std::tuple<const char*, const char*>>& info)
{
    std::string kind = std::get<0>(info.param);
    for (char& c : kind)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return "kind" + kind + "_" + std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindDataPulls,
                         ::testing::Combine(::testing::Values("0x11", "1", "7"),
                                            ::testing::Values("CreateData", "SetValue", "DestroyData")),
                         KindOpName);

// A pull before the old application is deleted leaves it as it was; after
// that, the token is empty or newly made.
TEST_P(FaultMatrix, AKeyPulledOutMidwayInTokenInitialisationLeavesItWhole)
{
    PullUnder({"InitToken"});
}

// A device that answers SAR_DEVICE_REMOVED, or whose handle died, counts as
// pulled out at once: every session on it ends with its login, the caller
// hears CKR_DEVICE_REMOVED, and a new session starts logged out.
class DeviceGone : public FaultModule {
protected:
    void ExpectSessionsEnded(CK_SESSION_HANDLE other)
    {
        EXPECT_EQ(SessionState(s), ~CK_STATE(0));
        EXPECT_EQ(SessionState(other), ~CK_STATE(0));
        CK_TOKEN_INFO ti{};
        ASSERT_EQ(f->C_GetTokenInfo(1, &ti), CKR_OK);
        EXPECT_EQ(ti.ulSessionCount, 0u);
        EXPECT_EQ(ti.ulRwSessionCount, 0u);
        s = Open(true);
        EXPECT_EQ(SessionState(s), CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(ByLabel("fm-sm2", CKO_PRIVATE_KEY), 0u);
        Bytes r(16);
        EXPECT_EQ(f->C_GenerateRandom(s, r.data(), r.size()), CKR_OK);
        ASSERT_EQ(f->C_Login(s, CKU_USER, P(kUser), kUser.size()), CKR_OK);
        EXPECT_NE(ByLabel("fm-sm2", CKO_PRIVATE_KEY), 0u);
    }
};

TEST_F(DeviceGone, AnAnswerOfDeviceRemovedEndsTheSlotsSessions)
{
    CK_SESSION_HANDLE other = Open(false);
    ASSERT_EQ(SessionState(other), CKS_RO_USER_FUNCTIONS);
    const ULONG handles = OpenHandles();
    ASSERT_EQ(SKFEX_SimSetFault("SKF_GenRandom", SAR_DEVICE_REMOVED, 1), SAR_OK);
    Bytes r(16);
    EXPECT_EQ(f->C_GenerateRandom(s, r.data(), r.size()), CKR_DEVICE_REMOVED);
    // The device was closed with its sessions.
    EXPECT_LT(OpenHandles(), handles);
    ASSERT_NO_FATAL_FAILURE(ExpectSessionsEnded(other));
}

TEST_F(DeviceGone, AQuickPullEndsTheSessionsAtTheirNextCall)
{
    CK_SESSION_HANDLE other = Open(false);
    ASSERT_EQ(m.Ctl("remove key1"), 0);
    ASSERT_EQ(m.Ctl("insert key1"), 0);
    // No poll in between: the first call to reach the device finds it gone.
    CK_MECHANISM mech{CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
    CK_RV rv = f->C_SignInit(other, &mech, ByLabel("fm-sm2", CKO_PRIVATE_KEY));
    Bytes sig(128);
    CK_ULONG n = sig.size();
    if (rv == CKR_OK)
        rv = f->C_Sign(other, plain.data(), plain.size(), sig.data(), &n);
    EXPECT_EQ(rv, CKR_DEVICE_REMOVED);
    ASSERT_NO_FATAL_FAILURE(ExpectSessionsEnded(other));
}

TEST_F(DeviceGone, AReopenOfADeadHandleEndsTheSessionsOnIt)
{
    CK_SESSION_HANDLE other = Open(false);
    ASSERT_EQ(m.Ctl("remove key1"), 0);
    ASSERT_EQ(m.Ctl("insert key1"), 0);
    // The slot list notices nothing; a new session reopens the device.
    CK_ULONG count = 0;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    CK_SESSION_HANDLE fresh = 0;
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &fresh), CKR_OK);
    EXPECT_EQ(SessionState(fresh), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(SessionState(s), ~CK_STATE(0));
    EXPECT_EQ(SessionState(other), ~CK_STATE(0));
    Bytes r(16);
    EXPECT_EQ(f->C_GenerateRandom(s, r.data(), r.size()), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_GenerateRandom(fresh, r.data(), r.size()), CKR_OK);
    CK_TOKEN_INFO ti{};
    ASSERT_EQ(f->C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(ti.ulSessionCount, 1u);
    ASSERT_EQ(f->C_CloseSession(fresh), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(ExpectSessionsEnded(other));
}
