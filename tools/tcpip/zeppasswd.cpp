// zeppasswd: prints the user-table line of the TCP/IP provider's configuration for one user.
//
//   zeppasswd [-i <iterations>] <user-id>
//
// The password is read from standard input, one line, never from the command line, where other
// users of the machine could see it. On a terminal the command prompts twice, without echo, and
// the two must agree. The line printed holds a salted, iterated digest of the password and never
// the password itself:
//
//   user <user-id> pbkdf2-sha256:<iterations>:<salt>:<digest>
//
// User ids and passwords are at most 12 characters: that is all a channel definition carries,
// so a longer one could never be sent by the module. Only a digest made from a password read in
// full ever reaches standard output; --help, --version and every wrong command line print no
// user line.
#include <cstdio>
#include <cstring>
#include <string>

#include "command_line.h"
#include "output.h"
#include "secret_input.h"
#include "tcp_config.h"
#include "tcp_seam.h"
#include "tcp_secret.h"
#include "tcp_wire.h"
#include "tool_seam.h"

namespace {

constexpr char kTool[] = "zeppasswd";
// The widths of the channel definition's UserId and Password fields.
constexpr std::size_t kMaxUserId = 12;
constexpr std::size_t kMaxPassword = 12;
static_assert(kMaxUserId <= cpictcp::kMaxUserId && kMaxPassword <= cpictcp::Secret::kCapacity);

// A password buffer that is wiped however the command ends.
struct PasswordBuffer {
  unsigned char bytes[kMaxPassword] = {};
  std::size_t length = 0;
  ~PasswordBuffer() { cpictcp::SeamCleanse(bytes, sizeof bytes); }
};

// Reads one password; false, with the message, when it cannot be used.
bool ReadPassword(const std::string& prompt, PasswordBuffer* password) {
  const zeptool::SecretRead read = zeptool::ReadSecretLine(
      prompt.c_str(), password->bytes, sizeof password->bytes, &password->length);
  switch (read) {
    case zeptool::SecretRead::kOk:
      return true;
    case zeptool::SecretRead::kEmpty:
      std::fprintf(stderr, "%s: no password given on standard input\n", kTool);
      return false;
    case zeptool::SecretRead::kTooLong:
      std::fprintf(stderr,
                   "%s: a password has at most %zu characters, all a channel definition carries\n",
                   kTool, kMaxPassword);
      return false;
    case zeptool::SecretRead::kNul:
      std::fprintf(stderr, "%s: %s\n", kTool, zeptool::kNulInSecret);
      return false;
    case zeptool::SecretRead::kError:
      std::perror("zeppasswd: standard input");
      return false;
  }
  return false;
}

// The tool itself; main runs it so that no exception ends the process.
int Run(int argc, char** argv) {
  uint32_t iterations = cpictcp::kDefaultIterations;
  std::string user_id;
  CLI::App app(
      "Reads a password from standard input and prints the line\n"
      "  user <user-id> <digest>\n"
      "for the TCP/IP provider's configuration file.",
      kTool);
  app.add_option(
         "-i,--iterations", iterations,
         "iterations of the digest (default " + std::to_string(cpictcp::kDefaultIterations) + ")")
      ->type_name("N")
      ->check(CLI::Range(cpictcp::kMinIterations, cpictcp::kMaxIterations));
  app.add_option("user-id", user_id, "the user id, 1 to 12 printable characters, no blank")
      ->type_name("USERID")
      ->required()
      ->check(zeptool::NameOf(kMaxUserId));
  zeptool::AddVersion(app, kTool);
  if (const int code = zeptool::ParseCommandLine(app, argc, argv); code >= 0) return code;

  PasswordBuffer password;
  if (!ReadPassword("Password for " + user_id + ": ", &password)) return zeptool::kExitFailed;
  if (zeptool::seam::InputIsTerminal()) {
    // Typed blind, so typed twice.
    PasswordBuffer again;
    if (!ReadPassword("Again: ", &again)) return zeptool::kExitFailed;
    if (again.length != password.length ||
        std::memcmp(again.bytes, password.bytes, password.length) != 0) {
      std::fprintf(stderr, "%s: the two passwords differ; nothing written\n", kTool);
      return zeptool::kExitFailed;
    }
  }
  const bool blank = std::memchr(password.bytes, ' ', password.length) != nullptr;

  cpictcp::PasswordDigest digest;
  const bool made = cpictcp::MakeDigest(password.bytes, password.length, iterations, &digest);
  if (!made) {
    std::fprintf(stderr, "%s: the crypto library failed to make the digest\n", kTool);
    return zeptool::kExitFailed;
  }
  if (blank) {
    // Callers that keep the password in a blank-padded field pass it only up to its first blank.
    std::fprintf(stderr,
                 "%s: warning: the password contains a blank; a caller that passes blank-padded "
                 "fields sends only the part before it\n",
                 kTool);
  }
  const std::string line = "user " + user_id + " " + cpictcp::FormatDigest(digest) + "\n";
  if (std::fputs(line.c_str(), stdout) < 0 || !zeptool::OutputWritten(kTool)) {
    return zeptool::kExitFailed;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zeptool::GuardedMain(kTool, Run, argc, argv);
}
