#pragma once
// Deadlines for every wait in the tests: nothing sleeps a fixed time, every
// wait polls its condition until it holds or the deadline passes.
// Free functions; any thread.

#include <chrono>
#include <functional>

namespace zat::test {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Generous enough for sanitizer builds on a loaded two-core machine; a
// passing test never waits this long.
inline constexpr std::chrono::milliseconds kDefaultWait{20000};

inline Deadline within(std::chrono::milliseconds d = kDefaultWait) { return Clock::now() + d; }

// Milliseconds left until the deadline, at least 0, for poll(2).
int msLeft(Deadline deadline);

// Re-evaluates the condition every few milliseconds until it holds (true)
// or the deadline has passed (false; the condition is checked a last time).
bool pollUntil(Deadline deadline, const std::function<bool()>& condition);

}  // namespace zat::test
