// Password checks and the pool that runs them.
#include "tcp_password.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "tcp_diag.h"
#include "tcp_seam.h"
#include "tcp_secret.h"

namespace cpictcp {
namespace {

using Clock = std::chrono::steady_clock;

// Checks queued at most; more are refused at once (each is an attach whose partner proved its
// LU, so only partners with a certificate can come this far).
constexpr std::size_t kMaxQueued = 256;
// Threads of the pool at most, whatever `limit checks` says.
constexpr uint32_t kMaxWorkers = 64;

struct Pool {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::unique_ptr<CheckRequest>> queue;
  uint32_t workers = 0;
  // Checks running, in all and for each partner LU (only LUs with a check running have an
  // entry, so there are never more entries than checks).
  uint32_t running = 0;
  std::vector<std::pair<std::string, uint32_t>> by_lu;
};

Pool& ThePool() {
  // Never destroyed: the pool's threads may be checking while the process exits.
  static Pool* pool = new Pool;
  return *pool;
}

uint32_t RunningFor(const Pool& pool, const std::string& lu) {
  for (const auto& entry : pool.by_lu) {
    if (entry.first == lu) return entry.second;
  }
  return 0;
}

// A check may start when a place in all and one of its LU's are free.
bool MayStart(const Pool& pool, const CheckRequest& request) {
  const Limits& limits = request.config->limits;
  return pool.running < limits.checks &&
         RunningFor(pool, request.partner_lu) < std::min(limits.checks_per_lu, limits.checks);
}

void Started(Pool& pool, const std::string& lu) {
  ++pool.running;
  for (auto& entry : pool.by_lu) {
    if (entry.first == lu) {
      ++entry.second;
      return;
    }
  }
  pool.by_lu.emplace_back(lu, 1);
}

void Finished(Pool& pool, const std::string& lu) {
  --pool.running;
  for (auto entry = pool.by_lu.begin(); entry != pool.by_lu.end(); ++entry) {
    if (entry->first != lu) continue;
    if (--entry->second == 0) pool.by_lu.erase(entry);
    return;
  }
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

void Answer(CheckRequest& request, PasswordCheck result) {
  try {
    request.done(result);
  } catch (...) {
    // The request's owner closes what it held as the request goes.
  }
}

// A thread of the pool: runs the first queued check that may start, answers the ones whose
// deadline passed, and ends once the queue is empty.
void Work(void*) {
  Pool& pool = ThePool();
  std::unique_lock<std::mutex> lock(pool.mutex);
  for (;;) {
    const Clock::time_point now = Clock::now();
    std::unique_ptr<CheckRequest> next;
    Clock::time_point earliest = Clock::time_point::max();
    for (auto queued = pool.queue.begin(); queued != pool.queue.end(); ++queued) {
      // One that may start runs, whatever its deadline; one that may not and whose deadline
      // has passed is answered busy.
      if (MayStart(pool, **queued) || (*queued)->deadline <= now) {
        next = std::move(*queued);
        pool.queue.erase(queued);
        break;
      }
      earliest = std::min(earliest, (*queued)->deadline);
    }
    if (next == nullptr) {
      if (pool.queue.empty()) {
        --pool.workers;
        return;
      }
      pool.work.wait_until(lock, earliest);
      continue;
    }
    if (!MayStart(pool, *next)) {
      lock.unlock();
      Answer(*next, PasswordCheck::kBusy);
      next.reset();
      lock.lock();
      continue;
    }
    Started(pool, next->partner_lu);
    lock.unlock();
    const bool accepted = PasswordAccepted(*next->config, *next->user_id, *next->password);
    Answer(*next, accepted ? PasswordCheck::kAccepted : PasswordCheck::kRejected);
    const std::string lu = std::move(next->partner_lu);
    next.reset();
    lock.lock();
    Finished(pool, lu);
    // Checks of another LU may start now, and other threads may be waiting for one.
    pool.work.notify_all();
  }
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

bool SubmitCheck(std::unique_ptr<CheckRequest> request, int* error) {
  Pool& pool = ThePool();
  request->partner_lu = UpperCased(request->partner_lu);
  const uint32_t wanted = std::min(request->config->limits.checks, kMaxWorkers);
  std::unique_lock<std::mutex> lock(pool.mutex);
  if (wanted == 0 || pool.queue.size() >= kMaxQueued) {
    lock.unlock();
    Answer(*request, PasswordCheck::kBusy);
    return true;
  }
  CheckRequest* queued = request.get();
  pool.queue.push_back(std::move(request));
  const bool start = pool.workers < wanted && pool.workers < pool.queue.size() + pool.running;
  if (!start) {
    lock.unlock();
    pool.work.notify_one();
    return true;
  }
  ++pool.workers;
  lock.unlock();
  if (SeamStartThread(Work, nullptr, error)) return true;
  lock.lock();
  --pool.workers;
  if (pool.workers > 0) return true;  // one of them runs it
  // No thread to run it: it is taken back, unanswered.
  for (auto entry = pool.queue.begin(); entry != pool.queue.end(); ++entry) {
    if (entry->get() != queued) continue;
    std::unique_ptr<CheckRequest> mine = std::move(*entry);
    pool.queue.erase(entry);
    lock.unlock();
    mine->done = nullptr;
    return false;
  }
  return true;  // a thread that was just ending took it
}

PasswordCheck CheckPassword(const Config& config, const std::string& partner_lu,
                            const std::string& user_id, const Secret& password, int wait_ms) {
  struct Waiting {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    PasswordCheck result = PasswordCheck::kBusy;
  };
  auto waiting = std::make_shared<Waiting>();
  auto request = std::make_unique<CheckRequest>();
  request->config = &config;
  request->partner_lu = partner_lu;
  request->user_id = &user_id;
  request->password = &password;
  request->deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  request->done = [waiting](PasswordCheck result) {
    std::lock_guard<std::mutex> lock(waiting->mutex);
    waiting->result = result;
    waiting->done = true;
    waiting->answered.notify_one();
  };
  int error = 0;
  if (!SubmitCheck(std::move(request), &error)) {
    Log("cannot start a thread for a password check: %s", SeamErrorText(error).c_str());
    return PasswordCheck::kBusy;
  }
  std::unique_lock<std::mutex> lock(waiting->mutex);
  waiting->answered.wait(lock, [&] { return waiting->done; });
  return waiting->result;
}

}  // namespace cpictcp
