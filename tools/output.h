// output.h: what a tool writes that must not be lost, and the time its lines carry.
#ifndef ZEP_TOOLS_OUTPUT_H
#define ZEP_TOOLS_OUTPUT_H

#include <string>

namespace zeptool {

// Flushes standard output; false, with a message naming the error, when anything written to it
// since the start was lost (a full disk, a closed pipe).
bool OutputWritten(const char* tool);

// The time now in ISO 8601, UTC, to the millisecond: "2026-12-23T23:41:02.123Z".
std::string UtcNow();

}  // namespace zeptool

#endif  // ZEP_TOOLS_OUTPUT_H
