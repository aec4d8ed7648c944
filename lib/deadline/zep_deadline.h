// zep_deadline.h: a time limit counted from the moment it is set, for code that waits in calls
// taking a time-out in milliseconds (poll, select, a condition variable).
//
// Header only, with nothing but the standard library, so that the provider, the tools and their
// tests can all use it without a dependency between them.
#ifndef ZEP_DEADLINE_H
#define ZEP_DEADLINE_H

#include <chrono>
#include <climits>

namespace zep {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  // A time-out of this (or any negative number) is no limit at all.
  static constexpr int kForever = -1;

  // timeout_ms from now; kForever never passes.
  explicit Deadline(int timeout_ms)
      : forever_(timeout_ms < 0),
        due_(forever_ ? Clock::time_point::max()
                      : Clock::now() + std::chrono::milliseconds(timeout_ms)) {}
  // A limit of its own length from now.
  explicit Deadline(Clock::duration length) : forever_(false), due_(Clock::now() + length) {}
  // A limit that ends at a moment already known (one that began before now).
  static Deadline Until(Clock::time_point due) { return Deadline(due); }

  bool forever() const { return forever_; }
  Clock::time_point due() const { return due_; }

  // Whole milliseconds left, ready for a call that waits: kForever without a limit, 0 once the
  // limit has passed (also when less than a millisecond is left), else at most INT_MAX.
  int LeftMs() const {
    if (forever_) return kForever;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(due_ - Clock::now()).count();
    if (left <= 0) return 0;
    return left < INT_MAX ? static_cast<int>(left) : INT_MAX;
  }
  bool Passed() const { return !forever_ && Clock::now() >= due_; }

 private:
  explicit Deadline(Clock::time_point due) : forever_(false), due_(due) {}

  bool forever_;
  Clock::time_point due_;
};

}  // namespace zep

#endif  // ZEP_DEADLINE_H
