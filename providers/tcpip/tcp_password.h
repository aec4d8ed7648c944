// tcp_password.h: the check of a conversation's user id and password against the users of the
// configuration, and the throttle that bounds how many run at once.
//
// A check costs a slow digest on purpose, so a partner that sends many attaches at once could
// otherwise take every processor; the throttle makes the surplus wait, and refuses those that
// wait too long, without holding up attaches that need no check.
#ifndef CPICTCP_TCP_PASSWORD_H
#define CPICTCP_TCP_PASSWORD_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tcp_config.h"
#include "tcp_wire.h"

namespace cpictcp {

// Places for checks running at once, in all and for each partner LU. Take waits for one; the
// place it gives is move-only and gives itself back, waking those waiting, when destroyed.
class CheckThrottle {
 public:
  class Place {
   public:
    Place(Place&& other) noexcept
        : throttle_(std::exchange(other.throttle_, nullptr)), key_(std::move(other.key_)) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place() {
      if (throttle_ != nullptr) throttle_->GiveBack(key_);
    }

   private:
    friend class CheckThrottle;
    Place(CheckThrottle* throttle, std::string key) : throttle_(throttle), key_(std::move(key)) {}
    CheckThrottle* throttle_;
    std::string key_;
  };

  CheckThrottle() = default;
  CheckThrottle(const CheckThrottle&) = delete;
  CheckThrottle& operator=(const CheckThrottle&) = delete;

  // A place once fewer than limit are taken in all and fewer than per_key for key; nothing when
  // none came free within wait_ms. A key whose own places are taken waits without holding one
  // of all, so that another key's check starts at once whatever this one sends.
  std::optional<Place> Take(const std::string& key, uint32_t limit, uint32_t per_key, int wait_ms);

 private:
  void GiveBack(const std::string& key);

  std::mutex mutex_;
  std::condition_variable freed_;
  uint32_t taken_ = 0;
  // Only keys with a place taken have an entry, so there are never more entries than places.
  std::vector<std::pair<std::string, uint32_t>> by_key_;
};

enum class PasswordCheck { kAccepted, kRejected, kBusy };

// One check for the pool. What it points to stays valid until done has been called.
struct CheckRequest {
  const Config* config = nullptr;
  std::string partner_lu;
  const std::string* user_id = nullptr;
  const Secret* password = nullptr;
  // The last moment the check may start; after it, done is called with kBusy.
  std::chrono::steady_clock::time_point deadline;
  // Called once, on a thread of the pool, with the result; it must not throw.
  std::function<void(PasswordCheck)> done;
};

// Queues the check. False, with *error and done never called, when the pool has no thread and
// cannot start one; a full queue answers kBusy at once instead.
bool SubmitCheck(std::unique_ptr<CheckRequest> request, int* error);

// kAccepted when the configuration has the user and the password matches its digest. At most
// config.limits.checks run at once in the process, and of those at most checks_per_lu for
// attaches from one partner LU; kBusy when none came free within wait_ms. An unknown user costs
// what the table's most expensive line costs, so that timing does not tell user ids.
PasswordCheck CheckPassword(const Config& config, const std::string& partner_lu,
                            const std::string& user_id, const Secret& password, int wait_ms);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_PASSWORD_H
