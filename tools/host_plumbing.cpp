// The host plumbing of the echo responder and the ping client.
#include "host_plumbing.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmem_host.h"
#include "tool_names.h"
#include "xcs_capture.h"
#include "xcs_host.h"

namespace zeptool {
namespace {

// Where FailureNotify leaves its code in the host's part of the block.
constexpr std::size_t kNotifySlot = 0;

// How many history records a failing tool shows with -v: the failing call and the few before.
constexpr std::size_t kHistoryTail = 24;

std::atomic<bool> host_trace_on{false};
std::atomic<bool> timed_lines{false};

// "<tool>: ", after the time when the tool asked for times on its lines.
std::string Prefix(const char* tool) {
  std::string prefix = timed_lines.load() ? UtcNow() + " " : std::string();
  return prefix + tool + ": ";
}

// The host's notification routine: it only notes the code, which PrintFailure then mentions.
int32_t NoteFailure(cciCallEnv*, cciConvBlock* block, int32_t*, int32_t code) {
  block->HostReserved[kNotifySlot] = static_cast<uint32_t>(code);
  return 0;
}

void ErrorLineSink(void* context, const char* line) {
  if (!host_trace_on.load()) return;
  std::fprintf(stderr, "%shost: %s\n", Prefix(static_cast<const char*>(context)).c_str(), line);
}

// A number of an error report, with what it means when the report says.
std::string DescribeNumber(int32_t number, bool cpic, bool is_errno) {
  std::string text = std::to_string(number);
  if (is_errno) {
    text += " (errno: ";
    text += seam::ErrorText(number);
    text += ")";
  } else if (cpic && std::strcmp(CpicRcName(number), "unknown") != 0) {
    text += " (";
    text += CpicRcName(number);
    text += ")";
  }
  return text;
}

std::string WithoutPadding(const char* text) {
  std::string trimmed(text);
  // Only runs of blanks at the end go: " (cmallc)" keeps its leading blank.
  while (trimmed.size() > 1 && trimmed.back() == ' ') trimmed.pop_back();
  return trimmed;
}

}  // namespace

bool SetField(char* field, std::size_t width, std::string_view text) {
  if (text.size() > width) return false;
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), text.size());
  return true;
}

std::string Trimmed(const char* field, std::size_t width) {
  std::string text(field, strnlen(field, width));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool InitChannel(cciChannelDef* def, const std::vector<std::string>& libraries,
                 std::string* error) {
  std::memset(def, ' ', sizeof *def);
  std::memset(def->GivenConversationId, 0xFF, sizeof def->GivenConversationId);
  if (libraries.empty() || libraries.size() > CCI_PROVIDER_LIBRARY_SLOTS) {
    *error = "one or two CPI-C libraries, please";
    return false;
  }
  for (std::size_t slot = 0; slot < CCI_PROVIDER_LIBRARY_SLOTS; ++slot) {
    char* field = def->ProviderLibrary[slot];
    std::memset(field, 0, CCI_PROVIDER_LIBRARY_LENGTH);
    if (slot >= libraries.size()) {
      field[0] = static_cast<char>(CCI_PROVIDER_SLOT_UNSET);
      continue;
    }
    const std::string& name = libraries[slot];
    if (name.empty() || name.size() >= CCI_PROVIDER_LIBRARY_LENGTH) {
      *error = "CPI-C library name \"" + name + "\" must have 1 to " +
               std::to_string(CCI_PROVIDER_LIBRARY_LENGTH - 1) +
               " characters (a file name found by the system's library search, not a path)";
      return false;
    }
    // The field was cleared above and the name is shorter than it, so its NUL is there.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(field, name.data(), name.size());
  }
  return true;
}

Conversation::Conversation() {
  block.ErrorInserts = &inserts;
  block.FailureNotify = &NoteFailure;
}

bool LoadProvider(const char* tool, cciCallEnv* env, cciChannelDef* def,
                  Conversation* conversation) {
  const uint32_t loaded = cciLu62LoadDLLs(env, def, &conversation->block);
  if (loaded == CCI_RC_OK) return true;
  PrintFailure(tool, "cciLu62LoadDLLs", loaded, *conversation);
  std::fprintf(stderr,
               "%s  (the library is looked for by the system's search rules:"
               " beside the module, or on LD_LIBRARY_PATH)\n",
               Prefix(tool).c_str());
  return false;
}

cciCallEnv ThreadEnvironment() {
  cciCallEnv env{};
  env.ThreadArea = xihThreadArea();
  if (env.ThreadArea != nullptr) env.ThreadArea->TraceActive = host_trace_on.load() ? 1u : 0u;
  return env;
}

void EnableHostTrace(const char* tool) {
  host_trace_on.store(true);
  xtrSetTrace(1);
  xihProcess.TraceOptions |= CCI_TRACE_OPTIONS_PARAMETERS;
  std::fprintf(stderr,
               "%shost trace on (function entries and exits, parameters, data), written to %s"
               " (set ZEPXCS2_OUTPUT to a file name to choose)\n",
               Prefix(tool).c_str(), xcsOutputName());
}

bool HostTraceOn() {
  return host_trace_on.load();
}

void RouteErrorLines(const char* tool) {
  cmemSetSink(&ErrorLineSink, const_cast<char*>(tool));
}

void PrintFailure(const char* tool, const char* call, uint32_t reason,
                  const Conversation& conversation) {
  std::fprintf(stderr, "%s%s failed: %s (0x%08x)\n", Prefix(tool).c_str(), call, ReasonName(reason),
               reason);
  const cciErrorInserts& in = conversation.inserts;
  // The stand-in keeps the reason of the last report beside its inserts; a reason that came
  // from a host service rather than from a report leaves it different.
  if (in.Reason != reason) {
    std::fprintf(stderr, "%s  no error report was made for it\n", Prefix(tool).c_str());
  } else {
    // Partner names come blank padded to their field's width; the padding says nothing.
    const std::string texts[3] = {WithoutPadding(in.Text1), WithoutPadding(in.Text2),
                                  WithoutPadding(in.Text3)};
    const bool cpic = std::strcmp(in.Text2, "CPI-C") == 0;
    const bool is_errno = std::strcmp(in.Text3, "errno") == 0;
    std::fprintf(stderr,
                 "%s  error report: number1 %s, number2 %s, text1 \"%s\", text2 \"%s\", "
                 "text3 \"%s\"\n",
                 Prefix(tool).c_str(), DescribeNumber(in.Number1, cpic, false).c_str(),
                 DescribeNumber(in.Number2, cpic && in.Number2 != in.Number1, is_errno).c_str(),
                 texts[0].c_str(), texts[1].c_str(), texts[2].c_str());
  }
  // Several causes look alike here (nobody answering, a stale address, a certificate not the
  // one pinned, a refusal by the partner); the provider's log names the one it met, by default.
  if (reason == CCI_RC_ALLOC_RETRY || reason == CCI_RC_ALLOC_FAILED ||
      reason == CCI_RC_ALLOC_BAD_PARAMETER || reason == CCI_RC_CONN_REJECTED) {
    std::fprintf(stderr,
                 "%s  (the CPI-C provider's own log tells why: the TCP/IP provider's is standard"
                 " error, or the file its log statement names)\n",
                 Prefix(tool).c_str());
  }
  // A bad segment is captured with the bytes received; say where that went.
  if (reason == CCI_RC_BAD_SEGMENT && xcsLastCaptureFile()[0] != '\0') {
    std::fprintf(stderr, "%s  failure capture written to %s (zepdiag -f decodes it)\n",
                 Prefix(tool).c_str(), xcsLastCaptureFile());
  }
  const uint32_t notified = conversation.block.HostReserved[kNotifySlot];
  if (conversation.block.StateMark == '?' || notified != 0) {
    std::fprintf(stderr, "%s  conversation marked \"%c\", host notified with code %u\n",
                 Prefix(tool).c_str(), conversation.block.StateMark, notified);
  }
}

void TimeLines() {
  timed_lines.store(true);
}

void PrintHistoryTail(const char* tool, const ThreadDiagArea* area) {
  if (area == nullptr) return;
  const std::vector<uint32_t> records =
      RingInOrder(area->FuncHistory, CCI_FUNC_HISTORY_SIZE, area->HistoryIndex, kHistoryTail);
  std::fprintf(stderr, "%s  the thread's last calls, oldest first (zepdiag decodes more):\n",
               Prefix(tool).c_str());
  for (const std::string& line : CallTree(records)) {
    std::fprintf(stderr, "%s    %s\n", Prefix(tool).c_str(), line.c_str());
  }
}

HostTally TallyHost() {
  cmemCounters comms{};
  cmemGetCounters(&comms);
  xcsCounters common{};
  xcsGetCounters(&common);
  HostTally tally;
  tally.reports = comms.ReportCalls;
  tally.captures = common.ProbeCalls;
  tally.buffers_out = comms.Outstanding;
  return tally;
}

std::string DescribeTally(const HostTally& tally) {
  return std::to_string(tally.reports) + " error report(s), " + std::to_string(tally.captures) +
         " failure capture(s), " + std::to_string(tally.buffers_out) +
         " receive buffer(s) not returned";
}

void AddSharedOptions(CLI::App& app, SharedOptions* options, const char* quiet_help) {
  app.add_option("-l,--library", options->libraries,
                 std::string("CPI-C library, once or twice (default ") + seam::TcpipLibrary() +
                     "): a file name the system's library search finds, not a path")
      ->type_name("NAME")
      ->check(NameOf(CCI_PROVIDER_LIBRARY_LENGTH - 1))
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("-q,--quiet", options->quiet, quiet_help);
  app.add_flag("-v,--verbose", options->verbose,
               "host trace on (says where it goes); a failure shows the thread's recent calls");
  // What the provider, the bridge and the host services read from the environment of a tool
  // that converses (cpictcp.conf(5) and the tools' manual pages say more).
  app.footer(
      "Environment:\n"
      "  CPICTCP_CONFIG       the TCP/IP provider's configuration file (man cpictcp.conf)\n"
      "  CPICTCP_LOCAL_LU     the LU this process speaks as, over the file's local statement\n"
      "  CPICTCP_TRACE        the provider's trace: a file name, or - for standard error\n"
      "  CPICBR_LIBRARY       with -l libcpicbr.so: the CPI-C library the bridge loads\n"
      "  ZEPXCS2_OUTPUT       where the host trace and error reports go (default: standard error)\n"
      "  ZEPXCS2_CAPTURE_DIR  the folder for failure-capture files (zepdiag -f decodes them)");
}

void DefaultLibraries(SharedOptions* options) {
  if (options->libraries.empty()) options->libraries.push_back(seam::TcpipLibrary());
}

}  // namespace zeptool
