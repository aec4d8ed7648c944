// Password checks and their throttle.
#include "tcp_password.h"

#include <algorithm>
#include <chrono>

#include "tcp_secret.h"

namespace cpictcp {
namespace {

CheckThrottle& TheThrottle() {
  // Never destroyed: an attach's thread may be checking while the process exits.
  static CheckThrottle* throttle = new CheckThrottle;
  return *throttle;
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

std::optional<CheckThrottle::Place> CheckThrottle::Take(const std::string& key, uint32_t limit,
                                                        uint32_t per_key, int wait_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto own = [&] {
    return std::find_if(by_key_.begin(), by_key_.end(),
                        [&](const auto& entry) { return entry.first == key; });
  };
  if (!freed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
        const auto entry = own();
        return taken_ < limit && (entry == by_key_.end() || entry->second < per_key);
      })) {
    return std::nullopt;
  }
  // Copied before anything is counted: memory that runs out leaves the counts as they were.
  std::string place_key = key;
  const auto entry = own();
  if (entry == by_key_.end()) {
    by_key_.emplace_back(key, 1);
  } else {
    ++entry->second;
  }
  ++taken_;
  return Place(this, std::move(place_key));
}

void CheckThrottle::GiveBack(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --taken_;
    for (auto entry = by_key_.begin(); entry != by_key_.end(); ++entry) {
      if (entry->first != key) continue;
      if (--entry->second == 0) by_key_.erase(entry);
      break;
    }
  }
  // Waiters of different keys wait for different places: each looks again.
  freed_.notify_all();
}

PasswordCheck CheckPassword(const Config& config, const std::string& partner_lu,
                            const std::string& user_id, const Secret& password, int wait_ms) {
  const uint32_t per_lu = std::min(config.limits.checks_per_lu, config.limits.checks);
  // Held however the check ends: the digest's library may run out of memory.
  const std::optional<CheckThrottle::Place> place =
      TheThrottle().Take(UpperCased(partner_lu), config.limits.checks, per_lu, wait_ms);
  if (!place) return PasswordCheck::kBusy;
  return PasswordAccepted(config, user_id, password) ? PasswordCheck::kAccepted
                                                     : PasswordCheck::kRejected;
}

}  // namespace cpictcp
