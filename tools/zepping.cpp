// zepping: the ping client. It allocates a conversation through the module, sends TSH-framed
// segments of a chosen size to the echo responder, checks every echo byte for byte, prints the
// round trips and a summary, and ends the conversation cleanly.
//
// The protocol: the client holds the send right after allocation. Each iteration it sends one
// segment (in one or more pieces) and receives the echo, which brings the send right back. At
// the end it sends the closing segment, which the responder does not echo, and releases with a
// flush, so the closing segment and the deallocation leave together. The other endings (-e) are
// there to show what the responder sees when a partner ends otherwise.
#include <getopt.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmem_host.h"
#include "tool_common.h"
#include "zepcmema.h"

namespace {

using namespace zeptool;
using Clock = std::chrono::steady_clock;

constexpr char kTool[] = "zepping";
constexpr char kPasswordVariable[] = "ZEPPING_PASSWORD";
constexpr char kDefaultMode[] = "#INTER";
constexpr uint32_t kMaxIterations = 1000000;
constexpr uint32_t kMaxPieces = 64;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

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
  Ending ending = Ending::kClose;
};

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: %s (-p LU [-m MODE] [-t TP] | -d SYMDEST) [options]\n"
               "Sends TSH segments to an echo responder through the LU 6.2 module and checks the"
               " echoes.\n"
               "  -p, --partner LU        partner LU name\n"
               "  -m, --mode MODE         mode name (default %s)\n"
               "  -t, --tp TP             partner TP name (default %s)\n"
               "  -d, --destination NAME  symbolic destination (side information) instead of"
               " -p, -m, -t\n"
               "  -u, --user USERID       conversation security with this user id; the password"
               " comes from\n"
               "                          %s or, when that is unset, a prompt\n"
               "  -i, --iterations N      segments to send, 1 to %u (default 10)\n"
               "  -s, --size N            segment size in bytes, 8 to %u (default 1024)\n"
               "  -k, --pieces N          send each segment in N pieces, 1 to %u (default 1)\n"
               "  -e, --end HOW           close: the closing segment, then release with flush"
               " (default);\n"
               "                          deallocate: release with flush after the last echo;\n"
               "                          abend: release abnormally after the last echo\n"
               "  -l, --library NAME      CPI-C library, once or twice (default %s)\n"
               "  -q, --quiet             the summary only\n"
               "  -v, --verbose           host trace on (says where it goes)\n"
               "  -h, --help              this text\n",
               kTool, kDefaultMode, kDefaultTpName, kPasswordVariable, kMaxIterations, kMaxSegment,
               kMaxPieces, kLoopbackLibrary);
}

bool ParseOptions(int argc, char** argv, Options* options) {
  static const option kLong[] = {{"partner", required_argument, nullptr, 'p'},
                                 {"mode", required_argument, nullptr, 'm'},
                                 {"tp", required_argument, nullptr, 't'},
                                 {"destination", required_argument, nullptr, 'd'},
                                 {"user", required_argument, nullptr, 'u'},
                                 {"iterations", required_argument, nullptr, 'i'},
                                 {"size", required_argument, nullptr, 's'},
                                 {"pieces", required_argument, nullptr, 'k'},
                                 {"end", required_argument, nullptr, 'e'},
                                 {"library", required_argument, nullptr, 'l'},
                                 {"quiet", no_argument, nullptr, 'q'},
                                 {"verbose", no_argument, nullptr, 'v'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  bool tpGiven = false, modeGiven = false;
  for (;;) {
    const int c = getopt_long(argc, argv, "p:m:t:d:u:i:s:k:e:l:qvh", kLong, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'p':
        options->partner = optarg;
        break;
      case 'm':
        options->mode = optarg;
        modeGiven = true;
        break;
      case 't':
        options->tp = optarg;
        tpGiven = true;
        break;
      case 'd':
        options->destination = optarg;
        break;
      case 'u':
        options->user = optarg;
        break;
      case 'i':
        if (!ParseNumber(optarg, 1, kMaxIterations, &options->iterations)) {
          std::fprintf(stderr, "%s: iterations must be 1 to %u\n", kTool, kMaxIterations);
          return false;
        }
        break;
      case 's':
        if (!ParseNumber(optarg, kHeaderLength, kMaxSegment, &options->size)) {
          std::fprintf(stderr, "%s: size must be %u to %u\n", kTool, kHeaderLength, kMaxSegment);
          return false;
        }
        break;
      case 'k':
        if (!ParseNumber(optarg, 1, kMaxPieces, &options->pieces)) {
          std::fprintf(stderr, "%s: pieces must be 1 to %u\n", kTool, kMaxPieces);
          return false;
        }
        break;
      case 'e':
        if (std::strcmp(optarg, "close") == 0) {
          options->ending = Ending::kClose;
        } else if (std::strcmp(optarg, "deallocate") == 0) {
          options->ending = Ending::kDeallocate;
        } else if (std::strcmp(optarg, "abend") == 0) {
          options->ending = Ending::kAbend;
        } else {
          std::fprintf(stderr, "%s: the end is close, deallocate or abend\n", kTool);
          return false;
        }
        break;
      default:
        if (!TakeSharedOption(c, options, &Usage)) return false;
    }
  }
  if (!FinishSharedOptions(kTool, argc, argv, options)) return false;
  if (options->partner.empty() == options->destination.empty()) {
    std::fprintf(stderr, "%s: give either a partner LU (-p) or a symbolic destination (-d)\n",
                 kTool);
    return false;
  }
  if (!options->destination.empty() && (tpGiven || modeGiven)) {
    std::fprintf(stderr, "%s: a symbolic destination brings its own mode and TP name\n", kTool);
    return false;
  }
  if (options->pieces > options->size) {
    std::fprintf(stderr, "%s: a segment of %u bytes cannot go in %u pieces\n", kTool, options->size,
                 options->pieces);
    return false;
  }
  return true;
}

// The password, from the environment or typed at the terminal without echo. It is never taken
// from the command line, where every user of the machine could read it.
class Password {
 public:
  ~Password() { Wipe(text_, sizeof text_); }

  bool Obtain() {
    if (char* value = std::getenv(kPasswordVariable); value != nullptr) {
      const std::size_t length = std::strlen(value);
      if (length >= sizeof text_) return TooLong();
      std::memcpy(text_, value, length + 1);
      // Gone from this process's environment block too, so it does not linger there.
      Wipe(value, length);
      return Check();
    }
    return Prompt() && Check();
  }

  const char* text() const { return text_; }

 private:
  bool TooLong() {
    std::fprintf(stderr, "%s: the password is too long\n", kTool);
    return false;
  }

  bool Check() {
    const std::size_t length = std::strlen(text_);
    if (length == 0) {
      std::fprintf(stderr, "%s: the password is empty\n", kTool);
      return false;
    }
    if (length > sizeof(cciChannelDef{}.Password)) {
      std::fprintf(stderr, "%s: the password has more than %zu characters\n", kTool,
                   sizeof(cciChannelDef{}.Password));
      return false;
    }
    // The channel definition's field ends at its first blank, so a blank would cut it short.
    if (std::strchr(text_, ' ') != nullptr) {
      std::fprintf(stderr, "%s: the password must not contain a blank\n", kTool);
      return false;
    }
    return true;
  }

  bool Prompt() {
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    std::FILE* in = tty != nullptr ? tty : stdin;
    termios saved{};
    const bool terminal = tty != nullptr && tcgetattr(fileno(tty), &saved) == 0;
    if (terminal) {
      std::fputs("Password: ", tty);
      std::fflush(tty);
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
    }
    const bool read = std::fgets(text_, sizeof text_, in) != nullptr;
    if (terminal) {
      tcsetattr(fileno(tty), TCSAFLUSH, &saved);
      std::fputc('\n', tty);
    }
    if (tty != nullptr) std::fclose(tty);
    if (!read) {
      std::fprintf(stderr, "%s: no password: set %s or type it when asked\n", kTool,
                   kPasswordVariable);
      return false;
    }
    const std::size_t length = std::strlen(text_);
    if (length > 0 && text_[length - 1] != '\n' && length == sizeof text_ - 1) return TooLong();
    text_[std::strcspn(text_, "\r\n")] = '\0';
    return true;
  }

  char text_[256] = {};
};

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

class Ping {
 public:
  explicit Ping(const Options& options) : options_(options), env_(ThreadEnvironment()) {}

  int Run() {
    if (!Open()) return kExitFailed;
    const bool exchanged = Exchange();
    const bool closed = exchanged ? Close() : Abandon();
    if (!exchanged) return kExitFailed;
    Summarise();
    const HostTally tally = TallyHost();
    std::printf("%s: %s; %s\n", kTool, closed ? "conversation released" : "release failed",
                DescribeTally(tally).c_str());
    return closed && tally.Clean() ? 0 : kExitFailed;
  }

 private:
  bool Open() {
    cciChannelDef def;
    std::string error;
    if (!InitChannel(&def, options_.libraries, &error)) {
      std::fprintf(stderr, "%s: %s\n", kTool, error.c_str());
      return false;
    }
    if (!LoadProvider(kTool, &env_, &def, &conv_)) return false;
    const std::string& connection =
        options_.destination.empty() ? options_.partner : options_.destination;
    bool fits = SetField(def.ConnectionName, connection);
    if (options_.destination.empty()) {
      fits = fits && SetField(def.ModeName, options_.mode) && SetField(def.TpName, options_.tp);
    }
    fits = fits && SetField(def.UserId, options_.user);
    if (!fits) {
      std::fprintf(stderr, "%s: a name is longer than its field (LU 264, mode 8, TP 64, user 12)\n",
                   kTool);
      return false;
    }
    Password password;
    if (!options_.user.empty()) {
      if (!password.Obtain()) return false;
      SetField(def.Password, password.text());
    }
    uint32_t failed = 0;
    const uint32_t rc = cciLu62AllocConv(&env_, &def, &conv_.block, &failed);
    Wipe(def.Password, sizeof def.Password);
    if (rc != CCI_RC_OK) {
      PrintFailure(kTool, "cciLu62AllocConv", rc, conv_);
      return false;
    }
    partner_ = Trimmed(conv_.block.PartnerLuName, CCI_PARTNER_NAME_LENGTH);
    if (!options_.quiet) {
      std::printf("%s: conversation allocated with %s, %u iteration(s) of %u byte(s)%s\n", kTool,
                  partner_.c_str(), options_.iterations, options_.size,
                  options_.pieces > 1
                      ? (" sent in " + std::to_string(options_.pieces) + " pieces each").c_str()
                      : "");
    }
    return true;
  }

  // Sends one segment in the chosen number of pieces, as evenly as they divide.
  bool SendSegment(const unsigned char* segment, uint32_t length, uint32_t pieces) {
    uint32_t offset = 0;
    for (uint32_t piece = 0; piece < pieces; ++piece) {
      const uint32_t end = static_cast<uint32_t>(uint64_t{length} * (piece + 1) / pieces);
      uint32_t failed = 0;
      const uint32_t rc = cciLu62Send(&env_, &conv_.block, static_cast<int32_t>(end - offset),
                                      segment + offset, &failed);
      if (rc != CCI_RC_OK) {
        PrintFailure(kTool, "cciLu62Send", rc, conv_);
        return false;
      }
      offset = end;
    }
    return true;
  }

  bool Exchange() {
    std::vector<unsigned char> segment(options_.size);
    for (uint32_t i = 1; i <= options_.iterations; ++i) {
      BuildSegment(options_.size, i, segment.data());
      const Clock::time_point start = Clock::now();
      if (!SendSegment(segment.data(), options_.size, options_.pieces)) return false;
      uint32_t length = 0;
      void* echo = nullptr;
      uint32_t failed = 0;
      const uint32_t rc = cciLu62Receive(&env_, &conv_.block, &length, &echo, &failed);
      const Clock::duration took = Clock::now() - start;
      if (rc != CCI_RC_OK) {
        PrintFailure(kTool, "cciLu62Receive", rc, conv_);
        return false;
      }
      const bool same = Verify(i, segment, static_cast<const unsigned char*>(echo), length);
      ccxFreeMem(&env_, &conv_.block, echo);
      if (!same) return false;
      if (conv_.block.PartnerDeallocated != 0) {
        std::fprintf(stderr, "%s: the responder ended the conversation after iteration %u\n", kTool,
                     i);
        return false;
      }
      times_.push_back(took);
      if (!options_.quiet) {
        std::printf("%s: %u: %u bytes echoed in %.3f ms\n", kTool, i, length, Milliseconds(took));
      }
    }
    return true;
  }

  bool Verify(uint32_t iteration, const std::vector<unsigned char>& sent, const unsigned char* echo,
              uint32_t length) {
    if (length != sent.size()) {
      std::fprintf(stderr, "%s: iteration %u: echo of %u bytes for a segment of %zu\n", kTool,
                   iteration, length, sent.size());
      return false;
    }
    const auto differ = std::mismatch(sent.begin(), sent.end(), echo);
    if (differ.first != sent.end()) {
      std::fprintf(stderr, "%s: iteration %u: echo differs at byte %td: sent 0x%02x, got 0x%02x\n",
                   kTool, iteration, differ.first - sent.begin(), *differ.first, *differ.second);
      return false;
    }
    return true;
  }

  // The closing segment and the flush-release go out together; see the protocol above.
  bool Close() {
    if (options_.ending == Ending::kClose) {
      unsigned char close[kCloseSegmentLength];
      BuildCloseSegment(close);
      if (!SendSegment(close, kCloseSegmentLength, 1)) return Abandon();
    }
    const uint32_t options = options_.ending == Ending::kAbend ? CCI_FREE_ABEND : 0;
    const uint32_t rc = cciLu62FreeConv(&env_, &conv_.block, 0, options);
    if (rc != CM_OK) {
      std::fprintf(stderr, "%s: cciLu62FreeConv returned CPI-C code %u (%s)\n", kTool, rc,
                   CpicRcName(static_cast<int32_t>(rc)));
      return false;
    }
    return true;
  }

  // After a failure the conversation ends abnormally; a provider that already ended it answers
  // with a state check, which says nothing new.
  bool Abandon() {
    cciLu62FreeConv(&env_, &conv_.block, 0, CCI_FREE_ABEND);
    return false;
  }

  void Summarise() const {
    Clock::duration total{};
    Clock::duration low = times_.front(), high = times_.front();
    for (const Clock::duration& t : times_) {
      total += t;
      low = std::min(low, t);
      high = std::max(high, t);
    }
    const double totalMs = Milliseconds(total);
    const double bytes = 2.0 * options_.size * static_cast<double>(times_.size());
    std::printf("%s: %zu iteration(s) of %u bytes with %s: min %.3f ms, avg %.3f ms, max %.3f ms\n",
                kTool, times_.size(), options_.size, partner_.c_str(), Milliseconds(low),
                totalMs / static_cast<double>(times_.size()), Milliseconds(high));
    std::printf("%s: %.0f bytes sent and received in %.3f ms: %.2f MB/s\n", kTool, bytes, totalMs,
                totalMs > 0 ? bytes / (totalMs * 1000.0) : 0.0);
  }

  const Options& options_;
  cciCallEnv env_;
  Conversation conv_;
  std::string partner_;
  std::vector<Clock::duration> times_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return kExitUsage;
  // Output of a run piped into a file still comes line by line, in order with the errors.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  RouteErrorLines(kTool);
  if (options.verbose) EnableHostTrace(kTool);
  Ping ping(options);
  return ping.Run();
}
