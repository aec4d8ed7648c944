// loopback_fixture.h: what the tests over the loopback provider share: a watchdog that bounds
// every provider wait, a fresh temporary folder for the configuration, reading a file back, and
// bytes shown as hex. Portable, so that the tests that also run on Windows use it too.
#ifndef ZEP_TESTS_LOOPBACK_FIXTURE_H
#define ZEP_TESTS_LOOPBACK_FIXTURE_H

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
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

// A new folder in the system's temporary folder (TMPDIR on POSIX) whose name starts with
// `name`; empty, with errno set, when none can be made.
inline std::string MakeTempFolder(const char* name) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) {
    errno = error.value();
    return std::string();
  }
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        base / (std::string(name) + "." + std::to_string(random()));
    if (std::filesystem::create_directory(candidate, error)) return candidate.string();
    if (error) break;
  }
  errno = error ? error.value() : EEXIST;
  return std::string();
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::string Hex(const unsigned char* data, std::size_t length) {
  std::string text;
  char pair[3];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", data[i]);
    text += pair;
  }
  return text;
}

}  // namespace zeptest

#endif  // ZEP_TESTS_LOOPBACK_FIXTURE_H
