// tcp_limits.h: places in the process's limits, each owned by the object that holds it.
//
// A Counter counts the places taken against a limit; TryTake gives a Slot, or nothing when the
// limit is reached. A Slot is move-only and gives its place back when destroyed, so a place has
// one owner at a time: handing an object on hands its place on with it, and no path can leak a
// place or give one back twice. A link owns its connection's place (tcp_link.h), a conversation
// its conversation's (tcp_engine.h).
#ifndef CPICTCP_TCP_LIMITS_H
#define CPICTCP_TCP_LIMITS_H

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace cpictcp {

class Counter;

class Slot {
 public:
  Slot(Slot&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
  Slot& operator=(Slot&& other) noexcept {
    if (this != &other) {
      Release();
      counter_ = std::exchange(other.counter_, nullptr);
    }
    return *this;
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { Release(); }

 private:
  friend class Counter;
  explicit Slot(Counter* counter) : counter_(counter) {}
  inline void Release();

  Counter* counter_ = nullptr;
};

class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // A place, when fewer than limit are taken. Places taken at once on several threads never
  // together pass the limit.
  std::optional<Slot> TryTake(uint32_t limit) {
    uint32_t now = taken_.load();
    while (now < limit) {
      if (taken_.compare_exchange_weak(now, now + 1)) return Slot(this);
    }
    return std::nullopt;
  }
  // The places taken now; by the time it is read another thread may have changed it.
  uint32_t Taken() const { return taken_.load(); }

 private:
  friend class Slot;
  std::atomic<uint32_t> taken_{0};
};

void Slot::Release() {
  if (counter_ != nullptr) counter_->taken_.fetch_sub(1);
  counter_ = nullptr;
}

// The process's limits: connections (being attached, waiting for cmaccp, kept as sessions or
// carrying a conversation) and conversations with a connection.
struct Places {
  Counter connections;
  Counter conversations;
};
Places& ThePlaces();

}  // namespace cpictcp

#endif  // CPICTCP_TCP_LIMITS_H
