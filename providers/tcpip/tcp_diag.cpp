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

}  // namespace

void StartTrace() {
  static std::once_flag once;
  std::call_once(once, [] {
    Sinks& sinks = TheSinks();
    const char* name = std::getenv(kTraceVariable);
    if (name == nullptr || name[0] == '\0') return;
    std::lock_guard<std::mutex> lock(sinks.mutex);
    sinks.trace = std::strcmp(name, "-") == 0 ? stderr : SeamOpenPrivateFile(name);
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
  std::FILE* file = path.empty() ? nullptr : SeamOpenPrivateFile(path);
  if (!path.empty() && file == nullptr) {
    char line[1024];
    std::snprintf(line, sizeof line, "cannot open the log %s: %s; logging to standard error",
                  path.c_str(), std::strerror(errno));
    WriteLine(stderr, line);
  }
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
