// The two function lists are built once, before any caller, and never
// written again: threads may fetch and use them at any time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ModuleLoader.h"

using testsupport::Module;

namespace {

using GetList = CK_RV (*)(CK_FUNCTION_LIST**);

GetList InternalGetList(const Module& m)
{
    return reinterpret_cast<GetList>(m.symbol("_Z18iC_GetFunctionListPP16CK_FUNCTION_LIST"));
}

// The permissions ("r--p", "rw-p", ...) of the mapping that holds p.
std::string MappingOf(const void* p)
{
    auto addr = reinterpret_cast<uintptr_t>(p);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms;
        in >> range >> perms;
        size_t dash = range.find('-');
        uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
        uintptr_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (addr >= lo && addr < hi)
            return perms;
    }
    return "";
}

}  // namespace

// Lists rewritten on every call would sit in writable memory; lists the
// compiler built are read-only once the module is loaded.
TEST(FunctionListStorage, BothListsLiveInReadOnlyMemory)
{
    Module m;
    GetList iGet = InternalGetList(m);
    ASSERT_NE(iGet, nullptr);
    CK_FUNCTION_LIST* internal = nullptr;
    ASSERT_EQ(iGet(&internal), CKR_OK);
    for (const CK_FUNCTION_LIST* list : {m.list(), internal}) {
        std::string perms = MappingOf(list);
        ASSERT_EQ(perms.size(), 4u);
        EXPECT_EQ(perms[0], 'r');
        EXPECT_EQ(perms[1], '-') << "the list is in writable memory";
    }
}

// Many threads fetch both lists and call through them at once; every fetch
// gives the same list (the thread sanitizer build also sees no race).
TEST(FunctionListStorage, ThreadsFetchAndUseTheListsAtOnce)
{
    Module m({"loglevel=1"});  // the lists are under test, not the log
    ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
    GetList iGet = InternalGetList(m);
    ASSERT_NE(iGet, nullptr);
    CK_FUNCTION_LIST* firstInternal = nullptr;
    ASSERT_EQ(iGet(&firstInternal), CKR_OK);
    CK_FUNCTION_LIST* firstExported = m.list();

    std::atomic<int> mismatches{0}, failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                CK_FUNCTION_LIST* exported = nullptr;
                CK_FUNCTION_LIST* internal = nullptr;
                if (firstExported->C_GetFunctionList(&exported) != CKR_OK || iGet(&internal) != CKR_OK)
                    ++failures;
                if (exported != firstExported || internal != firstInternal)
                    ++mismatches;
                CK_INFO info;
                if (exported && exported->C_GetInfo(&info) != CKR_OK)
                    ++failures;
                if (internal && internal->C_GetInfo(&info) != CKR_OK)
                    ++failures;
                if (exported && (exported->version.major != 2 || exported->version.minor != 20))
                    ++failures;
            }
        });
    }
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(failures.load(), 0);
}
