// zepping: the ping client. It allocates a conversation through the module, sends TSH-framed
// segments of a chosen size to the echo responder, checks every echo byte for byte, prints the
// round trips and a summary, and ends the conversation cleanly.
//
// The protocol: the client holds the send right after allocation. Each turn it sends one or
// more segments (each in one or more pieces) and receives their echoes, the first of which
// brings the send right back. At the end it sends the closing segment, which the responder does
// not echo, and releases with a flush, so the closing segment and the deallocation leave
// together. In one-way mode the responder confirms each turn with one short segment instead of
// echoing (see ping_segments.h). The other endings (-e) are there to show what the responder sees
// when a partner ends otherwise.
//
// The conversation through the module is ping_conversation's, the one-way mode's request and
// confirmations ping_one_way's, and the measurements and their summary ping_measurements'; this
// file holds the command line, the password, the run's turns and how the run ends.
//
// A summary is printed however the run ends: completed, failed in the middle, timed out (-w) or
// stopped (Ctrl-C). The last two are decided on a thread of their own while the conversation's
// call still blocks; since a conversation serves one call at a time, that thread does not call
// the module, and the conversation ends abnormally with the process.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_plumbing.h"
#include "ping_conversation.h"
#include "ping_measurements.h"
#include "ping_one_way.h"
#include "ping_segments.h"
#include "secret_input.h"
#include "tool_seam.h"
#include "zep_deadline.h"

namespace {

using namespace zeptool;
using Clock = PingClock;

constexpr char kTool[] = "zepping";
constexpr char kPasswordVariable[] = "ZEPPING_PASSWORD";
constexpr char kDefaultMode[] = "#INTER";
constexpr uint32_t kMaxIterations = 1000000;
constexpr uint32_t kMaxPieces = 64;
constexpr uint32_t kMaxConsecutive = 64;
constexpr uint32_t kMaxWaitSeconds = 86400;
constexpr int kExitTimedOut = 3;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as the shells report it
constexpr int kExitStopped = 143;      // 128 + SIGTERM
constexpr std::size_t kUserIdWidth = sizeof(cciChannelDef{}.UserId);
constexpr std::size_t kPasswordWidth = sizeof(cciChannelDef{}.Password);

enum class Ending { kClose, kDeallocate, kAbend };

struct Options : SharedOptions {
  std::string partner;
  std::string mode = kDefaultMode;
  std::string tp = kDefaultTpName;
  std::string destination;
  std::string user;
  uint32_t iterations = 10;
  uint32_t size = 1024;
  uint32_t pieces = 1;
  uint32_t consecutive = 1;
  bool one_way = false;
  uint32_t wait_seconds = 0;  // 0: no time-out
  bool json = false;
  Ending ending = Ending::kClose;
};

// Returns -1 when the run goes on, else the exit code.
int ParseOptions(int argc, char** argv, Options* options) {
  CLI::App app(
      "Sends TSH segments to an echo responder through the LU 6.2 module and checks the"
      " echoes.",
      kTool);
  app.get_formatter()->column_width(30);
  auto* partner = app.add_option("-p,--partner", options->partner, "partner LU name")
                      ->type_name("LU")
                      ->check(NameOf(CCI_PARTNER_NAME_LENGTH));
  auto* mode = app.add_option("-m,--mode", options->mode, "mode name (default #INTER)")
                   ->type_name("MODE")
                   ->check(NameOf(sizeof(cciChannelDef{}.ModeName)));
  auto* tp = app.add_option("-t,--tp", options->tp, "partner TP name (default ZEPECHO)")
                 ->type_name("TP")
                 ->check(NameOf(CCI_TP_NAME_LENGTH));
  app.add_option("-d,--destination", options->destination,
                 "symbolic destination (side information) instead of -p, -m, -t")
      ->type_name("NAME")
      ->check(NameOf(kSymDestWidth))
      ->excludes(partner)
      ->excludes(mode)
      ->excludes(tp);
  app.add_option("-u,--user", options->user,
                 std::string("conversation security with this user id; the password comes from ") +
                     kPasswordVariable + " or, when that is unset, a prompt")
      ->type_name("USERID")
      ->check(NameOf(kUserIdWidth));
  app.add_option("-i,--iterations", options->iterations, "turns to run (default 10)")
      ->type_name("N")
      ->check(CLI::Range(1u, kMaxIterations));
  app.add_option("-s,--size", options->size, "segment size in bytes (default 1024)")
      ->type_name("N")
      ->check(CLI::Range(kHeaderLength, kMaxSegment));
  app.add_option("-k,--pieces", options->pieces, "send each segment in N pieces (default 1)")
      ->type_name("N")
      ->check(CLI::Range(1u, kMaxPieces));
  app.add_option("-c,--consecutive", options->consecutive,
                 "segments sent per turn before the answers are received (default 1)")
      ->type_name("N")
      ->check(CLI::Range(1u, kMaxConsecutive));
  app.add_flag("-o,--one-way", options->one_way,
               "one-way: the responder confirms each turn with one short segment instead of"
               " echoing; reports the throughput of what was sent");
  app.add_option("-w,--wait", options->wait_seconds,
                 "give up when an answer takes longer than N seconds: report, end the"
                 " conversation abnormally, exit 3 (default: wait as long as it takes)")
      ->type_name("SECONDS")
      ->check(CLI::Range(1u, kMaxWaitSeconds));
  app.add_flag("--json", options->json,
               "the summary as one JSON object on standard output, and nothing else there");
  const std::map<std::string, Ending> endings = {
      {"close", Ending::kClose}, {"deallocate", Ending::kDeallocate}, {"abend", Ending::kAbend}};
  app.add_option("-e,--end", options->ending,
                 "close: the closing segment, then release with flush (default); deallocate:"
                 " release with flush after the last answer; abend: release abnormally after it")
      ->type_name("HOW")
      ->transform(CLI::CheckedTransformer(endings).description(""));
  AddSharedOptions(app, options, "the summary only");
  app.footer(app.get_footer() +
             "\n  ZEPPING_PASSWORD     the password for -u; unset: a prompt without echo");
  AddVersion(app, kTool);
  const int parsed = ParseCommandLine(app, argc, argv);
  if (parsed >= 0) return parsed;
  DefaultLibraries(options);
  const auto usage = [](const char* message) {
    std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", kTool, message);
    return kExitUsage;
  };
  if (options->libraries.size() > CCI_PROVIDER_LIBRARY_SLOTS) {
    return usage("--library: one or two CPI-C libraries, please");
  }
  if (options->partner.empty() == options->destination.empty()) {
    return usage("give either a partner LU (-p) or a symbolic destination (-d)");
  }
  if (options->pieces > options->size) {
    return usage("--pieces: a segment cannot go in more pieces than it has bytes");
  }
  return -1;
}

// What the summary says of the run's shape.
PingShape Shape(const Options& options) {
  return PingShape{options.size,       options.pieces,  options.consecutive,
                   options.iterations, options.one_way, options.json};
}

// The password, from the environment or typed at the terminal without echo. It is never taken
// from the command line, where every user of the machine could read it.
class Password {
 public:
  ~Password() { Wipe(text_, sizeof text_); }

  bool Obtain() {
    if (char* value = std::getenv(kPasswordVariable); value != nullptr) {
      const std::size_t length = std::strlen(value);
      const bool fits = length < sizeof text_;
      if (fits) std::memcpy(text_, value, length + 1);
      // Gone from this process's environment block too, so it does not linger there.
      Wipe(value, length);
      return fits ? Check() : TooLong();
    }
    std::size_t length = 0;
    const SecretRead read = ReadSecretLine("Password: ", reinterpret_cast<unsigned char*>(text_),
                                           sizeof text_ - 1, &length);
    text_[length] = '\0';
    if (read == SecretRead::kTooLong) return TooLong();
    if (read == SecretRead::kNul) {
      std::fprintf(stderr, "%s: %s\n", kTool, kNulInSecret);
      return false;
    }
    if (read != SecretRead::kOk) {
      std::fprintf(stderr, "%s: no password: set %s or type it when asked\n", kTool,
                   kPasswordVariable);
      return false;
    }
    return Check();
  }

  const char* text() const { return text_; }

 private:
  bool TooLong() {
    std::fprintf(stderr, "%s: the password has more than %zu characters\n", kTool, kPasswordWidth);
    return false;
  }

  bool Check() {
    const std::size_t length = std::strlen(text_);
    if (length == 0) {
      std::fprintf(stderr, "%s: the password is empty\n", kTool);
      return false;
    }
    if (length > kPasswordWidth) return TooLong();
    // The channel definition's field ends at its first blank, so a blank would cut it short.
    if (std::strchr(text_, ' ') != nullptr) {
      std::fprintf(stderr, "%s: the password must not contain a blank\n", kTool);
      return false;
    }
    return true;
  }

  char text_[256] = {};
};

const Options* the_options = nullptr;
Measurements* the_measurements = nullptr;

// The end of the run is decided once, by whoever comes first: the main thread, a stop or the
// time-out. The winner keeps the lock until the process is gone; a loser that is not the main
// thread lets the winner finish.
std::mutex& EndingMutex() {
  static auto* mutex = new std::mutex;  // never destroyed: a stop may end the process any time
  return *mutex;
}

// From a thread other than the conversation's, holding the ending lock: the message, the
// summary, then the process ends, and with it the provider's side of the conversation.
[[noreturn]] void EndFromOutside(const std::string& message, const char* outcome, int code) {
  the_measurements->Tallied(TallyHost());
  {
    std::lock_guard<std::mutex> lock(the_measurements->mutex());
    std::fprintf(stderr, "%s: %s while waiting for %s; the conversation ends abnormally\n", kTool,
                 message.c_str(), the_measurements->WaitingFor().c_str());
    the_measurements->Print(kTool, Shape(*the_options), outcome);
  }
  const bool written = OutputWritten(kTool);
  (void)std::fflush(stderr);  // nowhere left to report a failure
  std::_Exit(written ? code : kExitFailed);
}

void OnStop(const char* why, bool interrupt) {
  if (!EndingMutex().try_lock()) return;
  EndFromOutside(std::string("stopped (") + why + ")", "interrupted",
                 interrupt ? kExitInterrupted : kExitStopped);
}

// -w: a thread that ends the run when one call of the conversation takes longer than allowed.
class AnswerWatch {
 public:
  explicit AnswerWatch(uint32_t seconds) : limit_(std::chrono::seconds(seconds)) {
    if (seconds != 0) thread_ = std::thread([this] { Watch(); });
  }
  ~AnswerWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  AnswerWatch(const AnswerWatch&) = delete;
  AnswerWatch& operator=(const AnswerWatch&) = delete;

  // Each call that waits for the partner starts the clock again.
  void Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    due_ = zep::Deadline(limit_);
    armed_ = true;
    changed_.notify_all();
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      if (!armed_) {
        changed_.wait(lock);
        continue;
      }
      if (!due_.Passed()) {
        changed_.wait_until(lock, due_.due());
        continue;
      }
      lock.unlock();
      // The main thread is ending the run already: nothing left to time.
      if (!EndingMutex().try_lock()) return;
      EndFromOutside("no answer within " + std::to_string(limit_.count()) + " s", "timed out",
                     kExitTimedOut);
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  zep::Deadline due_{zep::Deadline::kForever};
  bool armed_ = false;
  bool done_ = false;
  std::thread thread_;
};

// One run: the conversation, its turns in echo or one-way mode, the measurements of each, and
// the ending the command line asked for.
class Ping : private CallWatch {
 public:
  Ping(const Options& options, Measurements* measured)
      : options_(options),
        measured_(measured),
        deadline_(options.wait_seconds),
        conversation_(kTool, options.verbose, this) {}

  int Run() {
    if (!Open()) return Finish("failed", kExitFailed);
    const bool exchanged = Exchange();
    const bool closed = exchanged ? Close() : Abandon();
    measured_->Released(closed);
    if (!exchanged) return Finish("failed", kExitFailed);
    const HostTally tally = TallyHost();
    const int code = Finish("completed", closed && tally.Clean() ? 0 : kExitFailed);
    if (!options_.json) {
      std::printf("%s: %s; %s\n", kTool, closed ? "conversation released" : "release failed",
                  DescribeTally(tally).c_str());
    }
    return code;
  }

 private:
  // Every call that waits for the partner runs under the time-out and is what a summary from
  // outside says the run was waiting for.
  void Calling(const char* call, uint32_t turn) override {
    measured_->Waiting(call, turn);
    deadline_.Start();
  }
  void Returned() override { deadline_.Stop(); }

  // Kept locked: the process ends with this run, and no stop may print a second summary.
  int Finish(const char* outcome, int code) {
    measured_->Tallied(TallyHost());
    EndingMutex().lock();
    std::lock_guard<std::mutex> lock(measured_->mutex());
    measured_->Print(kTool, Shape(options_), outcome);
    return code;
  }

  bool Open() {
    if (!conversation_.Bind(options_.libraries)) return false;
    Password password;
    if (!options_.user.empty() && !password.Obtain()) return false;
    const PingPartner to{options_.partner, options_.mode, options_.tp, options_.destination,
                         options_.user};
    Clock::duration took{};
    if (!conversation_.Allocate(to, password.text(), &took)) return false;
    const std::string& partner = conversation_.partner();
    measured_->Allocated(took, partner);
    if (!options_.quiet) {
      std::string how;
      if (options_.consecutive > 1)
        how += ", " + std::to_string(options_.consecutive) + " per turn";
      if (options_.pieces > 1)
        how += ", sent in " + std::to_string(options_.pieces) + " pieces each";
      if (options_.one_way) how += ", one way";
      std::printf("%s: conversation allocated with %s, %u iteration(s) of %u byte(s)%s\n", kTool,
                  partner.c_str(), options_.iterations, options_.size, how.c_str());
      std::printf("%s: allocation took %.3f ms\n", kTool, Milliseconds(took));
    }
    return true;
  }

  bool Exchange() {
    if (options_.one_way && !AskOneWay(kTool, &conversation_)) return false;
    const uint32_t batch = options_.consecutive;
    std::vector<std::vector<unsigned char>> segments(batch,
                                                     std::vector<unsigned char>(options_.size));
    std::vector<unsigned char> answer;
    for (uint32_t turn = 1; turn <= options_.iterations; ++turn) {
      for (uint32_t j = 0; j < batch; ++j) {
        BuildSegment(options_.size, (turn - 1) * batch + j + 1, segments[j].data());
      }
      const Clock::time_point start = Clock::now();
      for (uint32_t j = 0; j < batch; ++j) {
        if (!conversation_.Send(segments[j].data(), options_.size, options_.pieces, turn)) {
          return false;
        }
      }
      if (options_.one_way) {
        if (!conversation_.Receive(turn, &answer) ||
            !CheckConfirmation(kTool, turn, batch, answer)) {
          return false;
        }
      } else {
        for (uint32_t j = 0; j < batch; ++j) {
          if (!conversation_.Receive(turn, &answer) || !VerifyEcho(turn, segments[j], answer)) {
            return false;
          }
        }
      }
      const Clock::duration took = Clock::now() - start;
      if (conversation_.PartnerDeallocated()) {
        std::fprintf(stderr, "%s: the responder ended the conversation after iteration %u\n", kTool,
                     turn);
        return false;
      }
      measured_->Turn(took);
      if (!options_.quiet && !options_.json) {
        if (options_.one_way) {
          std::printf("%s: %u: %u x %u bytes confirmed in %.3f ms\n", kTool, turn, batch,
                      options_.size, Milliseconds(took));
        } else if (batch > 1) {
          std::printf("%s: %u: %u x %u bytes echoed in %.3f ms\n", kTool, turn, batch,
                      options_.size, Milliseconds(took));
        } else {
          std::printf("%s: %u: %u bytes echoed in %.3f ms\n", kTool, turn, options_.size,
                      Milliseconds(took));
        }
      }
    }
    return true;
  }

  bool VerifyEcho(uint32_t turn, const std::vector<unsigned char>& sent,
                  const std::vector<unsigned char>& echo) {
    if (echo.size() != sent.size()) {
      std::fprintf(stderr, "%s: iteration %u: echo of %zu bytes for a segment of %zu\n", kTool,
                   turn, echo.size(), sent.size());
      return false;
    }
    const auto differ = std::mismatch(sent.begin(), sent.end(), echo.begin());
    if (differ.first != sent.end()) {
      std::fprintf(stderr, "%s: iteration %u: echo differs at byte %td: sent 0x%02x, got 0x%02x\n",
                   kTool, turn, differ.first - sent.begin(), *differ.first, *differ.second);
      return false;
    }
    return true;
  }

  // The closing segment and the flush-release go out together; see the protocol above.
  bool Close() {
    if (options_.ending == Ending::kClose) {
      unsigned char close[kCloseSegmentLength];
      BuildCloseSegment(close);
      if (!conversation_.Send(close, kCloseSegmentLength, 1, options_.iterations)) {
        return Abandon();
      }
    }
    return conversation_.Release(options_.ending == Ending::kAbend ? CCI_FREE_ABEND : 0,
                                 options_.iterations);
  }

  bool Abandon() {
    conversation_.Abandon();
    return false;
  }

  const Options& options_;
  Measurements* measured_;
  AnswerWatch deadline_;
  PingConversation conversation_;
};

// The tool itself; main runs it so that no exception ends the process.
int Run(int argc, char** argv) {
  seam::PrepareStops();
  Options options;
  if (const int code = ParseOptions(argc, argv, &options); code >= 0) return code;
  if (options.json) options.quiet = true;
  // Output of a run piped into a file still comes line by line, in order with the errors
  // (refused, the stream stays fully buffered: every line still goes out, only later).
  (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
  static Measurements measured;
  the_options = &options;
  the_measurements = &measured;
  seam::WatchStops(&OnStop);
  RouteErrorLines(kTool);
  if (options.verbose) EnableHostTrace(kTool);
  Ping ping(options, &measured);
  const int code = ping.Run();
  return OutputWritten(kTool) || code != 0 ? code : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  return zeptool::GuardedMain(kTool, Run, argc, argv);
}
