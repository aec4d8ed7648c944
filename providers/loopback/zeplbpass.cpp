// zeplbpass: prints the user-table line of the loopback provider's configuration for one user.
//
//   zeplbpass [-i <iterations>] <user-id>
//
// The password is read from standard input, one line, never from the command line, where other
// users of the machine could see it. On a terminal the command prompts and does not echo. The
// line printed holds a salted, iterated digest of the password and never the password itself:
//
//   user <user-id> pbkdf2-sha256:<iterations>:<salt>:<digest>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "lb_config.h"
#include "lb_seam.h"
#include "lb_secret.h"
#include "lb_wire.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Usage() {
  std::fprintf(stderr,
               "usage: zeplbpass [-i <iterations>] <user-id>\n"
               "Reads the password from standard input and prints the line\n"
               "  user <user-id> <digest>\n"
               "for the loopback provider's configuration file. Iterations: %u to %u, default "
               "%u.\n",
               cpiclb::kMinIterations, cpiclb::kMaxIterations, cpiclb::kDefaultIterations);
  return kExitUsage;
}

bool ValidUserId(std::string_view id) {
  if (id.empty() || id.size() > cpiclb::kMaxUserId) return false;
  for (char c : id) {
    if (c <= ' ' || c >= 0x7F) return false;
  }
  return true;
}

// Turns echo off while the password is typed on a terminal, and back on afterwards.
class QuietTerminal {
 public:
  QuietTerminal() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~QuietTerminal() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    std::fputc('\n', stderr);
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

enum class ReadResult { kOk, kEmpty, kTooLong, kError };

// One line from standard input into a fixed buffer, without its line end.
ReadResult ReadPassword(unsigned char* buffer, std::size_t capacity, std::size_t* length) {
  *length = 0;
  bool tooLong = false;
  for (;;) {
    unsigned char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0) return ReadResult::kError;
    if (n == 0 || c == '\n') break;
    if (*length < capacity) {
      buffer[(*length)++] = c;
    } else {
      tooLong = true;
    }
    c = 0;
  }
  if (*length > 0 && buffer[*length - 1] == '\r') --*length;
  if (tooLong) return ReadResult::kTooLong;
  return *length == 0 ? ReadResult::kEmpty : ReadResult::kOk;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t iterations = cpiclb::kDefaultIterations;
  int next = 1;
  if (next < argc && std::strcmp(argv[next], "-i") == 0) {
    if (next + 1 >= argc) return Usage();
    const std::string_view text = argv[next + 1];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), iterations);
    if (error != std::errc() || end != text.data() + text.size() ||
        iterations < cpiclb::kMinIterations || iterations > cpiclb::kMaxIterations) {
      std::fprintf(stderr, "zeplbpass: iterations must be a number from %u to %u\n",
                   cpiclb::kMinIterations, cpiclb::kMaxIterations);
      return kExitUsage;
    }
    next += 2;
  }
  if (argc - next != 1) return Usage();
  const std::string_view userId = argv[next];
  if (!ValidUserId(userId)) {
    std::fprintf(stderr, "zeplbpass: a user id is 1 to %zu printable characters, no blanks\n",
                 cpiclb::kMaxUserId);
    return kExitUsage;
  }

  unsigned char password[cpiclb::Secret::kCapacity];
  std::size_t length = 0;
  ReadResult read = ReadResult::kError;
  {
    if (isatty(STDIN_FILENO)) std::fprintf(stderr, "Password for %s: ", argv[next]);
    QuietTerminal quiet;
    read = ReadPassword(password, sizeof password, &length);
  }
  if (read != ReadResult::kOk) {
    cpiclb::SeamCleanse(password, sizeof password);
    if (read == ReadResult::kEmpty) {
      std::fprintf(stderr, "zeplbpass: no password given on standard input\n");
    } else if (read == ReadResult::kTooLong) {
      std::fprintf(stderr, "zeplbpass: a password has at most %zu bytes\n",
                   cpiclb::Secret::kCapacity);
    } else {
      std::perror("zeplbpass: standard input");
    }
    return kExitFailure;
  }
  const bool blank = std::memchr(password, ' ', length) != nullptr;

  cpiclb::PasswordDigest digest;
  const bool made = cpiclb::MakeDigest(password, length, iterations, &digest);
  cpiclb::SeamCleanse(password, sizeof password);
  if (!made) {
    std::fprintf(stderr, "zeplbpass: the crypto library failed to make the digest\n");
    return kExitFailure;
  }
  if (blank) {
    // Callers that keep the password in a blank-padded field pass it only up to its first blank.
    std::fprintf(stderr,
                 "zeplbpass: warning: the password contains a blank; a caller that passes "
                 "blank-padded fields sends only the part before it\n");
  }
  const std::string line =
      "user " + std::string(userId) + " " + cpiclb::FormatDigest(digest) + "\n";
  if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    std::perror("zeplbpass: standard output");
    return kExitFailure;
  }
  return 0;
}
