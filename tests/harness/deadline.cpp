/*
 * Turns deadlines into poll(2) timeouts and re-checks conditions until a deadline passes.
 */
#include "deadline.h"

#include <thread>

namespace zat::test {

int msLeft(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool pollUntil(Deadline deadline, const std::function<bool()>& condition) {
  constexpr std::chrono::milliseconds step{3};
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  // One more check after the deadline catches a condition that became true during the last sleep,
  // and gives a deadline that has already passed exactly one check.
  return condition();
}

}  // namespace zat::test
