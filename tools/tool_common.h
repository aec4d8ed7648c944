// tool_common.h: what the echo responder and the ping client share. Both are hosts of the module:
// they own the records, bind a CPI-C provider through cciLu62LoadDLLs, and use the host-service
// stand-ins for memory, traces and error reports.
#ifndef ZEP_TOOLS_TOOL_COMMON_H
#define ZEP_TOOLS_TOOL_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tool_base.h"
#include "tool_names.h"
#include "tsh_header.h"
#include "zepcc62a.h"

namespace zeptool {

inline constexpr char kDefaultTpName[] = "ZEPECHO";
// A symbolic destination goes in the connection name, of which the module gives cminit the first
// 8 characters: CPI-C's names of side information are no longer.
inline constexpr std::size_t kSymDestWidth = 8;

// The ping protocol's segments: "TSH " in ASCII, the big-endian length of the whole segment,
// then the payload. The client's last segment is the closing segment, "TSH ", length 12 and the
// text "END."; the responder does not echo it.
inline constexpr uint32_t kHeaderLength = zeptsh::kHeaderLength;
inline constexpr uint32_t kMaxSegment = CCI_MAX_RECEIVE_LENGTH;  // the module's receive buffer
inline constexpr uint32_t kCloseSegmentLength = 12;

// Writes a segment of `length` bytes for iteration `iteration` into out (at least length
// bytes). The payload depends on the iteration, so an echo of an earlier segment never passes.
void BuildSegment(uint32_t length, uint32_t iteration, unsigned char* out);
// The length field of a segment's header (the first 8 bytes).
uint32_t SegmentLength(const unsigned char* header);
void BuildCloseSegment(unsigned char (&out)[kCloseSegmentLength]);
bool IsCloseSegment(const void* data, uint32_t length);

// One-way mode: the client's first segment is the request, "TSH ", length 12 and "1WAY". A
// responder that knows the mode answers it, and every later turn of segments, with one
// confirmation instead of echoes: "TSH ", length 16, "CONF" and the big-endian number of
// segments it received in that turn (0 for the request's own turn). A responder that does not
// know the mode echoes the request, which tells the client so.
inline constexpr uint32_t kConfirmLength = 16;
void BuildOneWayRequest(unsigned char (&out)[kCloseSegmentLength]);
bool IsOneWayRequest(const void* data, uint32_t length);
void BuildConfirmation(uint32_t count, unsigned char (&out)[kConfirmLength]);
// True, with the count, when data is a confirmation.
bool ReadConfirmation(const void* data, uint32_t length, uint32_t* count);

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

#endif  // ZEP_TOOLS_TOOL_COMMON_H
