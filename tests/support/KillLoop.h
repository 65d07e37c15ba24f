// Crash rounds for storage tests (POSIX only): a forked child writes in a
// loop until it is killed with SIGKILL after a random short delay; the
// parent then checks what the child left behind. The kill lands anywhere in
// a write, so every check sees whatever a crash at that point leaves.
#pragma once

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <random>
#include <string>

namespace testsupport {

// Kills per test, and the longest wait before a kill. Most writes take well
// under a millisecond, so even a short delay ends the child mid-loop; the
// rounds together stay within a few seconds.
inline constexpr int kCrashRounds = 100;
inline constexpr int kMaxKillDelayMicros = 20000;
// A loaded machine may take longer for a first write than every delay: a
// round that ends before it doubles the longest delay, up to this.
inline constexpr int kMaxAdaptedDelayMicros = 1000000;

// ZD_CRASH_SEED replays a failed run; otherwise each run takes a new seed.
inline uint64_t CrashSeed()
{
    if (const char* s = std::getenv("ZD_CRASH_SEED"))
        return std::strtoull(s, nullptr, 0);
    return (uint64_t(std::random_device{}()) << 32) | std::random_device{}();
}

// Runs child(round, ready) in a forked process and kills it, kCrashRounds
// times; check(round) runs in this process after each kill. The child calls
// ready() once its setup is done and its writes begin: the delay before the
// kill counts from then, so that a slow setup does not take every kill. The
// child must never return while it can write: it reports a failure by _exit
// with a non-zero status, which the loop reports as a fault of its own.
// Stops at the first failure; every failure names the seed and the round.
// writes, when given, is the caller's count of rounds whose kill came after
// the child's first write (check updates it); a round that leaves it as it
// was lengthens the delays.
inline void RunKillLoop(const std::function<void(int, const std::function<void()>&)>& child,
                        const std::function<void(int)>& check, const int* writes = nullptr)
{
    const uint64_t seed = CrashSeed();
    std::mt19937_64 rng(seed);
    int longest = kMaxKillDelayMicros;
    for (int round = 0; round < kCrashRounds; ++round) {
        SCOPED_TRACE("replay with ZD_CRASH_SEED=" + std::to_string(seed) + ", round " + std::to_string(round));
        const int wait = std::uniform_int_distribution<int>(0, longest)(rng);
        const int before = writes ? *writes : 0;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            child(round, [fd = ready[1]] {
                char c = 1;
                ssize_t n = write(fd, &c, 1);
                (void)n;
                close(fd);
            });
            _exit(0);
        }
        close(ready[1]);
        // One byte once the child is ready; none when it died first.
        pollfd p{ready[0], POLLIN, 0};
        if (poll(&p, 1, 30000) > 0) {
            char c;
            ssize_t n = read(ready[0], &c, 1);
            (void)n;
        }
        close(ready[0]);
        usleep(static_cast<useconds_t>(wait));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (WIFEXITED(status))
            ADD_FAILURE() << "the writing child stopped by itself with status " << WEXITSTATUS(status);
        check(round);
        if (::testing::Test::HasFailure())
            return;
        if (writes && *writes == before)
            longest = std::min(longest * 2, kMaxAdaptedDelayMicros);
    }
}

}  // namespace testsupport
#endif
