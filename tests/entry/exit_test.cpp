// Calls from a host's own exit handler: libp11 closes its sessions from
// OpenSSL's cleanup, registered before the module was loaded, so it runs
// after every exit handler of the libraries loaded later.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "ModuleLoader.h"

using testsupport::Module;

namespace {

CK_FUNCTION_LIST* g_list = nullptr;
// Never destroyed: the process ends with the library loaded, as a host's
// does (reachable from here, so no leak either).
Module* g_module = nullptr;
int g_failures = 0;

void LateCalls()
{
    if (g_list->C_CloseAllSessions(1) != CKR_OK)
        ++g_failures;
    if (g_list->C_Finalize(nullptr) != CKR_OK)
        ++g_failures;
    // Seen by the parent as the child's exit status.
    if (g_failures)
        _exit(3);
}

}  // namespace

TEST(Exit, TheLibraryStillAnswersAnExitHandlerRegisteredBeforeIt)
{
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        atexit(LateCalls);
        g_module = new Module();
        Module* m = g_module;
        m->ReadyToken("Exit");
        g_list = m->list();
        CK_SESSION_HANDLE h = m->Open(false);
        std::string pin = "907153";
        g_list->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
        exit(::testing::Test::HasFailure() ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
