// zepecho: the echo responder. It accepts conversations for its TP name through the module and
// sends every segment it receives back unchanged, serving each conversation on a thread of its
// own, until it is stopped (SIGINT, SIGTERM) or has served the number of conversations asked for.
//
// The protocol, seen from here: the partner holds the send right first. It sends one or more
// segments, the last of them with the send right; they are echoed, in order, once the right has
// come (a single segment therefore at once), and the next receive hands the right back. After a
// one-way request (see ping_segments.h) each such turn is confirmed with one short segment instead.
// The partner's last segment is the closing segment, which is not echoed; the partner
// deallocates right behind it, so this side receives no more and releases. When the provider
// delivers the deallocation together with the closing segment, the release has nothing left to do
// and the module issues no verb; otherwise this side, not holding the send right, ends it
// abnormally, which the partner, already gone, never sees.
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host_plumbing.h"
#include "ping_segments.h"
#include "tool_seam.h"
#include "xcs_host.h"
#include "zepcmema.h"

namespace {

using namespace zeptool;

constexpr char kTool[] = "zepecho";
constexpr uint32_t kMaxCount = 1000000;
constexpr uint32_t kDefaultCap = 64;
constexpr uint32_t kMaxCap = 4096;
// Segments a partner may send before it hands over the turn; the responder keeps them until it
// may echo, so this bounds what one conversation can make it hold (64 x 32762 bytes).
constexpr std::size_t kMaxHeld = 64;
// From the module's own list, so that the counts follow it.
const uint16_t kCmrcvId = FunctionIdOf("cmrcv");
const uint16_t kFreeConvId = FunctionIdOf("cciLu62FreeConv");

struct Options : SharedOptions {
  std::string tp = kDefaultTpName;
  uint32_t count = 0;  // 0: until stopped
  uint32_t cap = kDefaultCap;
};

int ParseOptions(int argc, char** argv, Options* options) {
  CLI::App app("Accepts conversations through the LU 6.2 module and echoes every segment.", kTool);
  app.get_formatter()->column_width(30);
  // Acceptance reads the name up to a NUL, so it needs one byte of the field to spare.
  app.add_option("-t,--tp", options->tp, "TP name to accept conversations for (default ZEPECHO)")
      ->type_name("TP")
      ->check(NameOf(CCI_TP_NAME_LENGTH - 1));
  app.add_option("-n,--count", options->count,
                 "serve N conversations, then exit (default: until stopped)")
      ->type_name("N")
      ->check(CLI::Range(1u, kMaxCount));
  app.add_option("-c,--max-conversations", options->cap,
                 "conversations served at once; beyond them a new one is refused (default " +
                     std::to_string(kDefaultCap) + ")")
      ->type_name("N")
      ->check(CLI::Range(1u, kMaxCap));
  AddSharedOptions(app, options, "the summary and failures only");
  AddVersion(app, kTool);
  const int parsed = ParseCommandLine(app, argc, argv);
  if (parsed >= 0) return parsed;
  DefaultLibraries(options);
  if (options->libraries.size() > CCI_PROVIDER_LIBRARY_SLOTS) {
    std::fprintf(stderr, "%s: --library: one or two CPI-C libraries, please\n", kTool);
    return kExitUsage;
  }
  return -1;
}

// Every line starts with the time, in UTC, and is written out at once, to a file or a pipe as
// to a terminal: whoever watches the responder's log sees each conversation as it ends. (The
// line buffering asked for in main is full buffering in Windows' C runtime.)
__attribute__((format(printf, 2, 3))) void Line(std::FILE* out, const char* format, ...) {
  std::string text = UtcNow() + " " + kTool + ": ";
  char body[4096];
  va_list args;
  va_start(args, format);
  (void)std::vsnprintf(body, sizeof body, format, args);  // a longer line is cut
  va_end(args);
  text += body;
  text += '\n';
  std::fputs(text.c_str(), out);
  (void)std::fflush(out);  // with the output gone there is no one left to tell
}

// What every conversation thread reports to the rest of the process.
struct Totals {
  std::mutex mutex;
  std::condition_variable idle;
  uint32_t active = 0;
  uint32_t served = 0;
  uint32_t failed = 0;
  uint32_t refused = 0;  // accepted, then ended at once: the cap, or no thread
};

Totals& TheTotals() {
  static auto* totals = new Totals;  // never destroyed: a stop may end the process at any time
  return *totals;
}

// Lines of one conversation stay together however many threads report at once.
std::mutex& OutputMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// The function history of one call on this thread: the host owns the area, so it clears the
// ring before the call and reads back the records the module wrote.
class CallRecords {
 public:
  explicit CallRecords(ThreadDiagArea* area) : area_(area) {
    if (area_ == nullptr) return;
    std::memset(area_->FuncHistory, 0, sizeof area_->FuncHistory);
    area_->HistoryIndex = 0;
  }

  bool Known() const { return area_ != nullptr; }
  // True when the call wrote more records than the ring holds, so counts are lower bounds.
  bool Wrapped() const {
    return area_ != nullptr && area_->FuncHistory[CCI_FUNC_HISTORY_SIZE - 1] != 0;
  }
  // Entry records of the function or verb `id`.
  uint32_t Entries(uint16_t id) const {
    uint32_t count = 0;
    if (area_ == nullptr) return 0;
    for (uint32_t record : area_->FuncHistory) {
      if (record == (CCI_ENTRY_MARK | id)) ++count;
    }
    return count;
  }
  // Entry records of anything but the function `id` itself: the verbs it called.
  uint32_t OtherEntries(uint16_t id) const {
    uint32_t count = 0;
    if (area_ == nullptr) return 0;
    for (uint32_t record : area_->FuncHistory) {
      if ((record & CCI_ENTRY_MARK) == CCI_ENTRY_MARK && record != (CCI_ENTRY_MARK | id)) ++count;
    }
    return count;
  }

 private:
  ThreadDiagArea* area_;
};

// One accepted conversation, served on its own thread.
class Session {
 public:
  explicit Session(uint32_t number) : number_(number) {}
  ~Session() {
    for (void* data : held_) ccxFreeMem(&env_, &conv_.block, data);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  cciConvBlock* block() { return &conv_.block; }
  Conversation& conversation() { return conv_; }
  uint32_t number() const { return number_; }

  void Serve(bool quiet, bool verbose) {
    env_ = ThreadEnvironment();
    partner_ = Trimmed(conv_.block.PartnerLuName, CCI_PARTNER_NAME_LENGTH);
    const bool echoed = EchoAll();
    if (!echoed && verbose) {
      std::lock_guard<std::mutex> lock(OutputMutex());
      PrintHistoryTail(kTool, env_.ThreadArea);
    }
    Release(echoed);
    ok_ = echoed && release_rc_ == CM_OK;
    Report(echoed, quiet);
  }

  // Ends an accepted conversation that will not be served, on the accepting thread.
  void Refuse(cciCallEnv* env, const char* why) {
    const std::string partner = Trimmed(conv_.block.PartnerLuName, CCI_PARTNER_NAME_LENGTH);
    const uint32_t rc = cciLu62FreeConv(env, &conv_.block, 0, CCI_FREE_ABEND);
    std::lock_guard<std::mutex> lock(OutputMutex());
    Line(stderr, "conversation %u with %s refused: %s; ended abnormally, code %u (%s)", number_,
         partner.c_str(), why, rc, CpicRcName(static_cast<int32_t>(rc)));
  }

  bool ok() const { return ok_; }

 private:
  bool EchoAll() {
    for (;;) {
      uint32_t length = 0;
      void* data = nullptr;
      uint32_t failed = 0;
      CallRecords records(env_.ThreadArea);
      const uint32_t rc = cciLu62Receive(&env_, &conv_.block, &length, &data, &failed);
      const uint32_t received = records.Entries(kCmrcvId);
      const bool counted = records.Known() && !records.Wrapped();
      if (rc != CCI_RC_OK) return Fail("cciLu62Receive", rc);
      if (IsCloseSegment(data, length)) {
        ccxFreeMem(&env_, &conv_.block, data);
        closing_seen_ = true;
        return true;
      }
      if (conv_.block.PartnerDeallocated != 0) {
        // The partner ended the conversation with this segment: there is nobody to echo to.
        ccxFreeMem(&env_, &conv_.block, data);
        return true;
      }
      if (IsOneWayRequest(data, length)) {
        ccxFreeMem(&env_, &conv_.block, data);
        one_way_ = true;
      } else {
        ++segments_;
        bytes_ += length;
        pieces_ += received;
        pieces_lower_bound_ = pieces_lower_bound_ || !counted;
        if (one_way_) {
          ccxFreeMem(&env_, &conv_.block, data);
          ++in_turn_;
        } else if (!Hold(data)) {
          return false;
        }
      }
      // The turn is ours once the send right came with the last segment.
      if (conv_.block.InSendState != 0 && !Answer()) return false;
    }
  }

  bool Hold(void* data) {
    if (held_.size() >= kMaxHeld) {
      ccxFreeMem(&env_, &conv_.block, data);
      failed_call_ = "the partner's turn";
      too_many_ = true;
      return false;
    }
    held_.push_back(data);
    return true;
  }

  // The echoes of the segments held, in order, or the one-way confirmation of the turn.
  bool Answer() {
    uint32_t failed = 0;
    if (one_way_) {
      unsigned char confirmation[kConfirmLength];
      BuildConfirmation(in_turn_, confirmation);
      // The request's own turn carries no segment and is no turn of the run.
      if (in_turn_ != 0) ++turns_;
      in_turn_ = 0;
      const uint32_t sent =
          cciLu62Send(&env_, &conv_.block, sizeof confirmation, confirmation, &failed);
      return sent == CCI_RC_OK || Fail("cciLu62Send", sent);
    }
    while (!held_.empty()) {
      void* data = held_.front();
      held_.pop_front();
      const uint32_t length = zeptsh::SegmentLength(static_cast<const unsigned char*>(data));
      const uint32_t sent =
          cciLu62Send(&env_, &conv_.block, static_cast<int32_t>(length), data, &failed);
      ccxFreeMem(&env_, &conv_.block, data);
      if (sent != CCI_RC_OK) return Fail("cciLu62Send", sent);
    }
    ++turns_;
    return true;
  }

  bool Fail(const char* call, uint32_t rc) {
    failed_call_ = call;
    failed_rc_ = rc;
    return false;
  }

  void Release(bool echoed) {
    partner_deallocated_ = conv_.block.PartnerDeallocated != 0;
    CallRecords records(env_.ThreadArea);
    release_rc_ = cciLu62FreeConv(&env_, &conv_.block, 0, echoed ? 0 : CCI_FREE_ABEND);
    release_verbs_ = records.OtherEntries(kFreeConvId);
    release_verbs_known_ = records.Known();
  }

  void Report(bool echoed, bool quiet) {
    std::lock_guard<std::mutex> lock(OutputMutex());
    const std::string pieces =
        (pieces_lower_bound_ ? "at least " : "") + std::to_string(pieces_) + " piece(s)";
    std::string release;
    if (closing_seen_) release = "closing segment received; ";
    if (partner_deallocated_) release += "partner deallocated; ";
    if (!release_verbs_known_) {
      release += "released, code " + std::to_string(release_rc_);
    } else if (release_verbs_ == 0) {
      release += "release issued no verb";
    } else {
      release += "released with cmsdt and cmdeal, code " + std::to_string(release_rc_) + " (" +
                 CpicRcName(static_cast<int32_t>(release_rc_)) + ")";
    }
    const std::string what = one_way_ ? std::to_string(segments_) + " segment(s) confirmed in " +
                                            std::to_string(turns_) + " turn(s)"
                                      : std::to_string(segments_) + " segment(s) echoed";
    if (!echoed) {
      // One line that says it all, then the report's details.
      const std::string cause =
          too_many_ ? "more than " + std::to_string(kMaxHeld) + " segments without the turn"
                    : std::string(failed_call_) + " failed: " + ReasonName(failed_rc_);
      Line(stderr, "conversation %u with %s failed after %u segment(s): %s; %s", number_,
           partner_.c_str(), segments_, cause.c_str(), release.c_str());
      if (!too_many_) PrintFailure(kTool, failed_call_, failed_rc_, conv_);
    } else if (release_rc_ != CM_OK) {
      Line(stderr, "conversation %u with %s: %s; %s", number_, partner_.c_str(), what.c_str(),
           release.c_str());
    } else if (!quiet) {
      Line(stdout, "conversation %u with %s: %s, %llu bytes, received in %s; %s", number_,
           partner_.c_str(), what.c_str(), static_cast<unsigned long long>(bytes_), pieces.c_str(),
           release.c_str());
    }
  }

  uint32_t number_;
  bool ok_ = false;
  Conversation conv_;
  cciCallEnv env_{};
  std::string partner_;
  std::deque<void*> held_;  // received segments waiting for the turn, to be echoed in order
  bool one_way_ = false;
  uint32_t in_turn_ = 0;
  uint32_t turns_ = 0;
  bool too_many_ = false;
  uint32_t segments_ = 0;
  uint64_t bytes_ = 0;
  uint32_t pieces_ = 0;
  bool pieces_lower_bound_ = false;
  bool closing_seen_ = false;
  bool partner_deallocated_ = false;
  const char* failed_call_ = "";
  uint32_t failed_rc_ = 0;
  uint32_t release_rc_ = 0;
  uint32_t release_verbs_ = 0;
  bool release_verbs_known_ = false;
};

void ServeOnThread(Session* handed, bool quiet, bool verbose) {
  std::unique_ptr<Session> session(handed);
  session->Serve(quiet, verbose);
  const bool ok = session->ok();
  session.reset();
  Totals& totals = TheTotals();
  std::lock_guard<std::mutex> lock(totals.mutex);
  --totals.active;
  ++totals.served;
  if (!ok) ++totals.failed;
  totals.idle.notify_all();
}

// The summary and the exit code. Whoever comes first, the end of the last conversation or a
// stop, decides; the other waits here until the process is gone.
int Finish(const char* why) {
  static auto* finishing = new std::mutex;
  finishing->lock();
  Totals& totals = TheTotals();
  std::lock_guard<std::mutex> lock(totals.mutex);
  HostTally tally = TallyHost();
  // Conversations cut off by a stop still hold their buffers; that is not a fault of theirs.
  if (totals.active != 0) tally.buffers_out = 0;
  std::lock_guard<std::mutex> output(OutputMutex());
  Line(stdout, "%s: %u conversation(s) served, %u failed%s%s; %s", why, totals.served,
       totals.failed,
       totals.refused != 0 ? (", " + std::to_string(totals.refused) + " refused").c_str() : "",
       totals.active != 0 ? (", " + std::to_string(totals.active) + " cut off").c_str() : "",
       DescribeTally(tally).c_str());
  const bool written = OutputWritten(kTool);
  (void)std::fflush(nullptr);  // standard output's fate is known; the rest has nowhere to report
  return totals.failed == 0 && tally.Clean() && written ? 0 : kExitFailed;
}

// A stop ends the process from the watcher's thread: an acceptance may block in the provider
// for good.
void OnStop(const char* why, bool) {
  const int code = Finish((std::string("stopped (") + why + ")").c_str());
  seam::QuickExit(code);
}

// The tool itself; main runs it so that no exception ends the process.
int Run(int argc, char** argv) {
  seam::PrepareStops();
  Options options;
  if (const int code = ParseOptions(argc, argv, &options); code >= 0) return code;
  // Refused, it leaves the stream fully buffered: every line still goes out, only later.
  (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
  TimeLines();

  RouteErrorLines(kTool);
  if (options.verbose) EnableHostTrace(kTool);

  cciChannelDef def;
  std::string error;
  if (!InitChannel(&def, options.libraries, &error)) {
    std::fprintf(stderr, "%s: %s\n", kTool, error.c_str());
    return kExitUsage;
  }
  SetField(def.TpName, options.tp);
  def.TpName[options.tp.size()] = '\0';

  cciCallEnv env = ThreadEnvironment();
  {
    Conversation loader;
    if (!LoadProvider(kTool, &env, &def, &loader)) return kExitFailed;
  }
  seam::WatchStops(&OnStop);

  Line(stdout, "accepting conversations for TP %s%s, at most %u at once (pid %lu)",
       options.tp.c_str(),
       options.count != 0 ? (", " + std::to_string(options.count) + " to serve").c_str() : "",
       options.cap, seam::ProcessId());

  Totals& totals = TheTotals();
  for (uint32_t n = 1; options.count == 0 || n <= options.count; ++n) {
    auto session = std::make_unique<Session>(n);
    const uint32_t rc = cciLu62AcceptConv(&env, &def, session->block());
    if (rc != CCI_RC_OK) {
      {
        std::lock_guard<std::mutex> lock(OutputMutex());
        Line(stderr, "acceptance %u failed: %s (0x%08x); no more conversations are accepted", n,
             ReasonName(rc), rc);
        PrintFailure(kTool, "cciLu62AcceptConv", rc, session->conversation());
        if (options.verbose) PrintHistoryTail(kTool, env.ThreadArea);
      }
      {
        std::lock_guard<std::mutex> lock(totals.mutex);
        ++totals.failed;
      }
      break;
    }
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(totals.mutex);
      full = totals.active >= options.cap;
      if (full) {
        ++totals.refused;
      } else {
        ++totals.active;
      }
    }
    if (full) {
      session->Refuse(&env, ("already serving " + std::to_string(options.cap) +
                             " conversation(s), the most -c allows")
                                .c_str());
      continue;
    }
    // Handed over as a plain pointer: when the thread cannot start, the session is still ours
    // to refuse.
    Session* handed = session.release();
    try {
      std::thread(ServeOnThread, handed, options.quiet, options.verbose).detach();
    } catch (const std::system_error& failure) {
      session.reset(handed);
      {
        std::lock_guard<std::mutex> lock(totals.mutex);
        --totals.active;
        ++totals.refused;
      }
      session->Refuse(&env, (std::string("no thread to serve it: ") + failure.what()).c_str());
    }
  }

  {
    std::unique_lock<std::mutex> lock(totals.mutex);
    totals.idle.wait(lock, [&] { return totals.active == 0; });
  }
  return Finish("done");
}

}  // namespace

int main(int argc, char** argv) {
  return zeptool::GuardedMain(kTool, Run, argc, argv);
}
