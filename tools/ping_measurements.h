// ping_measurements.h: what zepping measures of a run (the allocation, each turn, how the
// conversation ended, what the host services saw) and its summary, as lines or as one JSON
// object. The conversation runs on the main thread; a stop or a time-out reads the measurements
// on another, so every field is kept under one mutex.
#ifndef ZEP_TOOLS_PING_MEASUREMENTS_H
#define ZEP_TOOLS_PING_MEASUREMENTS_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host_plumbing.h"

namespace zeptool {

using PingClock = std::chrono::steady_clock;

inline double Milliseconds(PingClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// What the summary says of the run's shape, as the command line asked for it.
struct PingShape {
  uint32_t size = 0;
  uint32_t pieces = 1;
  uint32_t consecutive = 1;
  uint32_t iterations = 0;
  bool one_way = false;
  bool json = false;
};

class Measurements {
 public:
  std::mutex& mutex() { return mutex_; }

  void Allocated(PingClock::duration took, const std::string& partner);
  void Turn(PingClock::duration took);
  // What the main thread is waiting for, for the time-out's message.
  void Waiting(const char* call, uint32_t turn);
  void Released(bool released);
  void Tallied(const HostTally& tally);

  // The summary lines or the JSON object of `tool`; the caller holds the mutex.
  void Print(const char* tool, const PingShape& shape, const char* outcome) const;
  // "cciLu62Receive in iteration 3"; the caller holds the mutex.
  std::string WaitingFor() const;

 private:
  std::mutex mutex_;
  PingClock::duration allocation_{};
  bool allocated_ = false;
  std::string partner_;
  std::vector<PingClock::duration> times_;
  std::string call_ = "cciLu62AllocConv";
  uint32_t turn_ = 0;
  bool released_ = false;
  HostTally tally_{};
};

}  // namespace zeptool

#endif  // ZEP_TOOLS_PING_MEASUREMENTS_H
