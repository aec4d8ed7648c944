// The command line every tool shares.
#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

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

}  // namespace zeptool
