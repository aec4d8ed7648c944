// Password checks against the configuration's users, and the throttle that bounds how many run
// at once.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/watchdog.h"
#include "tcp_password.h"
#include "tcp_secret.h"

namespace {

using cpictcp::CheckThrottle;
using cpictcp::PasswordCheck;

TEST(TcpipPasswordTest, OnlyTheRightPasswordOfAKnownUserIsAccepted) {
  cpictcp::Config config;
  cpictcp::UserEntry alice;
  alice.user_id = "alice";
  ASSERT_TRUE(cpictcp::MakeDigest("wonder land", 11, cpictcp::kMinIterations, &alice.digest));
  config.users.push_back(alice);
  cpictcp::Config no_users;
  const struct {
    const char* what;
    const cpictcp::Config* config;
    const char* user_id;
    const char* password;
    PasswordCheck expected;
  } kRows[] = {
      {"the right password", &config, "alice", "wonder land", PasswordCheck::kAccepted},
      {"a wrong password", &config, "alice", "wonderland", PasswordCheck::kRejected},
      {"no password", &config, "alice", "", PasswordCheck::kRejected},
      {"user ids compare exactly", &config, "Alice", "wonder land", PasswordCheck::kRejected},
      {"an unknown user", &config, "bob", "wonder land", PasswordCheck::kRejected},
      {"a file without users", &no_users, "alice", "wonder land", PasswordCheck::kRejected},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    cpictcp::Secret password;
    ASSERT_TRUE(password.Assign(row.password, std::string(row.password).size()));
    EXPECT_EQ(cpictcp::CheckPassword(*row.config, "NET.A", row.user_id, password, 0), row.expected);
  }
  config.limits.checks = 0;
  cpictcp::Secret password;
  ASSERT_TRUE(password.Assign("wonder land", 11));
  EXPECT_EQ(cpictcp::CheckPassword(config, "NET.A", "alice", password, 0), PasswordCheck::kBusy)
      << "no check may run";
}

TEST(TcpipPasswordTest, TheThrottleLetsLimitRunAndWakesOneThatWaitsWhenOneEnds) {
  zeptest::Watchdog watchdog(std::chrono::seconds(120), "the throttle's waiter");
  CheckThrottle throttle;
  std::optional<CheckThrottle::Place> first = throttle.Take("A", 2, 2, 0);
  std::optional<CheckThrottle::Place> second = throttle.Take("B", 2, 2, 0);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(throttle.Take("C", 2, 2, 0)) << "both places are taken";
  EXPECT_FALSE(throttle.Take("C", 2, 2, 10)) << "and none comes free meanwhile";

  // A place handed on stays taken; given back, it goes to the one waiting.
  std::optional<CheckThrottle::Place> moved(std::move(*first));
  first.reset();
  EXPECT_FALSE(throttle.Take("C", 2, 2, 0));
  bool waiter_got = false;
  std::thread waiter([&] { waiter_got = throttle.Take("C", 2, 2, 60000).has_value(); });
  moved.reset();
  waiter.join();
  EXPECT_TRUE(waiter_got);
  second.reset();
  EXPECT_TRUE(throttle.Take("D", 1, 1, 0)) << "every place came back";
}

TEST(TcpipPasswordTest, OneKeyTakesNoMoreThanItsShareAndLeavesTheRestToOthers) {
  CheckThrottle throttle;
  std::optional<CheckThrottle::Place> a1 = throttle.Take("A", 3, 2, 0);
  std::optional<CheckThrottle::Place> a2 = throttle.Take("A", 3, 2, 0);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(throttle.Take("A", 3, 2, 0)) << "A has its share";
  std::optional<CheckThrottle::Place> b = throttle.Take("B", 3, 2, 0);
  EXPECT_TRUE(b) << "one of all is left, and B may have it";
  EXPECT_FALSE(throttle.Take("C", 3, 2, 0)) << "all are taken";
  a1.reset();
  EXPECT_TRUE(throttle.Take("A", 3, 2, 0)) << "A's own place came back";
}

}  // namespace
