// tcp_diag.h: the TCP/IP provider's own diagnostics.
//
// The log is always on: refused attaches and connections (with the partner's address, the LU it
// claimed and the user id, never a password), configuration problems and connections given up.
// It goes to standard error unless the configuration's `log` statement names a file. The trace
// is written only when CPICTCP_TRACE names a file ("-": standard error). Files are created
// readable by their owner only. No password, and nothing derived from one, is ever written.
#ifndef CPICTCP_TCP_DIAG_H
#define CPICTCP_TCP_DIAG_H

#include <atomic>
#include <string>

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

}  // namespace cpictcp

#endif  // CPICTCP_TCP_DIAG_H
