// The locking choices of C_Initialize and calls from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ModuleLoader.h"

using testsupport::Module;

// The four slots come with the simulated key's library beside the module,
// which the Windows build has only once the simulated key builds there.
#ifdef ZD_SKFSIM_CTL
#define ZD_NEEDS_SLOTS() static_cast<void>(0)
#else
#define ZD_NEEDS_SLOTS() GTEST_SKIP() << "no SKF library beside the module"
#endif

namespace {

// Application callbacks that count their calls and really lock.
struct Counts {
    std::atomic<int> create{0}, destroy{0}, lock{0}, unlock{0}, nullLock{0};
    CK_RV createResult = CKR_OK;
    // While set, CreateMutex waits until the test lets it go on.
    std::atomic<bool> holdCreate{false};
};
Counts g_counts;

CK_RV AppCreate(CK_VOID_PTR_PTR pp)
{
    ++g_counts.create;
    for (int i = 0; i < 5000 && g_counts.holdCreate; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (g_counts.createResult != CKR_OK)
        return g_counts.createResult;
    *pp = new std::mutex;
    return CKR_OK;
}
CK_RV AppDestroy(CK_VOID_PTR p)
{
    ++g_counts.destroy;
    delete static_cast<std::mutex*>(p);
    return CKR_OK;
}
CK_RV AppLock(CK_VOID_PTR p)
{
    if (!p) {
        ++g_counts.nullLock;
        return CKR_MUTEX_BAD;
    }
    ++g_counts.lock;
    static_cast<std::mutex*>(p)->lock();
    return CKR_OK;
}
CK_RV AppUnlock(CK_VOID_PTR p)
{
    if (!p) {
        ++g_counts.nullLock;
        return CKR_MUTEX_BAD;
    }
    ++g_counts.unlock;
    static_cast<std::mutex*>(p)->unlock();
    return CKR_OK;
}

CK_C_INITIALIZE_ARGS AppArgs(CK_FLAGS flags = 0)
{
    CK_C_INITIALIZE_ARGS a{};
    a.CreateMutex = AppCreate;
    a.DestroyMutex = AppDestroy;
    a.LockMutex = AppLock;
    a.UnlockMutex = AppUnlock;
    a.flags = flags;
    return a;
}

class Locking : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_counts.create = g_counts.destroy = g_counts.lock = g_counts.unlock = g_counts.nullLock = 0;
        g_counts.createResult = CKR_OK;
        g_counts.holdCreate = false;
    }
    Module m;
};

}  // namespace

TEST_F(Locking, ApplicationCallbacksAreUsedWhateverTheFlags)
{
    for (CK_FLAGS flags : {CK_FLAGS(0), CKF_OS_LOCKING_OK}) {
        SetUp();
        CK_C_INITIALIZE_ARGS args = AppArgs(flags);
        ASSERT_EQ(m->C_Initialize(&args), CKR_OK);
        EXPECT_EQ(g_counts.create, 1);
        CK_INFO info;
        ASSERT_EQ(m->C_GetInfo(&info), CKR_OK);
        EXPECT_GE(g_counts.lock, 1);
        EXPECT_EQ(g_counts.lock, g_counts.unlock);
        ASSERT_EQ(m->C_Finalize(nullptr), CKR_OK);
        EXPECT_EQ(g_counts.destroy, 1);
        EXPECT_EQ(g_counts.lock, g_counts.unlock);
    }
}

// The application's callbacks are not asked for: the library takes its own lock.
TEST_F(Locking, NoCallbacksAndNoFlagUseNoApplicationCallback)
{
    CK_C_INITIALIZE_ARGS args{};
    ASSERT_EQ(m->C_Initialize(&args), CKR_OK);
    CK_INFO info;
    EXPECT_EQ(m->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(g_counts.lock + g_counts.create, 0);
}

TEST_F(Locking, RejectedArgumentsLeaveTheLibraryUninitialised)
{
    CK_C_INITIALIZE_ARGS partial = AppArgs();
    partial.DestroyMutex = nullptr;
    partial.UnlockMutex = nullptr;
    EXPECT_EQ(m->C_Initialize(&partial), CKR_ARGUMENTS_BAD);
    CK_C_INITIALIZE_ARGS reserved{};
    int dummy = 0;
    reserved.pReserved = &dummy;
    EXPECT_EQ(m->C_Initialize(&reserved), CKR_ARGUMENTS_BAD);
    CK_INFO info;
    EXPECT_EQ(m->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(m->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(g_counts.create, 0);
}

TEST_F(Locking, FailingCreateMutexIsReturnedAndInitialiseMayBeRetried)
{
    ZD_NEEDS_SLOTS();
    g_counts.createResult = CKR_HOST_MEMORY;
    CK_C_INITIALIZE_ARGS args = AppArgs();
    EXPECT_EQ(m->C_Initialize(&args), CKR_HOST_MEMORY);
    CK_INFO info;
    EXPECT_EQ(m->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    g_counts.createResult = CKR_OK;
    EXPECT_EQ(m->C_Initialize(&args), CKR_OK);
    EXPECT_EQ(m->C_GetInfo(&info), CKR_OK);
    // The retried initialisation did not register the slots a second time.
    CK_ULONG n = 0;
    ASSERT_EQ(m->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 4u);
}

// Threads calling in while locking is on: each call is serialised and the
// sanitizers see no race.
// Calls from several threads at once are serialised whatever C_Initialize
// was given: also when the application promised one call at a time (NULL,
// or neither callbacks nor the flag) and then broke its word, as tools that
// start their threads before their C_Initialize do (the thread sanitizer
// build finds the races of a library that trusted it).
TEST_F(Locking, ConcurrentCallsAreSerialisedInEveryMode)
{
    struct Mode {
        const char* name;
        bool null;
        CK_FLAGS flags;
    } const modes[] = {{"OS locking", false, CKF_OS_LOCKING_OK}, {"no flag", false, 0}, {"NULL", true, 0}};
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        CK_C_INITIALIZE_ARGS args{};
        args.flags = mode.flags;
        ASSERT_EQ(m->C_Initialize(mode.null ? nullptr : &args), CKR_OK);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    CK_INFO info;
                    CK_ULONG n = 0;
                    if (m->C_GetInfo(&info) != CKR_OK || m->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK)
                        ++failures;
                }
            });
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(failures, 0);
        ASSERT_EQ(m->C_Finalize(nullptr), CKR_OK);
    }
}

// C_Finalize while other threads are calling: they get a clean answer,
// never a crash.
TEST_F(Locking, FinaliseWhileOtherThreadsCall)
{
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(m->C_Initialize(&args), CKR_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                CK_INFO info;
                CK_RV rv = m->C_GetInfo(&info);
                if (rv != CKR_OK && rv != CKR_CRYPTOKI_NOT_INITIALIZED)
                    ++unexpected;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(unexpected, 0);
}

// Racing initialisations: one wins, the others are told it is done, and the
// slots are registered once.
TEST_F(Locking, ConcurrentInitialiseBuildsOneLibrary)
{
    ZD_NEEDS_SLOTS();
    std::atomic<int> ok{0}, already{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            CK_C_INITIALIZE_ARGS args{};
            args.flags = CKF_OS_LOCKING_OK;
            CK_RV rv = m->C_Initialize(&args);
            (rv == CKR_OK ? ok : rv == CKR_CRYPTOKI_ALREADY_INITIALIZED ? already : other)++;
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(already, 3);
    EXPECT_EQ(other, 0);
    CK_ULONG n = 0;
    ASSERT_EQ(m->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 4u);
}

// A call that arrives while C_Initialize is still creating the mutex finds
// the library not yet initialised, never a missing mutex.
TEST_F(Locking, NoCallGetsInBeforeTheMutexExists)
{
    ZD_NEEDS_SLOTS();
    g_counts.holdCreate = true;
    CK_C_INITIALIZE_ARGS args = AppArgs();
    std::thread init([&] { EXPECT_EQ(m->C_Initialize(&args), CKR_OK); });
    while (g_counts.create == 0)
        std::this_thread::yield();
    // C_Initialize is now inside CreateMutex.
    CK_ULONG n = 0;
    EXPECT_EQ(m->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
    g_counts.holdCreate = false;
    init.join();
    EXPECT_EQ(m->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(g_counts.nullLock, 0);
}
