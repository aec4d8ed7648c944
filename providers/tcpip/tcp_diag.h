// tcp_diag.h: the TCP/IP provider's own diagnostics.
//
// The log is always on: every refusal and failure an operator can act on, on the side where it
// happens, with the LU, the partner's address and the cause (never a password); configuration
// problems; connections given up. Each line starts with the time in UTC (ISO 8601, to the
// millisecond). It goes to standard error unless the configuration's `log` statement names a
// file. The trace is written only when CPICTCP_TRACE names a file ("-": standard error). Files
// are created readable by their owner only. No password, and nothing derived from one, is ever
// written.
#ifndef CPICTCP_TCP_DIAG_H
#define CPICTCP_TCP_DIAG_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace cpictcp {

inline constexpr char kTraceVariable[] = "CPICTCP_TRACE";

namespace internal {
// Set once the trace file is open; read on every verb, so a test of it is all a verb pays with
// the trace off.
extern std::atomic<bool> trace_on;
void TraceLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace internal

// Opens the trace named by CPICTCP_TRACE; called once as the library starts its first verb.
void StartTrace();
inline bool TraceOn() {
  return internal::trace_on.load(std::memory_order_relaxed);
}
// One trace line (printf format), only while tracing is on; the arguments are not evaluated
// otherwise.
#define TCP_TRACE(...)                                                     \
  do {                                                                     \
    if (::cpictcp::TraceOn()) ::cpictcp::internal::TraceLine(__VA_ARGS__); \
  } while (0)

// Sends the log to this file from now on (empty: standard error).
void SetLogFile(const std::string& path);
// One line of the log; also in the trace when that is on.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A problem the user must fix, in the log; the same text is not repeated twice in a row.
void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line about one partner: partner is its address as the line shows it ("host:port"), or its
// LU when no address is known. A partner that keeps being refused for the same cause cannot
// fill the log: the line is written the first time, and the same line again from the same host
// (whatever its port) within kRepeatInterval is only counted, the count written as one line
// per interval.
void LogAbout(const std::string& partner, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// "2026-12-25T09:30:00.250Z": the time as each line of the log and the trace starts with it.
std::string UtcTimestamp(std::chrono::system_clock::time_point when);

inline constexpr std::chrono::seconds kRepeatInterval{10};

// The counting behind LogAbout, apart from the clock and the file so that it can be shown to
// work: Note says whether a line is new (to be written now) or a repeat (counted); Due gives the
// lines that sum the repeats of every interval that has ended by now. Bounded: beyond
// kMaxKinds kinds at once, the lines of further kinds are counted together.
class RepeatCounter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxKinds = 64;

  // host: the partner's address without its port; line: the line with that host in place of the
  // address, which tells one kind of line from another.
  bool Note(const std::string& host, const std::string& line, Clock::time_point now);
  std::vector<std::string> Due(Clock::time_point now, Clock::duration interval);
  // Every count not yet written, as when the process ends.
  std::vector<std::string> All();

 private:
  struct Kind {
    std::string host;
    std::string line;
    Clock::time_point since;
    uint32_t repeats = 0;
  };
  static std::string Summary(const Kind& kind, Clock::duration interval);
  std::vector<Kind> kinds_;
  uint32_t others_ = 0;  // lines of kinds beyond kMaxKinds
  Clock::time_point others_since_;
};

// The host of "host:port" or "[v6-address]:port"; the text itself when it has no port.
std::string HostOf(const std::string& address);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_DIAG_H
