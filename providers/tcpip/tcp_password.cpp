// Password checks and their throttle.
#include "tcp_password.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tcp_secret.h"

namespace cpictcp {
namespace {

// Checks running, in all and for each partner LU (only LUs with a check running have an entry,
// so there are never more entries than checks).
struct Throttle {
  std::mutex mutex;
  std::condition_variable done;
  uint32_t running = 0;
  std::vector<std::pair<std::string, uint32_t>> by_lu;
};

Throttle& TheThrottle() {
  // Never destroyed: an attach's thread may be checking while the process exits.
  static Throttle* throttle = new Throttle;
  return *throttle;
}

// One of the places in all and one of those the partner LU may have at once. An LU whose own
// places are taken waits without holding one of all, so that another partner's check starts at
// once whatever this one sends.
bool TakeCheck(const std::string& key, const Limits& limits, int wait_ms) {
  Throttle& throttle = TheThrottle();
  const uint32_t per_lu = std::min(limits.checks_per_lu, limits.checks);
  std::unique_lock<std::mutex> lock(throttle.mutex);
  auto own = [&] {
    return std::find_if(throttle.by_lu.begin(), throttle.by_lu.end(),
                        [&](const auto& entry) { return entry.first == key; });
  };
  if (!throttle.done.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
        const auto entry = own();
        return throttle.running < limits.checks &&
               (entry == throttle.by_lu.end() || entry->second < per_lu);
      })) {
    return false;
  }
  const auto entry = own();
  if (entry == throttle.by_lu.end()) {
    throttle.by_lu.emplace_back(key, 1);
  } else {
    ++entry->second;
  }
  ++throttle.running;
  return true;
}

void ReturnCheck(const std::string& key) {
  Throttle& throttle = TheThrottle();
  {
    std::lock_guard<std::mutex> lock(throttle.mutex);
    --throttle.running;
    for (auto entry = throttle.by_lu.begin(); entry != throttle.by_lu.end(); ++entry) {
      if (entry->first != key) continue;
      if (--entry->second == 0) throttle.by_lu.erase(entry);
      break;
    }
  }
  // Waiters of different LUs wait for different places: each looks again.
  throttle.done.notify_all();
}

bool PasswordAccepted(const Config& config, const std::string& user_id, const Secret& password) {
  const UserEntry* user = config.FindUser(user_id);
  if (user != nullptr) return VerifyPassword(password.data(), password.size(), user->digest);
  // An unknown user costs what the table's most expensive line costs, so that timing does not
  // tell an unknown user from a known one with a wrong password.
  PasswordDigest decoy;
  decoy.iterations = config.MostIterations();
  VerifyPassword(password.data(), password.size(), decoy);
  return false;
}

}  // namespace

PasswordCheck CheckPassword(const Config& config, const std::string& partner_lu,
                            const std::string& user_id, const Secret& password, int wait_ms) {
  const std::string key = UpperCased(partner_lu);
  if (!TakeCheck(key, config.limits, wait_ms)) return PasswordCheck::kBusy;
  // Given back however the check ends: the digest's library may run out of memory.
  struct Running {
    const std::string& key;
    ~Running() { ReturnCheck(key); }
  } running{key};
  return PasswordAccepted(config, user_id, password) ? PasswordCheck::kAccepted
                                                     : PasswordCheck::kRejected;
}

}  // namespace cpictcp
