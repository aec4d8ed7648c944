// tool_base.h: what every tool shares, the conversing ones and the others (zeppasswd, zepdiag):
// the version, the exit codes, the command-line helpers around CLI11, reading a secret, and
// output that must not be lost. Nothing here needs the module.
#ifndef ZEP_TOOLS_TOOL_BASE_H
#define ZEP_TOOLS_TOOL_BASE_H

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

// Reads one line from standard input into buffer (at most capacity bytes, no line end). At a
// terminal it shows `prompt` on standard error and does not echo what is typed. Input is taken in
// small blocks and never more than kSecretLineLimit bytes for one line: a longer line, or input
// without an end, is kTooLong. kNul: the line holds a NUL byte, which would end the secret early
// wherever it is used as text (kNulInSecret says so).
enum class SecretRead { kOk, kEmpty, kTooLong, kNul, kError };
inline constexpr std::size_t kSecretLineLimit = 1024;
inline constexpr char kNulInSecret[] =
    "the password contains a NUL byte, where the module would end it; type it without one";
SecretRead ReadSecretLine(const char* prompt, unsigned char* buffer, std::size_t capacity,
                          std::size_t* length);

// Flushes standard output; false, with a message naming the error, when anything written to it
// since the start was lost (a full disk, a closed pipe).
bool OutputWritten(const char* tool);

// The time now in ISO 8601, UTC, to the millisecond: "2026-12-23T23:41:02.123Z".
std::string UtcNow();

// Overwrites memory that held a secret in a way the compiler keeps.
void Wipe(void* data, std::size_t length);

}  // namespace zeptool

#endif  // ZEP_TOOLS_TOOL_BASE_H
