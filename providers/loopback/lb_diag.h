// lb_diag.h: the loopback provider's own diagnostics. Nothing is written unless CPICLB_TRACE
// names a file ("-": standard error), except configuration problems, which go to standard error
// when no trace file is set, since a verb can only return a code for them. No password, and
// nothing derived from one, is ever written.
#ifndef CPICLB_LB_DIAG_H
#define CPICLB_LB_DIAG_H

namespace cpiclb {

inline constexpr char kTraceVariable[] = "CPICLB_TRACE";

// One trace line (printf format), only while tracing is on.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One line about a problem the user must fix; the same text is not repeated twice in a row.
void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace cpiclb

#endif  // CPICLB_LB_DIAG_H
