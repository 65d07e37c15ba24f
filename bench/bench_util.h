// Timing pieces the benchmarks share: a rate over a short stretch and the
// best of several rounds that alternate between the sides compared, so that
// a burst of load elsewhere hurts every side alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Operations per second over about `seconds`.
inline double Rate(const std::function<void()>& op, double seconds)
{
    long n = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    Clock::time_point now;
    do {
        for (int i = 0; i < 8; ++i)
            op();
        n += 8;
        now = Clock::now();
    } while (now < until);
    return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
}

// The best rate of each side over `rounds` rounds, the sides taking turns
// within every round. A side is any callable giving its rate for one round.
inline std::vector<double> BestOfRounds(const std::vector<std::function<double()>>& sides, int rounds)
{
    std::vector<double> best(sides.size(), 0.0);
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < sides.size(); ++i)
            best[i] = std::max(best[i], sides[i]());
    return best;
}

// The same for plain operations timed by Rate.
inline std::vector<double> BestRates(const std::vector<std::function<void()>>& ops, int rounds, double seconds)
{
    std::vector<std::function<double()>> sides;
    for (const auto& op : ops)
        sides.push_back([&op, seconds] { return Rate(op, seconds); });
    return BestOfRounds(sides, rounds);
}

}  // namespace bench
