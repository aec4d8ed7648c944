/*
 * Runs a thread that waits until the destructor sets done_ or the limit passes, and aborts the
 * process in the latter case.
 */
#include "support/watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace zeptest {

Watchdog::Watchdog(std::chrono::seconds limit, const char* what)
    : limit_(limit), what_(what), thread_([this] { Watch(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
  thread_.join();
}

void Watchdog::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate also catches a done_ set before the wait began.
  if (!done_cv_.wait_for(lock, limit_, [this] { return done_; })) {
    std::fprintf(stderr, "%s within %lld s; stopping\n", what_,
                 static_cast<long long>(limit_.count()));
    std::abort();
  }
}

}  // namespace zeptest
