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

// Where lines go: a file, or standard error (kNoAppendFile).
struct Sinks {
  std::mutex mutex;
  bool tracing = false;
  AppendFile trace = kNoAppendFile;
  AppendFile log = kNoAppendFile;
  std::string log_path;
  std::string last_complaint;
  RepeatCounter repeats;
  bool flush_at_end = false;  // the counts are written as the process ends
};

Sinks& TheSinks() {
  // Never destroyed: detached listener threads may still write while the process exits.
  static Sinks* sinks = new Sinks;
  return *sinks;
}

std::string Formatted(const char* format, va_list arguments) {
  char line[1024];
  (void)std::vsnprintf(line, sizeof line, format, arguments);  // a longer line is cut
  return line;
}

// A line that cannot be written has nowhere else to go; the next one tries again.
void WriteLine(AppendFile file, const std::string& stamp, const std::string& text) {
  if (file == kNoAppendFile) {
    std::fprintf(stderr, "%s cpictcp: %s\n", stamp.c_str(), text.c_str());
    (void)std::fflush(stderr);
    return;
  }
  // Other processes may write the same file: the line goes in whole, with its line end, in one.
  (void)SeamAppendLine(file, stamp + " cpictcp: " + text);
}

// To the log, and to the trace when that is a file of its own. Under the sinks' lock.
void WriteLocked(Sinks& sinks, const std::string& text) {
  const std::string stamp = UtcTimestamp(std::chrono::system_clock::now());
  WriteLine(sinks.log, stamp, text);
  // Once where both are standard error.
  if (sinks.tracing && sinks.trace != sinks.log) WriteLine(sinks.trace, stamp, text);
}

// The sums of the intervals that have ended, before whatever line comes next.
void WriteDueLocked(Sinks& sinks) {
  for (const std::string& line : sinks.repeats.Due(RepeatCounter::Clock::now(), kRepeatInterval)) {
    WriteLocked(sinks, line);
  }
}

// Opens the log or the trace for appending, unless another user owns the file or others may
// read or write it: its lines name partners, LUs and users, and another user could read them or
// write lines of her own among them. kNoAppendFile and *why otherwise.
AppendFile OpenOwnFile(const std::string& path, const char* what, std::string* why) {
  int error = 0;
  const AppendFile file = SeamOpenAppendFile(path, &error);
  if (file == kNoAppendFile) {
    *why = std::string("cannot open the ") + what + " " + path + ": " + SeamFileErrorText(error);
    return kNoAppendFile;
  }
  FileOwnership ownership;
  if (const int rc = SeamAppendFileOwnership(file, &ownership); rc != 0) {
    *why = std::string("cannot look at the ") + what + " " + path + ": " + SeamErrorText(rc);
  } else if (!ownership.by_self) {
    *why = std::string("the ") + what + " " + path + " belongs to another user (" +
           ownership.owner + "); name a file of this user's own";
  } else if (ownership.others_read || ownership.others_write) {
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", ownership.mode);
    *why = std::string("the ") + what + " " + path +
           " may be read or written by other users (mode " + mode +
           "); make it its owner's alone (chmod 600)";
  } else {
    return file;
  }
  SeamCloseAppendFile(file);  // nothing written to it yet: closing it cannot lose anything
  return kNoAppendFile;
}

void WriteCountsAtEnd() {
  Sinks& sinks = TheSinks();
  // A thread stopped while it held the lock must not stop the process from ending.
  std::unique_lock<std::mutex> lock(sinks.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (const std::string& line : sinks.repeats.All()) WriteLocked(sinks, line);
}

}  // namespace

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(when.time_since_epoch());
  const sys_days day = floor<days>(sys_time<milliseconds>(since_epoch));
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> time(sys_time<milliseconds>(since_epoch) - day);
  char text[32];  // room for any date the clock gives
  (void)std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
      static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

std::string HostOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    return close == std::string::npos ? address : address.substr(1, close - 1);
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || address.find(':') != colon) return address;
  return address.substr(0, colon);
}

bool RepeatCounter::Note(const std::string& host, const std::string& line, Clock::time_point now) {
  for (Kind& kind : kinds_) {
    if (kind.host == host && kind.line == line) {
      ++kind.repeats;
      return false;
    }
  }
  if (kinds_.size() >= kMaxKinds) {
    if (others_ == 0) others_since_ = now;
    ++others_;
    return false;
  }
  kinds_.push_back(Kind{host, line, now, 0});
  return true;
}

std::string RepeatCounter::Summary(const Kind& kind, Clock::duration interval) {
  return kind.line + " (and " + std::to_string(kind.repeats) + " more times from " + kind.host +
         " within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval).count()) + " s)";
}

std::vector<std::string> RepeatCounter::Due(Clock::time_point now, Clock::duration interval) {
  std::vector<std::string> lines;
  std::vector<Kind> stay;
  for (Kind& kind : kinds_) {
    if (now - kind.since < interval) {
      stay.push_back(std::move(kind));
    } else if (kind.repeats > 0) {
      // Still going on: one line for this interval, and the next one counted alike.
      lines.push_back(Summary(kind, interval));
      kind.repeats = 0;
      kind.since = now;
      stay.push_back(std::move(kind));
    }
    // A kind that did not come again in its interval is forgotten: its next line is news.
  }
  kinds_.swap(stay);
  if (others_ > 0 && now - others_since_ >= interval) {
    lines.push_back(std::to_string(others_) +
                    " more lines about other partners, too many at once to tell apart");
    others_ = 0;
  }
  return lines;
}

std::vector<std::string> RepeatCounter::All() {
  std::vector<std::string> lines;
  for (const Kind& kind : kinds_) {
    if (kind.repeats == 0) continue;
    lines.push_back(kind.line + " (and " + std::to_string(kind.repeats) + " more times from " +
                    kind.host + " before the process ended)");
  }
  kinds_.clear();
  if (others_ > 0) {
    lines.push_back(std::to_string(others_) +
                    " more lines about other partners, too many at once to tell apart");
    others_ = 0;
  }
  return lines;
}

void StartTrace() {
  static std::once_flag once;
  std::call_once(once, [] {
    Sinks& sinks = TheSinks();
    const char* name = std::getenv(kTraceVariable);
    if (name == nullptr || name[0] == '\0') return;
    std::lock_guard<std::mutex> lock(sinks.mutex);
    std::string why;
    if (std::strcmp(name, "-") == 0) {
      sinks.tracing = true;
    } else {
      sinks.trace = OpenOwnFile(name, "trace", &why);
      sinks.tracing = sinks.trace != kNoAppendFile;
      if (!sinks.tracing) {
        WriteLine(kNoAppendFile, UtcTimestamp(std::chrono::system_clock::now()),
                  why + "; not tracing");
      }
    }
    internal::trace_on.store(sinks.tracing);
  });
}

void internal::TraceLine(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string line = Formatted(format, arguments);
  va_end(arguments);
  Sinks& sinks = TheSinks();
  std::lock_guard<std::mutex> lock(sinks.mutex);
  if (sinks.tracing) WriteLine(sinks.trace, UtcTimestamp(std::chrono::system_clock::now()), line);
}

void SetLogFile(const std::string& path) {
  Sinks& sinks = TheSinks();
  std::lock_guard<std::mutex> lock(sinks.mutex);
  if (path == sinks.log_path) return;
  std::string why;
  const AppendFile file = path.empty() ? kNoAppendFile : OpenOwnFile(path, "log", &why);
  if (!path.empty() && file == kNoAppendFile) {
    WriteLine(kNoAppendFile, UtcTimestamp(std::chrono::system_clock::now()),
              why + "; logging to standard error");
  }
  // Every line was written whole as it came: nothing is left to lose in closing.
  SeamCloseAppendFile(sinks.log);
  sinks.log = file;
  sinks.log_path = path;
  // A complaint is held back only as a repeat of what this log already has.
  sinks.last_complaint.clear();
}

namespace {

enum class Line { kLog, kComplaint, kAbout };

// What Log, Complain and LogAbout have in common: the line formatted, the sums that are due
// written first, and then the line, unless it repeats what was said.
void Emit(Line kind, const std::string* partner, const char* format, va_list arguments) {
  const std::string line = Formatted(format, arguments);
  // The same line from another port of the same host is the same line.
  const std::string host = partner != nullptr ? HostOf(*partner) : std::string();
  std::string same = line;
  if (partner != nullptr && host != *partner) {
    for (std::size_t at = same.find(*partner); at != std::string::npos;
         at = same.find(*partner, at + host.size())) {
      same.replace(at, partner->size(), host);
    }
  }
  Sinks& sinks = TheSinks();
  std::lock_guard<std::mutex> lock(sinks.mutex);
  WriteDueLocked(sinks);
  if (kind == Line::kComplaint) {
    if (sinks.last_complaint == line) return;
    sinks.last_complaint = line;
  } else if (kind == Line::kAbout && !sinks.repeats.Note(host, same, RepeatCounter::Clock::now())) {
    if (!sinks.flush_at_end) {
      sinks.flush_at_end = true;
      SeamAtProcessEnd(WriteCountsAtEnd);
    }
    return;
  }
  WriteLocked(sinks, line);
}

}  // namespace

void Log(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Emit(Line::kLog, nullptr, format, arguments);
  va_end(arguments);
}

void Complain(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Emit(Line::kComplaint, nullptr, format, arguments);
  va_end(arguments);
}

void LogAbout(const std::string& partner, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Emit(Line::kAbout, &partner, format, arguments);
  va_end(arguments);
}

}  // namespace cpictcp
