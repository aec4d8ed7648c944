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

#include "tsh_header.h"
#include "zepcc62a.h"

namespace zeptool {

// The loopback provider, installed beside the module; its name fits a ProviderLibrary slot.
inline constexpr char kLoopbackLibrary[] = "libcpiclb.so";
inline constexpr char kDefaultTpName[] = "ZEPECHO";

// The ping protocol's segments: "TSH " in ASCII, the big-endian length of the whole segment,
// then the payload. The client's last segment is the closing segment, "TSH ", length 12 and the
// text "END."; the responder does not echo it.
inline constexpr uint32_t kHeaderLength = zeptsh::kHeaderLength;
inline constexpr uint32_t kMaxSegment = 32762;  // the module's receive buffer
inline constexpr uint32_t kCloseSegmentLength = 12;

// Writes a segment of `length` bytes for iteration `iteration` into out (at least length
// bytes). The payload depends on the iteration, so an echo of an earlier segment never passes.
void BuildSegment(uint32_t length, uint32_t iteration, unsigned char* out);
// The length field of a segment's header (the first 8 bytes).
uint32_t SegmentLength(const unsigned char* header);
void BuildCloseSegment(unsigned char (&out)[kCloseSegmentLength]);
bool IsCloseSegment(const void* data, uint32_t length);

// Names for messages; "unknown" when the value has none.
const char* ReasonName(uint32_t reason);
const char* CpicRcName(int32_t rc);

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

// What the host services saw in this process: a clean run has no report, no failure capture and
// no receive buffer left unreturned.
struct HostTally {
  uint32_t reports = 0;
  uint32_t captures = 0;
  uint32_t buffersOut = 0;
  bool Clean() const { return reports == 0 && captures == 0 && buffersOut == 0; }
};
HostTally TallyHost();
std::string DescribeTally(const HostTally& tally);

// The options both tools take: -l (the CPI-C libraries), -q, -v and -h.
struct SharedOptions {
  std::vector<std::string> libraries;
  bool quiet = false;
  bool verbose = false;
};

// Takes an option of getopt_long that is one of the shared ones; -h prints the usage to standard
// output and exits. Anything else is a wrong option: the usage goes to standard error and the
// result is false.
bool TakeSharedOption(int option, SharedOptions* options, void (*usage)(std::FILE*));

// After the options: false, with a message, when an operand follows them; the loopback provider
// when no library was named.
bool FinishSharedOptions(const char* tool, int argc, char** argv, SharedOptions* options);

// A decimal number within [minimum, maximum]; false for anything else.
bool ParseNumber(const char* text, uint32_t minimum, uint32_t maximum, uint32_t* out);

// Overwrites memory that held a secret in a way the compiler keeps.
void Wipe(void* data, std::size_t length);

}  // namespace zeptool

#endif  // ZEP_TOOLS_TOOL_COMMON_H
