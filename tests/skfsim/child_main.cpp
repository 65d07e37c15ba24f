// The other process of the multi-process tests on Windows, where they
// cannot fork: skfsim_child ROLE, on the devices under SKFSIM_ROOT.
#include "child_roles.h"

int main(int argc, char** argv) { return argc == 2 ? skfsim::test::RunChildRole(argv[1]) : 100; }
