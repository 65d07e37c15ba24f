// What the other process of a multi-process test does, by name: run in a
// forked child on POSIX, in the skfsim_child program on Windows (no fork).
#pragma once

#include <string>

namespace skfsim::test {

// Runs the role on the fixture's device under SKFSIM_ROOT; 0 when all went
// well.
// Roles: "container" (makes container "from-child" with an SM2 pair and
// tries a wrong administrator PIN), "files:<tag>" (creates files <tag>0 to
// <tag>7), "hold-lock:<file>" (locks the device, makes the file, holds the
// lock 400 ms). Anything else: 100.
int RunChildRole(const std::string& role);

}  // namespace skfsim::test
