// A storage root people got wrong (a file, a path through a file, a name
// too long, a folder they may not write) makes the control tool fail with
// a message that says why, never crash or write elsewhere. POSIX only:
// the root comes from SKFSIM_ROOT in a shell's environment.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "sim_fixture.h"

namespace skfsim::test {
namespace {

struct CtlRun {
  int status = -1;
  std::string output;  // both streams
};

CtlRun CtlWithRoot(const std::string& root, const std::string& args) {
  std::string cmd = "SKFSIM_ROOT=" + ShellQuote(root) + " " + ShellQuote(SKFSIM_CTL) + " " + args + " 2>&1";
  CtlRun r;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) r.output += buf;
  int rc = p ? pclose(p) : -1;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

TEST(BadStorageRoot, ToolSaysWhyAndFails) {
  testsupport::TempDir tmp;
  const std::string file = tmp.path() + "/a-file";
  std::ofstream(file) << "not a folder";
  const std::string locked = tmp.path() + "/locked";
  std::filesystem::create_directory(locked);
  chmod(locked.c_str(), 0500);
  struct Case {
    std::string what, root, says;
  };
  std::vector<Case> cases = {
      {"a file", file, "is not a directory"},
      {"a path through a file", file + "/sub", "Not a directory"},
      {"a name too long", tmp.path() + "/" + std::string(300, 'r'), "File name too long"},
  };
  // Root may write anywhere: the folder's mode keeps out only others. A
  // root not made yet lists as empty, so only the creation fails there.
  if (geteuid() != 0) cases.push_back({"a folder not writable", locked + "/root", "cannot create"});
  for (const Case& c : cases) {
    for (const char* args : {"create k1", "list", "show k1"}) {
      if (c.root.rfind(locked, 0) == 0 && std::string(args) != "create k1") continue;
      SCOPED_TRACE(c.what + ": " + args);
      CtlRun r = CtlWithRoot(c.root, args);
      EXPECT_EQ(r.status, 1) << r.output;
      // "show" of a root that cannot hold a device may also say there is none.
      if (std::string(args) != "show k1" || r.output.find("no device") == std::string::npos) {
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
      }
      EXPECT_NE(r.output.find("skfsim-ctl: "), std::string::npos) << r.output;
    }
  }
  // Nothing was made anywhere under the temporary folder but the two set up.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left.size(), 2u);
  chmod(locked.c_str(), 0700);
}

}  // namespace
}  // namespace skfsim::test
#endif
