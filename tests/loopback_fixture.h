// loopback_fixture.h: what the tests over the loopback provider share: a watchdog that bounds
// every provider wait, a fresh temporary folder for the configuration, and reading a file back.
#ifndef ZEP_TESTS_LOOPBACK_FIXTURE_H
#define ZEP_TESTS_LOOPBACK_FIXTURE_H

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace zeptest {

// Ends the program when a test outlives its limit, so that no provider wait hangs the run. The
// message is `what`, then the limit.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, const char* what)
      : limit_(limit), what_(what), thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_cv_.wait_for(lock, limit_, [this] { return done_; })) {
      std::fprintf(stderr, "%s within %lld s; stopping\n", what_,
                   static_cast<long long>(limit_.count()));
      std::abort();
    }
  }

  const std::chrono::seconds limit_;
  const char* const what_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;  // last: it starts watching once the rest is set up
};

// A new folder below TMPDIR (or /tmp) whose name starts with `name`; empty, with errno set, when
// none can be made.
inline std::string MakeTempFolder(const char* name) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + name + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return std::string();
  return pattern;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace zeptest

#endif  // ZEP_TESTS_LOOPBACK_FIXTURE_H
