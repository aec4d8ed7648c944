// Kept sessions, both sides, and the one count of them per partner LU and mode.
#include "tcp_session.h"

#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "tcp_accept.h"
#include "tcp_diag.h"
#include "tcp_wire.h"

namespace cpictcp {
namespace {

// However many partners and modes: the connections limit bounds the kept sessions as well, and
// this bounds the list.
constexpr std::size_t kMaxKept = 1024;
// A kept session whose partner has not yet said it is free is waited for by an allocation that
// finds no free one, rather than a connection of its own made at once, until this long after
// it was kept: the partner sends kFree as soon as its side of the conversation is over, and a
// partner slower than that holds up no allocation again.
constexpr int kFreeWaitMs = 100;
// The frame after kFree, once it has begun, is read within this.
constexpr int kFrameMs = 1000;

using Clock = std::chrono::steady_clock;

class SessionCount;

// One kept session's place in the count of its key; leaves it when destroyed.
class SessionPlace {
 public:
  SessionPlace(SessionCount* count, std::string key) : count_(count), key_(std::move(key)) {}
  SessionPlace(SessionPlace&& other) noexcept
      : count_(std::exchange(other.count_, nullptr)), key_(std::move(other.key_)) {}
  SessionPlace& operator=(SessionPlace&& other) noexcept;
  SessionPlace(const SessionPlace&) = delete;
  SessionPlace& operator=(const SessionPlace&) = delete;
  ~SessionPlace() { Leave(); }
  const std::string& key() const { return key_; }

 private:
  void Leave();
  SessionCount* count_;
  std::string key_;
};

// Sessions kept per key, against limit sessions: the one place where that limit is enforced.
class SessionCount {
 public:
  std::optional<SessionPlace> TryEnter(const std::string& key, uint32_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = counts_.begin();
    while (entry != counts_.end() && entry->first != key) ++entry;
    const uint32_t now = entry == counts_.end() ? 0 : entry->second;
    if (now >= limit) {
      TCP_TRACE("session with %s not kept: %u kept already (limit sessions %u)", key.c_str(), now,
                limit);
      return std::nullopt;
    }
    if (entry == counts_.end()) {
      counts_.emplace_back(key, 1);
    } else {
      ++entry->second;
    }
    return SessionPlace(this, key);
  }

  void Leave(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto entry = counts_.begin(); entry != counts_.end(); ++entry) {
      if (entry->first != key) continue;
      // Keys without sessions are dropped, so that the list holds only partners kept now.
      if (--entry->second == 0) counts_.erase(entry);
      return;
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, uint32_t>> counts_;
};

SessionPlace& SessionPlace::operator=(SessionPlace&& other) noexcept {
  if (this != &other) {
    Leave();
    count_ = std::exchange(other.count_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void SessionPlace::Leave() {
  if (count_ != nullptr) count_->Leave(key_);
  count_ = nullptr;
}

// The two sides count apart: a process may both allocate to and accept from the same partner.
// Never destroyed: a session's thread may still run while the process exits.
SessionCount& AllocatingCount() {
  static SessionCount* count = new SessionCount;
  return *count;
}
SessionCount& AcceptingCount() {
  static SessionCount* count = new SessionCount;
  return *count;
}

// -- The allocating side ------------------------------------------------------------------------

struct Kept {
  SessionPlace place;
  std::string host;
  uint16_t port = 0;
  std::unique_ptr<Link> link;
  Clock::time_point since;
  bool free = false;  // kFree has been read

  const std::string& key() const { return place.key(); }
};

struct Sessions {
  std::mutex mutex;
  std::vector<Kept> kept;
};

Sessions& TheSessions() {
  // Never destroyed: a verb may run on another thread while the process exits.
  static Sessions* sessions = new Sessions;
  return *sessions;
}

enum class FreeState { kFree, kNotYet, kBroken };

// Reads the partner's kFree when it has come (or, with wait_ms, when it comes in that time).
FreeState ReadFree(Link& link, int wait_ms) {
  int error = 0;
  const int ready = link.WaitReadable(wait_ms, &error);
  if (ready == 0) return FreeState::kNotYet;
  if (ready < 0) return FreeState::kBroken;
  unsigned char bytes[kFrameHeaderLength];
  FrameHeader header{};
  if (link.Read(bytes, sizeof bytes, kFrameMs, &error) != RecvResult::kOk ||
      !DecodeHeader(bytes, &header) || header.type != FrameType::kFree) {
    return FreeState::kBroken;
  }
  return FreeState::kFree;
}

// True when the partner has sent nothing since kFree: a kept session it has closed (its time
// ran out) or one that carries bytes out of turn is not used.
bool Quiet(Link& link) {
  return !link.Readable();
}

// -- The accepting side -------------------------------------------------------------------------

// A kept session waiting for its next attach.
struct KeptJob {
  std::optional<SessionPlace> place;
  std::unique_ptr<Link> link;
  std::string peer;
  int idle_ms = 0;
};

void ServeKeptSession(void* argument) {
  std::unique_ptr<KeptJob> job(static_cast<KeptJob*>(argument));
  std::unique_ptr<Link> link = std::move(job->link);
  int error = 0;
  if (link->WaitReadable(job->idle_ms, &error) <= 0) {
    // Closed and its place given back before the line says so: the partner must not take a
    // session the line has called closed.
    link.reset();
    job->place.reset();
    TCP_TRACE("kept session with %s closed: no conversation for %d s (timeout session)",
              job->peer.c_str(), job->idle_ms / 1000);
    return;
  }
  // No longer waiting once something has come, before the attach is judged: the conversation it
  // brings may end, and want to be kept, before this thread does.
  job->place.reset();
  // The configuration when the attach comes, as for a first one; a session made under the
  // other setting of tls is not used under this one.
  const std::shared_ptr<const Config> config = ConfigForAttach();
  if (config == nullptr || config->tls != link->secure()) {
    TCP_TRACE("kept session with %s closed: tls is %s now", job->peer.c_str(),
              config != nullptr && config->tls ? "on" : "off");
    return;
  }
  ServeAttach(std::move(link), *config, job->peer.c_str(), true, config->limits.HandshakeMs());
}

}  // namespace

std::string SessionKey(const std::string& lu, const std::string& mode) {
  std::string key = UpperCased(lu);
  key.push_back(' ');
  key.append(mode);
  return key;
}

std::unique_ptr<Link> TakeSession(const std::string& key, const std::string& host, uint16_t port,
                                  bool secure, int max_idle_ms) {
  Sessions& sessions = TheSessions();
  std::vector<Kept> candidates;
  std::vector<Kept> dropped;  // closed once the lock is let go
  {
    std::lock_guard<std::mutex> lock(sessions.mutex);
    const Clock::time_point oldest = Clock::now() - std::chrono::milliseconds(max_idle_ms);
    std::vector<Kept> stay;
    stay.reserve(sessions.kept.size());
    for (Kept& kept : sessions.kept) {
      if (kept.since < oldest) {
        dropped.push_back(std::move(kept));
      } else if (kept.key() == key) {
        // One kept at another address is to a partner that has moved since.
        (kept.host == host && kept.port == port ? candidates : dropped).push_back(std::move(kept));
      } else {
        stay.push_back(std::move(kept));
      }
    }
    sessions.kept.swap(stay);
  }
  std::unique_ptr<Link> taken;
  // The free ones first; then the oldest of the others, given a moment to become free.
  for (int pass = 0; pass < 2 && taken == nullptr; ++pass) {
    for (Kept& kept : candidates) {
      if (kept.link == nullptr) continue;
      if (kept.link->secure() != secure) {
        dropped.push_back(std::move(kept));
        continue;
      }
      if (!kept.free) {
        int wait_ms = 0;
        if (pass == 1) {
          wait_ms =
              zep::Deadline::Until(kept.since + std::chrono::milliseconds(kFreeWaitMs)).LeftMs();
        }
        const FreeState state = ReadFree(*kept.link, wait_ms);
        if (state == FreeState::kNotYet) continue;
        if (state == FreeState::kBroken) {
          dropped.push_back(std::move(kept));
          continue;
        }
        kept.free = true;
      }
      if (!Quiet(*kept.link)) {
        dropped.push_back(std::move(kept));
        continue;
      }
      // No longer kept: it carries a conversation now, and leaves the count with its entry.
      taken = std::move(kept.link);
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(sessions.mutex);
    for (Kept& kept : candidates) {
      if (kept.link != nullptr) sessions.kept.push_back(std::move(kept));
    }
  }
  if (!dropped.empty())
    TCP_TRACE("kept sessions closed: %u", static_cast<unsigned>(dropped.size()));
  return taken;
}

void KeepSession(const std::string& key, const std::string& host, uint16_t port,
                 std::unique_ptr<Link> link, uint32_t limit) {
  std::optional<SessionPlace> place = AllocatingCount().TryEnter(key, limit);
  if (!place) return;  // closed as `link` goes
  Sessions& sessions = TheSessions();
  std::lock_guard<std::mutex> lock(sessions.mutex);
  if (sessions.kept.size() >= kMaxKept) {
    TCP_TRACE("session to %s not kept: %u sessions kept in all", key.c_str(),
              static_cast<unsigned>(sessions.kept.size()));
    return;
  }
  sessions.kept.push_back(Kept{std::move(*place), host, port, std::move(link), Clock::now()});
}

void AwaitNextAttach(std::unique_ptr<Link> link, const std::string& partner_lu,
                     const std::string& mode, uint32_t limit, int idle_ms) {
  std::optional<SessionPlace> place =
      AcceptingCount().TryEnter(SessionKey(partner_lu, mode), limit);
  if (!place) return;
  unsigned char frame[kFrameHeaderLength];
  EncodeHeader(FrameType::kFree, 0, 0, frame);
  int error = 0;
  if (!link->Write(frame, sizeof frame, &error)) return;
  auto* job = new (std::nothrow) KeptJob;
  if (job == nullptr) return;
  job->place = std::move(place);
  job->peer = "LU " + partner_lu;
  job->idle_ms = idle_ms;
  job->link = std::move(link);
  // Not started, the job gives back its place in the count and closes the connection.
  if (!SeamStartThread(ServeKeptSession, job, &error)) delete job;
}

}  // namespace cpictcp
