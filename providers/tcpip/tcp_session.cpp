// Sessions of the allocating side: connections whose last conversation ended normally, kept
// for the next allocation to the same partner LU and mode at the same address.
#include <chrono>
#include <mutex>
#include <new>
#include <vector>

#include "tcp_diag.h"
#include "tcp_internal.h"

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

struct Kept {
  std::string key;
  std::unique_ptr<Link> link;
  Clock::time_point since;
  bool free = false;  // kFree has been read

  Kept() = default;
  Kept(Kept&&) = default;
  Kept& operator=(Kept&&) = default;
  // A session dropped is closed and gives its place in the connections limit back.
  ~Kept() {
    if (link == nullptr) return;
    link.reset();
    ReturnConnection();
  }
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
  if (link.Buffered() == 0) {
    int error = 0;
    const int ready = SeamWaitReadable(link.socket(), wait_ms, &error);
    if (ready == 0) return FreeState::kNotYet;
    if (ready < 0) return FreeState::kBroken;
  }
  unsigned char bytes[kFrameHeaderLength];
  FrameHeader header{};
  int error = 0;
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

}  // namespace

std::string SessionKey(const std::string& lu, const std::string& mode, const std::string& host,
                       uint16_t port) {
  std::string key = UpperCased(lu);
  key.push_back(' ');
  key.append(mode);
  key.push_back(' ');
  key.append(host);
  key.push_back(':');
  key.append(std::to_string(port));
  return key;
}

std::unique_ptr<Link> TakeSession(const std::string& key, bool secure, int max_idle_ms) {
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
      } else if (kept.key == key) {
        candidates.push_back(std::move(kept));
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
          const auto age =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - kept.since);
          wait_ms = age.count() < kFreeWaitMs ? kFreeWaitMs - static_cast<int>(age.count()) : 0;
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

void KeepSession(const std::string& key, std::unique_ptr<Link> link, uint32_t limit) {
  Kept kept;
  kept.key = key;
  kept.link = std::move(link);
  kept.since = Clock::now();
  Sessions& sessions = TheSessions();
  std::lock_guard<std::mutex> lock(sessions.mutex);
  std::size_t same = 0;
  for (const Kept& other : sessions.kept) {
    if (other.key == key) ++same;
  }
  if (same >= limit || sessions.kept.size() >= kMaxKept) {
    TCP_TRACE("session to %s not kept: %u kept already (limit sessions %u)", key.c_str(),
              static_cast<unsigned>(same), limit);
    return;  // closed as `kept` goes
  }
  sessions.kept.push_back(std::move(kept));
}

}  // namespace cpictcp
