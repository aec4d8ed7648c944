// host_plumbing.h: what makes the echo responder and the ping client hosts of the module: they
// own the records, bind a CPI-C provider through cciLu62LoadDLLs, use the host-service stand-ins
// for memory, traces and error reports, print a failure from its report, and share the options
// that say which provider to load. The segments they exchange are ping_segments.h's.
#ifndef ZEP_TOOLS_HOST_PLUMBING_H
#define ZEP_TOOLS_HOST_PLUMBING_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "output.h"
#include "tool_names.h"
#include "zepcc62a.h"

namespace zeptool {

inline constexpr char kDefaultTpName[] = "ZEPECHO";
// A symbolic destination goes in the connection name, of which the module gives cminit the first
// 8 characters: CPI-C's names of side information are no longer.
inline constexpr std::size_t kSymDestWidth = 8;

// Copies text into a blank-padded fixed-width field; false when it does not fit.
bool SetField(char* field, std::size_t width, std::string_view text);
template <std::size_t N>
bool SetField(char (&field)[N], std::string_view text) {
  return SetField(field, N, text);
}

// The text of a fixed-width field: up to its first NUL, without the blanks that pad it.
std::string Trimmed(const char* field, std::size_t width);

// A channel definition with every character field blank, no conversation identifier handed in,
// and the given CPI-C libraries (one or two, at most 15 characters each) in the provider slots.
// False, with *error set, when a library name does not fit.
bool InitChannel(cciChannelDef* def, const std::vector<std::string>& libraries, std::string* error);

// A conversation block and the inserts area its error reports fill, owned together.
struct Conversation {
  cciConvBlock block{};
  cciErrorInserts inserts{};
  Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
};

// Binds the module to the provider the channel definition names. When that fails, prints the
// failure and where the library is looked for, and returns false.
bool LoadProvider(const char* tool, cciCallEnv* env, cciChannelDef* def,
                  Conversation* conversation);

// The calling thread's environment: its diagnostic area from the common services, with the
// entry and exit trace switched on when the host trace is.
cciCallEnv ThreadEnvironment();

// -v: switches the host trace on for the process (function, parameter and data traces) and
// tells the user where it goes. Call it before any thread is started.
void EnableHostTrace(const char* tool);
bool HostTraceOn();

// Error reports of the stand-in go to the tool's standard error with the tool's name, and only
// with -v: without it the tool prints each failure itself, from the conversation's inserts.
void RouteErrorLines(const char* tool);

// Prints "<tool>: <call> failed: NAME (0x...)" and the inserts of the error report the failure
// made, if it made one, to standard error.
void PrintFailure(const char* tool, const char* call, uint32_t reason,
                  const Conversation& conversation);

// From now on the lines of PrintFailure, PrintHistoryTail and the host's error lines start with
// the time (UTC).
void TimeLines();

// -v: the last records of the thread's function history as a call tree, to standard error.
void PrintHistoryTail(const char* tool, const ThreadDiagArea* area);

// What the host services saw in this process: a clean run has no report, no failure capture and
// no receive buffer left unreturned.
struct HostTally {
  uint32_t reports = 0;
  uint32_t captures = 0;
  uint32_t buffers_out = 0;
  bool Clean() const { return reports == 0 && captures == 0 && buffers_out == 0; }
};
HostTally TallyHost();
std::string DescribeTally(const HostTally& tally);

// The options both conversing tools take: -l (the CPI-C libraries), -q, -v, and --version;
// CLI11 adds -h.
struct SharedOptions {
  std::vector<std::string> libraries;
  bool quiet = false;
  bool verbose = false;
};
void AddSharedOptions(CLI::App& app, SharedOptions* options, const char* quiet_help);

// After the options: the TCP/IP provider when no library was named.
void DefaultLibraries(SharedOptions* options);

}  // namespace zeptool

#endif  // ZEP_TOOLS_HOST_PLUMBING_H
