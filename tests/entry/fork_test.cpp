// A forked child starts with the library uninitialised: it cannot reach
// its parent's sessions or logins, its own C_Initialize works, and it never
// waits on a lock that another of its parent's threads held.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ModuleLoader.h"

using testsupport::Module;

namespace {

const std::string kDefaultUser = "907153";

CK_C_INITIALIZE_ARGS OsLocking()
{
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    return args;
}

// Runs body in a forked child, which reports through its exit status: 0
// for success, else the number of the first check that failed. A child
// that hangs is ended by an alarm (status 128 + SIGALRM then).
int InChild(const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Fork, TheChildStartsUninitialisedAndTheParentGoesOn)
{
    for (bool locking : {false, true}) {
        SCOPED_TRACE(locking ? "OS locking" : "no locking");
        Module m;
        ASSERT_EQ(m.Ctl("create key1"), 0);
        CK_C_INITIALIZE_ARGS args = OsLocking();
        ASSERT_EQ(m->C_Initialize(locking ? &args : nullptr), CKR_OK);
        std::string so = "12345678", label(32, ' ');
        ASSERT_EQ(m->C_InitToken(1, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(),
                                 reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())),
                  CKR_OK);
        CK_SESSION_HANDLE h = m.Open(true);
        std::string pin = kDefaultUser;
        ASSERT_EQ(m->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_OK);

        int failed = InChild([&] {
            CK_SESSION_INFO si{};
            if (m->C_GetSessionInfo(h, &si) != CKR_CRYPTOKI_NOT_INITIALIZED)
                return 1;
            if (m->C_Logout(h) != CKR_CRYPTOKI_NOT_INITIALIZED)
                return 2;
            if (m->C_Initialize(locking ? &args : nullptr) != CKR_OK)
                return 3;
            if (m->C_GetSessionInfo(h, &si) != CKR_SESSION_HANDLE_INVALID)
                return 4;
            CK_SESSION_HANDLE own = 0;
            if (m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK)
                return 5;
            // The parent's login is not the child's.
            if (m->C_GetSessionInfo(own, &si) != CKR_OK || si.state != CKS_RO_PUBLIC_SESSION)
                return 6;
            if (m->C_Login(own, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()) != CKR_OK)
                return 7;
            if (m->C_Finalize(nullptr) != CKR_OK)
                return 8;
            return 0;
        });
        EXPECT_EQ(failed, 0);

        // The parent's session is as it was and still works.
        CK_SESSION_INFO si{};
        ASSERT_EQ(m->C_GetSessionInfo(h, &si), CKR_OK);
        EXPECT_EQ(si.state, CKS_RW_USER_FUNCTIONS);
        CK_BYTE rnd[16];
        EXPECT_EQ(m->C_GenerateRandom(h, rnd, sizeof rnd), CKR_OK);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
        ASSERT_EQ(m->C_FindObjectsInit(h, t, 1), CKR_OK);
        EXPECT_EQ(m->C_FindObjectsFinal(h), CKR_OK);
        EXPECT_EQ(m->C_Logout(h), CKR_OK);
    }
}

// Children forked while other threads are inside the library: none may
// wait for good on a lock one of those threads held at the fork.
TEST(Fork, AChildNeverInheritsAHeldLock)
{
#if defined(__SANITIZE_ADDRESS__)
    // GCC 12's AddressSanitizer keeps its allocator's lock across a fork:
    // a child that allocates after another thread did may wait for good.
    GTEST_SKIP() << "AddressSanitizer's allocator does not survive a fork of a threaded process";
#endif
    Module m;
    ASSERT_EQ(m.Ctl("create key1"), 0);
    CK_C_INITIALIZE_ARGS args = OsLocking();
    ASSERT_EQ(m->C_Initialize(&args), CKR_OK);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t)
        busy.emplace_back([&] {
            CK_SESSION_HANDLE h = 0;
            if (m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK)
                return;
            CK_BYTE rnd[64];
            CK_SLOT_INFO si;
            while (!stop) {
                m->C_GenerateRandom(h, rnd, sizeof rnd);
                m->C_GetSlotInfo(1, &si);
            }
            m->C_CloseSession(h);
        });
    int hung = 0, failed = 0;
    for (int i = 0; i < 50; ++i) {
        int rc = InChild([&] {
            CK_INFO info;
            if (m->C_Initialize(&args) != CKR_OK)
                return 1;
            if (m->C_GetInfo(&info) != CKR_OK)
                return 2;
            CK_ULONG n = 0;
            if (m->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n != 1)
                return 3;
            return m->C_Finalize(nullptr) == CKR_OK ? 0 : 4;
        });
        hung += rc == 128 + SIGALRM;
        failed += rc != 0 && rc != 128 + SIGALRM;
    }
    stop = true;
    for (auto& t : busy)
        t.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}
