// command_line.h: the command line every tool shares, the conversing ones and the others
// (zepdiag, zeppasswd, zepcert): the version, the exit codes, the helpers around CLI11, and the
// guard that runs a tool. Nothing here needs the module.
#ifndef ZEP_TOOLS_COMMAND_LINE_H
#define ZEP_TOOLS_COMMAND_LINE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "CLI/CLI.hpp"
#include "tool_seam.h"
#include "zepcc62a_version.h"

namespace zeptool {

// The tools' version, printed by --version: the module's, whose build they belong to.
inline constexpr char kVersion[] = ZEPCC62A_VERSION_STRING;

// Exit codes every tool keeps: 0 done, 1 failed, 2 wrong command line.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// A name that goes into a fixed-width field of the channel definition: 1 to `width` printable
// characters and no blank, since the module ends every such name at its first blank.
CLI::Validator NameOf(std::size_t width);

// Runs a tool's body as its main: an exception that escapes it (memory exhausted, a library's
// fault) ends the tool with kExitFailed and a line naming it on standard error, not an abort.
int GuardedMain(const char* tool, int (*body)(int, char**), int argc, char** argv) noexcept;

// --version for `app`, printing "<tool> <version>".
void AddVersion(CLI::App& app, const char* tool);

// Parses the command line: -1 when the tool goes on; otherwise the exit code, with the help or
// version on standard output (0) or the error, naming the option, on standard error (2).
int ParseCommandLine(CLI::App& app, int argc, char** argv);

}  // namespace zeptool

#endif  // ZEP_TOOLS_COMMAND_LINE_H
