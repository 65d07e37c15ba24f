// An allocation that fails anywhere in a call, the call trace at its most
// detailed level included, answers an error (CKR_HOST_MEMORY where the
// failure is the module's own) and never lets an exception into the host.
// This test program replaces operator new, which the loaded module shares,
// and makes its n-th allocation fail, for every n a call reaches.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "ModuleLoader.h"

namespace {

// Allocations left before the one that fails; 0: none fails.
std::atomic<long> g_failIn{0};
std::atomic<bool> g_failed{false};

bool FailNow()
{
    long left = g_failIn.load();
    while (left > 0 && !g_failIn.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) {
        g_failed = true;
        return true;
    }
    return false;
}

void* Allocate(std::size_t n)
{
    return std::malloc(n ? n : 1);
}

}  // namespace

void* operator new(std::size_t n)
{
    void* p = FailNow() ? nullptr : Allocate(n);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void* operator new[](std::size_t n)
{
    return operator new(n);
}

void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return FailNow() ? nullptr : Allocate(n);
}

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return FailNow() ? nullptr : Allocate(n);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using testsupport::Module;

// Runs call with its n-th allocation failing, n = 1, 2, ... until one run
// reaches no failure; each answer must be CKR_OK (a failure the module rode
// over) or one of allowed (any error when empty), and no exception may come
// out. after(rv) checks and tidies up between runs. Returns how many runs
// hit a failure.
int EveryAllocationFails(const std::function<CK_RV()>& call, const std::vector<CK_RV>& allowed,
                         const std::function<void(CK_RV)>& after)
{
    int hits = 0;
    for (long n = 1; n < 100000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        g_failed = false;
        g_failIn = n;
        CK_RV rv = CKR_OK;
        bool threw = false;
        try {
            rv = call();
        } catch (...) {
            threw = true;
            rv = CKR_GENERAL_ERROR;
        }
        g_failIn = 0;
        EXPECT_FALSE(threw) << "an exception left the module";
        if (!g_failed) {
            EXPECT_EQ(rv, CKR_OK);
            after(rv);
            break;
        }
        ++hits;
        bool ok = rv == CKR_OK || allowed.empty();
        for (CK_RV a : allowed)
            ok |= rv == a;
        EXPECT_TRUE(ok) << "answer " << std::hex << rv;
        after(rv);
        if (::testing::Test::HasFailure())
            break;
    }
    return hits;
}

// Without a log, and at the most detailed level, where the log writer and
// the call trace make their strings too.
class AllocationFailure : public ::testing::TestWithParam<int> {
protected:
    Module m{{"loglevel=" + std::to_string(GetParam())}};
};

INSTANTIATE_TEST_SUITE_P(LogLevels, AllocationFailure, ::testing::Values(0, 5));

TEST_P(AllocationFailure, InitializeAnswersHostMemoryAndCanBeRetried)
{
    ASSERT_EQ(m.Ctl("create key1"), 0);
    int hits = EveryAllocationFails([&] { return m->C_Initialize(nullptr); },
                                    {CKR_HOST_MEMORY, CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED},
                                    [&](CK_RV rv) {
                                        if (rv == CKR_OK) {
                                            EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
                                        }
                                    });
    EXPECT_GT(hits, 0);
    // Whatever failed, the library starts whole afterwards.
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    EXPECT_EQ(m->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
}

// The SKF library in this process shares the allocator, so a failure may
// come back as its own error code; whatever the answer, the call works
// again once memory is there.
TEST_P(AllocationFailure, SessionCallsAnswerAnErrorAndWorkAfterwards)
{
    ASSERT_NO_FATAL_FAILURE(m.ReadyToken("alloc"));
    CK_SESSION_HANDLE s = 0;
    auto open = [&] { return m->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s); };
    EXPECT_GT(EveryAllocationFails(open, {}, [&](CK_RV rv) {
                  if (rv != CKR_OK) {
                      EXPECT_EQ(open(), CKR_OK);
                  }
                  EXPECT_EQ(m->C_CloseSession(s), CKR_OK);
              }),
              0);
    s = m.Open(true);
    std::string so = "12345678";
    auto login = [&] { return m->C_Login(s, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size()); };
    EXPECT_GT(EveryAllocationFails(login, {}, [&](CK_RV rv) {
                  if (rv != CKR_OK) {
                      EXPECT_EQ(login(), CKR_OK);
                  }
                  EXPECT_EQ(m->C_Logout(s), CKR_OK);
              }),
              0);
    CK_TOKEN_INFO info{};
    auto token = [&] { return m->C_GetTokenInfo(1, &info); };
    EXPECT_GT(EveryAllocationFails(token, {}, [&](CK_RV rv) {
                  if (rv != CKR_OK) {
                      EXPECT_EQ(token(), CKR_OK);
                  }
              }),
              0);
}

}  // namespace
