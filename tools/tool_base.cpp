// What every tool shares: command-line helpers, reading a secret, checked output, the time.
#include "tool_base.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "../hostlibs/common/utc_text.h"

namespace zeptool {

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
  int byte = 0;
  {
    // Echo goes off before the prompt shows, so nothing typed after it can be seen.
    seam::QuietInput quiet;
    if (terminal) {
      std::fputs(prompt, stderr);
      (void)std::fflush(stderr);  // a prompt that does not show has nowhere else to go
    }
    for (;;) {
      byte = seam::ReadInputByte();
      if (byte < 0 || byte == '\n') break;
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
