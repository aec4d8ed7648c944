// The shared time limit: what it says is left, at its ends and in between.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "zep_deadline.h"

namespace {

using zep::Deadline;

TEST(DeadlineTest, LeftIsClampedForACallThatWaits) {
  using namespace std::chrono_literals;
  const struct {
    const char* what;
    Deadline deadline;
    int least, most;
    bool passed;
  } kRows[] = {
      {"no limit", Deadline(Deadline::kForever), Deadline::kForever, Deadline::kForever, false},
      {"any negative time-out is no limit", Deadline(-5), Deadline::kForever, Deadline::kForever,
       false},
      {"none at all", Deadline(0), 0, 0, true},
      {"already past", Deadline(-1s), 0, 0, true},
      {"an hour", Deadline(3600 * 1000), 3500 * 1000, 3600 * 1000, false},
      {"longer than an int holds", Deadline(std::chrono::hours(24 * 30)), INT_MAX, INT_MAX, false},
      {"begun earlier, ending in a second", Deadline::Until(Deadline::Clock::now() + 1s), 1, 1000,
       false},
      {"begun earlier, ended already", Deadline::Until(Deadline::Clock::now() - 1s), 0, 0, true},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    const int left = row.deadline.LeftMs();
    EXPECT_GE(left, row.least);
    EXPECT_LE(left, row.most);
    EXPECT_EQ(row.deadline.Passed(), row.passed);
    EXPECT_EQ(row.deadline.forever(), row.least == Deadline::kForever);
  }
}

}  // namespace
