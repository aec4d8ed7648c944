// Password checks and their throttle.
#include "tcp_password.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "tcp_secret.h"

namespace cpictcp {
namespace {

struct Throttle {
  std::mutex mutex;
  std::condition_variable done;
  uint32_t running = 0;
};

Throttle& TheThrottle() {
  // Never destroyed: an attach's thread may be checking while the process exits.
  static Throttle* throttle = new Throttle;
  return *throttle;
}

bool TakeCheck(uint32_t limit, int wait_ms) {
  Throttle& throttle = TheThrottle();
  std::unique_lock<std::mutex> lock(throttle.mutex);
  if (!throttle.done.wait_for(lock, std::chrono::milliseconds(wait_ms),
                              [&] { return throttle.running < limit; })) {
    return false;
  }
  ++throttle.running;
  return true;
}

void ReturnCheck() {
  Throttle& throttle = TheThrottle();
  {
    std::lock_guard<std::mutex> lock(throttle.mutex);
    --throttle.running;
  }
  throttle.done.notify_one();
}

bool PasswordAccepted(const Config& config, const std::string& user_id, const Secret& password) {
  const UserEntry* user = config.FindUser(user_id);
  if (user != nullptr) return VerifyPassword(password.data(), password.size(), user->digest);
  PasswordDigest decoy;
  decoy.iterations = config.users.empty() ? kMinIterations : config.users.front().digest.iterations;
  VerifyPassword(password.data(), password.size(), decoy);
  return false;
}

}  // namespace

PasswordCheck CheckPassword(const Config& config, const std::string& user_id,
                            const Secret& password, int wait_ms) {
  if (!TakeCheck(config.limits.checks, wait_ms)) return PasswordCheck::kBusy;
  // Given back however the check ends: the digest's library may run out of memory.
  struct Running {
    ~Running() { ReturnCheck(); }
  } running;
  return PasswordAccepted(config, user_id, password) ? PasswordCheck::kAccepted
                                                     : PasswordCheck::kRejected;
}

}  // namespace cpictcp
