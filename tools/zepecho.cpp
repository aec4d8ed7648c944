// zepecho: the echo responder. It accepts conversations for its TP name through the module and
// sends every segment it receives back unchanged, serving each conversation on a thread of its
// own, until it is stopped (SIGINT, SIGTERM) or has served the number of conversations asked for.
//
// The protocol, seen from here: the partner holds the send right first. Each segment arrives
// with the send right and is echoed at once; the next receive hands the right back. The
// partner's last segment is the closing segment, which is not echoed; the partner deallocates
// right behind it, so this side receives no more and releases. When the provider delivers the
// deallocation together with the closing segment, the release has nothing left to do and the
// module issues no verb; otherwise this side, not holding the send right, ends it abnormally,
// which the partner, already gone, never sees.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tool_common.h"
#include "xcs_host.h"
#include "zepcmema.h"

namespace {

using namespace zeptool;

constexpr char kTool[] = "zepecho";
constexpr uint32_t kMaxCount = 1000000;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr uint32_t kEntryMark = 0xF0000000u;
constexpr uint16_t kCmrcvId = 0x20C3;
constexpr uint16_t kFreeConvId = 0x201B;

struct Options : SharedOptions {
  std::string tp = kDefaultTpName;
  uint32_t count = 0;  // 0: until stopped
};

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: %s [options]\n"
               "Accepts conversations through the LU 6.2 module and echoes every segment.\n"
               "  -t, --tp TP          TP name to accept conversations for (default %s)\n"
               "  -n, --count N        serve N conversations, then exit (default: until"
               " SIGINT or SIGTERM)\n"
               "  -l, --library NAME   CPI-C library, once or twice (default %s)\n"
               "  -q, --quiet          the summary and failures only\n"
               "  -v, --verbose        host trace on (says where it goes)\n"
               "  -h, --help           this text\n",
               kTool, kDefaultTpName, kLoopbackLibrary);
}

bool ParseOptions(int argc, char** argv, Options* options) {
  static const option kLong[] = {{"tp", required_argument, nullptr, 't'},
                                 {"count", required_argument, nullptr, 'n'},
                                 {"library", required_argument, nullptr, 'l'},
                                 {"quiet", no_argument, nullptr, 'q'},
                                 {"verbose", no_argument, nullptr, 'v'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  for (;;) {
    const int c = getopt_long(argc, argv, "t:n:l:qvh", kLong, nullptr);
    if (c == -1) break;
    switch (c) {
      case 't':
        options->tp = optarg;
        break;
      case 'n':
        if (!ParseNumber(optarg, 1, kMaxCount, &options->count)) {
          std::fprintf(stderr, "%s: count must be 1 to %u\n", kTool, kMaxCount);
          return false;
        }
        break;
      default:
        if (!TakeSharedOption(c, options, &Usage)) return false;
    }
  }
  if (!FinishSharedOptions(kTool, argc, argv, options)) return false;
  // Acceptance reads the name up to a NUL, so it needs one byte of the field to spare.
  if (options->tp.empty() || options->tp.size() >= CCI_TP_NAME_LENGTH ||
      options->tp.find(' ') != std::string::npos) {
    std::fprintf(stderr, "%s: the TP name must have 1 to %d characters and no blank\n", kTool,
                 CCI_TP_NAME_LENGTH - 1);
    return false;
  }
  return true;
}

// What every conversation thread reports to the rest of the process.
struct Totals {
  std::mutex mutex;
  std::condition_variable idle;
  uint32_t active = 0;
  uint32_t served = 0;
  uint32_t failed = 0;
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
      if (record == (kEntryMark | id)) ++count;
    }
    return count;
  }
  // Entry records of anything but the function `id` itself: the verbs it called.
  uint32_t OtherEntries(uint16_t id) const {
    uint32_t count = 0;
    if (area_ == nullptr) return 0;
    for (uint32_t record : area_->FuncHistory) {
      if ((record & kEntryMark) == kEntryMark && record != (kEntryMark | id)) ++count;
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

  cciConvBlock* block() { return &conv_.block; }
  Conversation& conversation() { return conv_; }

  void Serve(bool quiet) {
    env_ = ThreadEnvironment();
    partner_ = Trimmed(conv_.block.PartnerLuName, CCI_PARTNER_NAME_LENGTH);
    const bool echoed = EchoAll();
    Release(echoed);
    ok_ = echoed && releaseRc_ == CM_OK;
    Report(echoed, quiet);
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
        closingSeen_ = true;
        return true;
      }
      if (conv_.block.PartnerDeallocated != 0) {
        // The partner ended the conversation with this segment: there is nobody to echo to.
        ccxFreeMem(&env_, &conv_.block, data);
        return true;
      }
      const uint32_t sent =
          cciLu62Send(&env_, &conv_.block, static_cast<int32_t>(length), data, &failed);
      ccxFreeMem(&env_, &conv_.block, data);
      if (sent != CCI_RC_OK) return Fail("cciLu62Send", sent);
      ++segments_;
      bytes_ += length;
      pieces_ += received;
      piecesLowerBound_ = piecesLowerBound_ || !counted;
    }
  }

  bool Fail(const char* call, uint32_t rc) {
    failedCall_ = call;
    failedRc_ = rc;
    return false;
  }

  void Release(bool echoed) {
    partnerDeallocated_ = conv_.block.PartnerDeallocated != 0;
    CallRecords records(env_.ThreadArea);
    releaseRc_ = cciLu62FreeConv(&env_, &conv_.block, 0, echoed ? 0 : CCI_FREE_ABEND);
    releaseVerbs_ = records.OtherEntries(kFreeConvId);
    releaseVerbsKnown_ = records.Known();
  }

  void Report(bool echoed, bool quiet) {
    std::lock_guard<std::mutex> lock(OutputMutex());
    const std::string pieces =
        (piecesLowerBound_ ? "at least " : "") + std::to_string(pieces_) + " piece(s)";
    std::string release;
    if (closingSeen_) release = "closing segment received; ";
    if (partnerDeallocated_) release += "partner deallocated; ";
    if (!releaseVerbsKnown_) {
      release += "released, code " + std::to_string(releaseRc_);
    } else if (releaseVerbs_ == 0) {
      release += "release issued no verb";
    } else {
      release += "released with cmsdt and cmdeal, code " + std::to_string(releaseRc_) + " (" +
                 CpicRcName(static_cast<int32_t>(releaseRc_)) + ")";
    }
    if (!echoed) {
      std::fprintf(stderr, "%s: conversation %u with %s failed after %u segment(s)\n", kTool,
                   number_, partner_.c_str(), segments_);
      PrintFailure(kTool, failedCall_, failedRc_, conv_);
      std::fprintf(stderr, "%s:   %s\n", kTool, release.c_str());
    } else if (releaseRc_ != CM_OK) {
      std::fprintf(stderr, "%s: conversation %u with %s: %u segment(s) echoed; %s\n", kTool,
                   number_, partner_.c_str(), segments_, release.c_str());
    } else if (!quiet) {
      std::printf(
          "%s: conversation %u with %s: %u segment(s) echoed, %llu bytes, received in %s;"
          " %s\n",
          kTool, number_, partner_.c_str(), segments_, static_cast<unsigned long long>(bytes_),
          pieces.c_str(), release.c_str());
    }
  }

  uint32_t number_;
  bool ok_ = false;
  Conversation conv_;
  cciCallEnv env_{};
  std::string partner_;
  uint32_t segments_ = 0;
  uint64_t bytes_ = 0;
  uint32_t pieces_ = 0;
  bool piecesLowerBound_ = false;
  bool closingSeen_ = false;
  bool partnerDeallocated_ = false;
  const char* failedCall_ = "";
  uint32_t failedRc_ = 0;
  uint32_t releaseRc_ = 0;
  uint32_t releaseVerbs_ = 0;
  bool releaseVerbsKnown_ = false;
};

void ServeOnThread(std::unique_ptr<Session> session, bool quiet) {
  session->Serve(quiet);
  Totals& totals = TheTotals();
  std::lock_guard<std::mutex> lock(totals.mutex);
  --totals.active;
  ++totals.served;
  if (!session->ok()) ++totals.failed;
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
  if (totals.active != 0) tally.buffersOut = 0;
  std::lock_guard<std::mutex> output(OutputMutex());
  std::printf("%s: %s: %u conversation(s) served, %u failed%s; %s\n", kTool, why, totals.served,
              totals.failed,
              totals.active != 0 ? (", " + std::to_string(totals.active) + " cut off").c_str() : "",
              DescribeTally(tally).c_str());
  std::fflush(nullptr);
  return totals.failed == 0 && tally.Clean() ? 0 : kExitFailed;
}

// SIGINT and SIGTERM are taken by this thread alone: an acceptance may block in the provider
// for good, so a stop ends the process from here.
void WaitForStop(sigset_t signals) {
  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  const int code = Finish(signal == SIGINT ? "stopped (SIGINT)" : "stopped (SIGTERM)");
  _exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return kExitUsage;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Blocked before any thread starts, so that every thread inherits the mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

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
  std::thread(WaitForStop, stops).detach();

  std::printf("%s: accepting conversations for TP %s", kTool, options.tp.c_str());
  if (options.count != 0) std::printf(", %u to serve", options.count);
  std::printf(" (pid %ld)\n", static_cast<long>(getpid()));

  Totals& totals = TheTotals();
  for (uint32_t n = 1; options.count == 0 || n <= options.count; ++n) {
    auto session = std::make_unique<Session>(n);
    const uint32_t rc = cciLu62AcceptConv(&env, &def, session->block());
    if (rc != CCI_RC_OK) {
      {
        std::lock_guard<std::mutex> lock(OutputMutex());
        PrintFailure(kTool, "cciLu62AcceptConv", rc, session->conversation());
      }
      {
        std::lock_guard<std::mutex> lock(totals.mutex);
        ++totals.failed;
      }
      break;
    }
    {
      std::lock_guard<std::mutex> lock(totals.mutex);
      ++totals.active;
    }
    std::thread(ServeOnThread, std::move(session), options.quiet).detach();
  }

  {
    std::unique_lock<std::mutex> lock(totals.mutex);
    totals.idle.wait(lock, [&] { return totals.active == 0; });
  }
  return Finish("done");
}
