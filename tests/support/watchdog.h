// watchdog.h: a deadline that ends the program, so that no wait on a partner can hang a test run.
#ifndef ZEP_TESTS_SUPPORT_WATCHDOG_H
#define ZEP_TESTS_SUPPORT_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zeptest {

// Ends the program when it outlives `limit` (it has failed by then, and the rest of the run
// goes on); the message is `what`, then the limit. It is a deadline against hanging, not a
// measure of speed: a limit is generous.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, const char* what);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void Watch();

  const std::chrono::seconds limit_;
  const char* const what_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;  // last: it starts watching once the rest is set up
};

}  // namespace zeptest

#endif  // ZEP_TESTS_SUPPORT_WATCHDOG_H
