// The failure-capture file: one text file per probe, "key: value" lines an operator can read and
// zepdiag decodes. The layout:
//
//   ZEPXCS2 failure capture
//   time: 2026-12-23T23:41:02.123Z
//   process: 4242
//   thread: 4243
//   component: 8
//   function: 0x1d
//   probe: 0
//   reason: 0x20009207
//   options: 0x3000
//   extra: 0
//   inserts: XMSA
//   number1: 0 (0x00000000)
//   number2: 0 (0x00000000)
//   text1: "ZEPNET.LUA"            (or: text1: null)
//   text2: ...
//   text3: ...
//   dump: "Dump of Transmission Segment Header" count 1 length 8
//     00000000  58 53 48 20 ...                           XSH ....
//   stack depth: 2
//   stack: f000201d f00020c3
//   history index: 17
//   history: 0000...  (the 250 records of the ring as stored, eight to a line)
#include "xcs_capture.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "host_common.h"
#include "utc_text.h"
#include "xcs_capture_os.h"

namespace zepxcs {
namespace {

constexpr char kSetting[] = "ZEPXCS2_CAPTURE_DIR";
constexpr int kRecordsPerLine = 8;

std::mutex& LastMutex() {
  static auto* mutex = new std::mutex;  // never destroyed: a thread may capture during exit
  return *mutex;
}
std::string& LastFile() {
  static auto* path = new std::string;
  return *path;
}

// Appends one line: a record's texts cannot break it, control characters become '.'.
void Add(std::string* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Add(std::string* text, const char* format, ...) {
  char line[zephost::kLineSize];
  va_list args;
  va_start(args, format);
  zephost::FormatLine(line, format, args);
  va_end(args);
  *text += line;
  *text += '\n';
}

// Records as hex words, kRecordsPerLine to a line.
void AddWords(std::string* text, const uint32_t* words, std::size_t count) {
  char word[16];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(word, sizeof word, "%08x", words[i]);
    *text += word;
    *text += (i + 1) % kRecordsPerLine == 0 || i + 1 == count ? '\n' : ' ';
  }
}

std::string Body(const xcsProbeRecord& probe, const void* dump, uint32_t dump_length,
                 const ThreadDiagArea* area, const std::string& time) {
  char structure[5] = {};
  std::memcpy(structure, probe.StrucId, 4);
  std::string text;
  Add(&text, "ZEPXCS2 failure capture");
  Add(&text, "time: %s", time.c_str());
  Add(&text, "process: %lu", os::ProcessId());
  Add(&text, "thread: %lu", os::ThreadId());
  Add(&text, "component: %u", probe.Component);
  Add(&text, "function: 0x%02x", probe.Function);
  Add(&text, "probe: %u", probe.ProbeId);
  Add(&text, "reason: 0x%08x", probe.Reason);
  Add(&text, "options: 0x%x", probe.Options);
  Add(&text, "extra: %u", probe.Extra);
  Add(&text, "inserts: %s", structure);
  Add(&text, "number1: %d (0x%08x)", probe.Number1, static_cast<uint32_t>(probe.Number1));
  Add(&text, "number2: %d (0x%08x)", probe.Number2, static_cast<uint32_t>(probe.Number2));
  for (int i = 0; i < 3; ++i) Add(&text, "text%d: \"%s\"", i + 1, probe.Text[i]);
  Add(&text, "dump: \"%s\" count %u length %u", probe.DumpTitle, probe.DumpCount, dump_length);
  zephost::HexDumpLines(dump, dump_length, [&text](const char* line) {
    text += line;
    text += '\n';
  });
  if (area == nullptr) {
    Add(&text, "stack depth: none (the thread has no diagnostic area)");
    return text;
  }
  const int32_t depth = area->StackDepth;
  Add(&text, "stack depth: %d", depth);
  const std::size_t kept =
      depth <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(depth), CCI_FUNC_STACK_SIZE);
  text += "stack:";
  text += kept != 0 ? " " : "\n";
  AddWords(&text, area->FuncStack, kept);
  Add(&text, "history index: %d", area->HistoryIndex);
  Add(&text, "history:");
  AddWords(&text, area->FuncHistory, CCI_FUNC_HISTORY_SIZE);
  return text;
}

}  // namespace

void WriteCaptureFile(const xcsProbeRecord& probe, const void* dump, uint32_t dump_length,
                      const ThreadDiagArea* area) {
  const char* folder = std::getenv(kSetting);
  if (folder == nullptr || folder[0] == '\0') return;
  static std::atomic<uint32_t> sequence{0};
  try {
    const std::string time = zephost::UtcText(false);
    char name[128];
    std::snprintf(name, sizeof name, "zepxcs2-%s-%lu-%lu-%u.capture",
                  zephost::UtcText(true).c_str(), os::ProcessId(), os::ThreadId(),
                  sequence.fetch_add(1) + 1);
    const std::string path = std::string(folder) + "/" + name;
    std::string error;
    if (!os::WriteNewFile(path, Body(probe, dump, dump_length, area, time), &error)) {
      std::fprintf(stderr, "zepxcs2: cannot write the failure capture %s: %s\n", path.c_str(),
                   error.c_str());
      return;
    }
    std::lock_guard<std::mutex> lock(LastMutex());
    LastFile() = path;
  } catch (...) {
    // Out of memory while capturing a failure: the probe's own lines still tell it.
  }
}

}  // namespace zepxcs

extern "C" const char* xcsLastCaptureFile(void) {
  zephost::ErrorKeeper keeper;
  std::lock_guard<std::mutex> lock(zepxcs::LastMutex());
  return zepxcs::LastFile().c_str();
}
