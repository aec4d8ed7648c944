// The TCP/IP provider's log and trace.
#include "tcp_diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tcp_seam.h"

namespace cpictcp {
namespace internal {
std::atomic<bool> trace_on{false};
}  // namespace internal

namespace {

struct Sinks {
  std::mutex mutex;
  std::FILE* trace = nullptr;  // null: tracing is off
  std::FILE* log = nullptr;    // null: standard error
  std::string log_path;
  std::string last_complaint;
};

Sinks& TheSinks() {
  // Never destroyed: detached listener threads may still write while the process exits.
  static Sinks* sinks = new Sinks;
  return *sinks;
}

void WriteLine(std::FILE* file, const char* text) {
  std::fprintf(file, "cpictcp: %s\n", text);
  std::fflush(file);
}

// Opens the log or the trace for appending, unless another user owns the file or others may
// read or write it: its lines name partners, LUs and users, and another user could read them or
// write lines of her own among them. Null and *why otherwise.
std::FILE* OpenOwnFile(const std::string& path, const char* what, std::string* why) {
  std::FILE* file = SeamOpenPrivateFile(path);
  if (file == nullptr) {
    *why = std::string("cannot open the ") + what + " " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  FileOwnership ownership;
  if (const int rc = SeamOpenFileOwnership(file, &ownership); rc != 0) {
    *why = std::string("cannot look at the ") + what + " " + path + ": " + std::strerror(rc);
  } else if (!ownership.by_self) {
    *why = std::string("the ") + what + " " + path + " belongs to another user (" +
           ownership.owner + "); name a file of this user's own";
  } else if (ownership.others_read || ownership.others_write) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", ownership.mode);
    *why = std::string("the ") + what + " " + path +
           " may be read or written by other users (mode " + mode +
           "); make it its owner's alone (chmod 600)";
  } else {
    return file;
  }
  std::fclose(file);
  return nullptr;
}

}  // namespace

void StartTrace() {
  static std::once_flag once;
  std::call_once(once, [] {
    Sinks& sinks = TheSinks();
    const char* name = std::getenv(kTraceVariable);
    if (name == nullptr || name[0] == '\0') return;
    std::lock_guard<std::mutex> lock(sinks.mutex);
    std::string why;
    sinks.trace = std::strcmp(name, "-") == 0 ? stderr : OpenOwnFile(name, "trace", &why);
    if (sinks.trace == nullptr) WriteLine(stderr, (why + "; not tracing").c_str());
    internal::trace_on.store(sinks.trace != nullptr);
  });
}

void internal::TraceLine(const char* format, ...) {
  Sinks& sinks = TheSinks();
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  std::lock_guard<std::mutex> lock(sinks.mutex);
  if (sinks.trace != nullptr) WriteLine(sinks.trace, line);
}

void SetLogFile(const std::string& path) {
  Sinks& sinks = TheSinks();
  std::lock_guard<std::mutex> lock(sinks.mutex);
  if (path == sinks.log_path) return;
  std::string why;
  std::FILE* file = path.empty() ? nullptr : OpenOwnFile(path, "log", &why);
  if (!path.empty() && file == nullptr)
    WriteLine(stderr, (why + "; logging to standard error").c_str());
  if (sinks.log != nullptr) std::fclose(sinks.log);
  sinks.log = file;
  sinks.log_path = path;
}

void Log(const char* format, ...) {
  Sinks& sinks = TheSinks();
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  std::lock_guard<std::mutex> lock(sinks.mutex);
  std::FILE* log = sinks.log != nullptr ? sinks.log : stderr;
  WriteLine(log, line);
  if (sinks.trace != nullptr && sinks.trace != log) WriteLine(sinks.trace, line);
}

void Complain(const char* format, ...) {
  Sinks& sinks = TheSinks();
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  std::lock_guard<std::mutex> lock(sinks.mutex);
  if (sinks.last_complaint == line) return;
  sinks.last_complaint = line;
  std::FILE* log = sinks.log != nullptr ? sinks.log : stderr;
  WriteLine(log, line);
  if (sinks.trace != nullptr && sinks.trace != log) WriteLine(sinks.trace, line);
}

}  // namespace cpictcp
