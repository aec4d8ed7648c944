// The loopback provider's trace and complaints.
#include "lb_diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace cpiclb {
namespace {

struct TraceSink {
  std::mutex mutex;
  std::FILE* file = nullptr;  // null: tracing is off
  // The latest complaint's text, which Complain compares to drop an immediate repeat.
  std::string lastComplaint;
};

TraceSink& Sink() {
  // Never destroyed: detached listener threads may still trace while the process exits.
  static TraceSink* sink = [] {
    auto* s = new TraceSink;
    const char* name = std::getenv(kTraceVariable);
    if (name != nullptr && name[0] != '\0') {
      // When fopen fails the pointer stays null, which simply leaves tracing off.
      s->file = std::strcmp(name, "-") == 0 ? stderr : std::fopen(name, "a");
    }
    return s;
  }();
  return *sink;
}

void WriteLine(std::FILE* file, const char* format, va_list arguments) {
  // Longer text is cut to 1023 characters plus the terminating null.
  char line[1024];
  std::vsnprintf(line, sizeof line, format, arguments);
  std::fprintf(file, "cpiclb: %s\n", line);
  std::fflush(file);
}

}  // namespace

void Trace(const char* format, ...) {
  TraceSink& sink = Sink();
  // Read without the lock because file is set only while Sink builds its static object.
  if (sink.file == nullptr) return;
  std::lock_guard<std::mutex> lock(sink.mutex);
  va_list arguments;
  va_start(arguments, format);
  WriteLine(sink.file, format, arguments);
  va_end(arguments);
}

void Complain(const char* format, ...) {
  TraceSink& sink = Sink();
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::lock_guard<std::mutex> lock(sink.mutex);
  // Only the fallback to standard error is spared repeats: A, A, B, A prints A, B, A there, while
  // a trace file gets all four lines.
  if (sink.file == nullptr && sink.lastComplaint == text) return;
  sink.lastComplaint = text;
  std::fprintf(sink.file != nullptr ? sink.file : stderr, "cpiclb: %s\n", text);
  std::fflush(sink.file != nullptr ? sink.file : stderr);
}

}  // namespace cpiclb
