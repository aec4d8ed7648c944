// What every tool shares: command-line helpers, reading a secret, checked output, the time.
#include "tool_base.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "../hostlibs/common/utc_text.h"

namespace zeptool {
namespace {

// Standard input taken in blocks. What a block brought beyond the line asked for waits here for
// the next line (a password given twice), and each byte is wiped as it is taken.
class SecretInput {
 public:
  SecretInput() = default;
  SecretInput(const SecretInput&) = delete;
  SecretInput& operator=(const SecretInput&) = delete;
  ~SecretInput() { Wipe(block_, sizeof block_); }

  // The next byte (0 to 255), -1 at the end of the input, -2 on an error.
  int Next() {
    if (next_ == end_) {
      const long n = seam::ReadInput(block_, sizeof block_);
      if (n <= 0) return n == 0 ? -1 : -2;
      next_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const int byte = block_[next_];
    block_[next_++] = 0;
    return byte;
  }

 private:
  unsigned char block_[64] = {};
  std::size_t next_ = 0;
  std::size_t end_ = 0;
};

SecretInput& TheSecretInput() {
  static SecretInput input;
  return input;
}

}  // namespace

CLI::Validator NameOf(std::size_t width) {
  return CLI::Validator(
      [width](std::string& text) -> std::string {
        if (text.empty()) return "a name is needed here, not an empty text";
        if (text.size() > width) {
          return "\"" + text + "\" has " + std::to_string(text.size()) + " characters, at most " +
                 std::to_string(width) + " fit";
        }
        for (char c : text) {
          const auto u = static_cast<unsigned char>(c);
          if (u == ' ') return "\"" + text + "\" has a blank, where the name would end";
          if (u < 0x21 || u > 0x7E) return "\"" + text + "\" has a character that is not printable";
        }
        return std::string();
      },
      "");
}

int GuardedMain(const char* tool, int (*body)(int, char**), int argc, char** argv) noexcept {
  try {
    return body(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: stopped by an unexpected fault: %s\n", tool, error.what());
  } catch (...) {
    std::fprintf(stderr, "%s: stopped by an unexpected fault\n", tool);
  }
  return kExitFailed;
}

void AddVersion(CLI::App& app, const char* tool) {
  app.set_version_flag("--version", std::string(tool) + " " + kVersion);
}

int ParseCommandLine(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version go to standard output as CLI11 writes them; an error is ours to word.
    if (error.get_exit_code() == 0) return app.exit(error);
    std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", app.get_name().c_str(),
                 error.what());
    return kExitUsage;
  }
  return -1;
}

SecretRead ReadSecretLine(const char* prompt, unsigned char* buffer, std::size_t capacity,
                          std::size_t* length) {
  *length = 0;
  const bool terminal = seam::InputIsTerminal();
  bool too_long = false;
  bool nul = false;
  std::size_t taken = 0;
  int byte = 0;
  {
    // Echo goes off before the prompt shows, so nothing typed after it can be seen.
    seam::QuietInput quiet;
    if (terminal) {
      std::fputs(prompt, stderr);
      (void)std::fflush(stderr);  // a prompt that does not show has nowhere else to go
    }
    for (;;) {
      if (taken++ == kSecretLineLimit) {
        too_long = true;
        break;
      }
      byte = TheSecretInput().Next();
      if (byte < 0 || byte == '\n') break;
      if (byte == 0) nul = true;
      if (*length < capacity) {
        buffer[(*length)++] = static_cast<unsigned char>(byte);
      } else {
        too_long = true;
      }
    }
  }
  // What was typed was not echoed, not even its line end.
  if (terminal) std::fputc('\n', stderr);
  if (*length > 0 && buffer[*length - 1] == '\r') --*length;
  if (byte == -2) return SecretRead::kError;
  if (too_long) return SecretRead::kTooLong;
  if (nul) return SecretRead::kNul;
  return *length == 0 ? SecretRead::kEmpty : SecretRead::kOk;
}

bool OutputWritten(const char* tool) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && std::ferror(stdout) == 0) return true;
  const int error = errno;
  std::fprintf(stderr, "%s: output lost: cannot write to standard output%s%s\n", tool,
               error != 0 ? ": " : "", error != 0 ? seam::ErrorText(error).c_str() : "");
  return false;
}

std::string UtcNow() {
  return zephost::UtcText(false);
}

void Wipe(void* data, std::size_t length) {
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = 0;
}

}  // namespace zeptool
