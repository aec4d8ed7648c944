// zepcmema.cpp: our stand-in for the communications-services library. It stores the inserts of
// each error report where the conversation's ErrorInserts pointer leads, writes one error line
// per report, writes communications traces to a sink, hands out receive buffers, and lets tests
// choose failures and read back reports and buffer use.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "cmem_host.h"
#include "host_common.h"

namespace {

using zephost::ErrorKeeper;

// Our own reason codes; the module returns them unchanged.
constexpr uint32_t kRcNoStorage = 0x20007001u;
constexpr uint32_t kRcBadParameter = 0x20007002u;

constexpr size_t kKeptReports = 256;
constexpr size_t kInsertTextLength = CCI_INSERT_TEXT_SIZE - 1;
// New buffers are filled with this, so a byte the module never wrote reads the same every run.
constexpr unsigned char kFreshBufferByte = 0xA5;

// ---- output ------------------------------------------------------------------------------

struct Output {
  // Recursive, and held for a whole record, so a trace's dump lines stay together even when the
  // sink reports something of its own.
  std::recursive_mutex mutex;
  cmemSinkFn sink = nullptr;
  void* context = nullptr;
};

Output& Out() {
  static auto* out = new Output;  // never destroyed: threads may still report during exit
  return *out;
}

// One record of one or more lines. Error records fall back to standard error when no sink is
// set; trace records are dropped then.
class Record {
 public:
  explicit Record(bool toStandardError) : lock_(Out().mutex) {
    enabled_ = Out().sink != nullptr || toStandardError;
  }
  ~Record() {
    if (enabled_ && Out().sink == nullptr) std::fflush(stderr);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  __attribute__((format(printf, 2, 3))) void Line(const char* format, ...) {
    if (!enabled_) return;
    char line[zephost::kLineSize];
    va_list args;
    va_start(args, format);
    zephost::FormatLine(line, format, args);
    va_end(args);
    Write(line);
  }

  void HexDump(const void* data, size_t length) {
    if (!enabled_) return;
    zephost::HexDumpLines(data, length, [this](const char* line) { Write(line); });
  }

 private:
  void Write(const char* line) {
    Output& out = Out();
    if (out.sink != nullptr) {
      out.sink(out.context, line);
    } else {
      std::fputs(line, stderr);
      std::fputc('\n', stderr);
    }
  }

  std::lock_guard<std::recursive_mutex> lock_;
  bool enabled_ = false;
};

// ---- state for tests ---------------------------------------------------------------------

// A chosen failure: the nth call from now fails with code, once.
struct ChosenFailure {
  uint32_t countdown = 0;
  uint32_t code = 0;

  // Counts one call; true when this is the chosen one.
  bool Take(uint32_t* failCode) {
    if (countdown == 0) return false;
    if (--countdown != 0) return false;
    *failCode = code;
    return true;
  }
};

struct State {
  std::mutex mutex;
  cmemCounters counters{};
  ChosenFailure alloc_failure;
  ChosenFailure comms_trace_failure;
  std::deque<cmemReport> reports;  // the last kKeptReports
  uint32_t report_total = 0;       // reports since the last reset, kept or not
  // Buffers handed out and not yet freed, with the reset generation they were handed out in:
  // only those of the current generation count as Outstanding.
  std::unordered_map<void*, uint32_t> buffers;
  uint32_t generation = 0;
};

State& TheState() {
  static auto* state = new State;
  return *state;
}

// Copies at most kInsertTextLength characters of text and a NUL; null gives "".
void CopyText(char (&target)[CCI_INSERT_TEXT_SIZE], const char* text) {
  size_t length = 0;
  if (text != nullptr) {
    while (length < kInsertTextLength && text[length] != '\0') ++length;
    std::memcpy(target, text, length);
  }
  target[length] = '\0';
}

const char* DirectionName(uint32_t direction) {
  if (direction == 300) return "received";
  if (direction == 301) return "sent";
  return "unknown direction";
}

}  // namespace

extern "C" {

void cmemSetSink(cmemSinkFn sink, void* context) {
  ErrorKeeper keeper;
  std::lock_guard<std::recursive_mutex> lock(Out().mutex);
  Out().sink = sink;
  Out().context = context;
}

void cmemFailAllocAt(uint32_t n, uint32_t code) {
  ErrorKeeper keeper;
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // A code of 0 would read as success with nothing handed out.
  state.alloc_failure = ChosenFailure{n, code != 0 ? code : kRcNoStorage};
}

void cmemFailCommsTraceAt(uint32_t n, uint32_t code) {
  ErrorKeeper keeper;
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.comms_trace_failure = ChosenFailure{n, code};
}

void cmemGetCounters(cmemCounters* counters) {
  ErrorKeeper keeper;
  if (counters == nullptr) return;
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  *counters = state.counters;
}

int32_t cmemGetReport(uint32_t index, cmemReport* report) {
  ErrorKeeper keeper;
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  uint32_t first = state.report_total - static_cast<uint32_t>(state.reports.size());
  if (index < first || index >= state.report_total) return 0;
  if (report != nullptr) *report = state.reports[index - first];
  return 1;
}

void cmemReset(void) {
  ErrorKeeper keeper;
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.counters = cmemCounters{};
  state.alloc_failure = ChosenFailure{};
  state.comms_trace_failure = ChosenFailure{};
  state.reports.clear();
  state.report_total = 0;
  // Buffers still out stay known, so freeing them later works, but no longer count.
  ++state.generation;
}

void cciReportError(cciConvBlock* convBlock, uint32_t reason, int32_t number1, int32_t number2,
                    const char* text1, const char* text2, const char* text3) {
  ErrorKeeper keeper;
  // Everything is copied out first: a caller may pass texts that live in the very inserts area
  // about to be overwritten.
  cmemReport report{};
  report.Reason = reason;
  report.Number1 = number1;
  report.Number2 = number2;
  const char* texts[3] = {text1, text2, text3};
  for (int i = 0; i < 3; ++i) {
    report.TextPresent[i] = texts[i] != nullptr ? 1 : 0;
    CopyText(report.Text[i], texts[i]);
  }

  if (convBlock != nullptr && convBlock->ErrorInserts != nullptr) {
    cciErrorInserts* inserts = convBlock->ErrorInserts;
    inserts->Number1 = number1;
    inserts->Number2 = number2;
    std::memcpy(inserts->Text1, report.Text[0], sizeof inserts->Text1);
    std::memcpy(inserts->Text2, report.Text[1], sizeof inserts->Text2);
    std::memcpy(inserts->Text3, report.Text[2], sizeof inserts->Text3);
    inserts->Reason = reason;
  }

  State& state = TheState();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.counters.ReportCalls;
    try {
      state.reports.push_back(report);
      ++state.report_total;
      if (state.reports.size() > kKeptReports) state.reports.pop_front();
    } catch (...) {
      // Out of memory for the read-back: the report itself has been delivered.
    }
  }

  char shown[3][CCI_INSERT_TEXT_SIZE + 2];
  for (int i = 0; i < 3; ++i) {
    if (texts[i] == nullptr) {
      std::snprintf(shown[i], sizeof shown[i], "(null)");
    } else {
      std::snprintf(shown[i], sizeof shown[i], "\"%s\"", report.Text[i]);
    }
  }
  Record record(true);
  record.Line("cmem ERROR reason 0x%08x number1 %d number2 %d text1 %s text2 %s text3 %s", reason,
              number1, number2, shown[0], shown[1], shown[2]);
}

uint32_t cciCommsTrace(cciCallEnv* callEnv, cciConvBlock* convBlock, uint32_t direction,
                       const void* data, int32_t length) {
  ErrorKeeper keeper;
  (void)callEnv;
  (void)convBlock;
  uint32_t code = 0;
  State& state = TheState();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.counters.CommsTraceCalls;
    state.comms_trace_failure.Take(&code);
  }
  Record record(false);
  if (code != 0) {
    record.Line("cmem COMMS %u (%s) length %d: fails with 0x%08x", direction,
                DirectionName(direction), length, code);
  } else {
    record.Line("cmem COMMS %u (%s) length %d", direction, DirectionName(direction), length);
  }
  if (length > 0) record.HexDump(data, static_cast<size_t>(length));
  return code;
}

uint32_t ccxAllocMem(cciCallEnv* callEnv, cciConvBlock* convBlock, uint32_t options, uint32_t size,
                     void** buffer) {
  ErrorKeeper keeper;
  (void)callEnv;
  (void)convBlock;
  (void)options;
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  ++state.counters.AllocCalls;
  // The size asked for, even when the call fails, so a test can check what was requested.
  state.counters.LastAllocSize = size;
  uint32_t code = 0;
  if (buffer == nullptr) {
    code = kRcBadParameter;
  } else if (!state.alloc_failure.Take(&code)) {
    void* memory = std::malloc(size != 0 ? size : 1);
    if (memory == nullptr) {
      code = kRcNoStorage;
    } else {
      try {
        state.buffers.emplace(memory, state.generation);
      } catch (...) {
        std::free(memory);
        memory = nullptr;
        code = kRcNoStorage;
      }
    }
    if (memory != nullptr) {
      std::memset(memory, kFreshBufferByte, size != 0 ? size : 1);
      ++state.counters.Outstanding;
      *buffer = memory;
      return 0;
    }
  }
  ++state.counters.AllocFailures;
  return code;
}

uint32_t ccxFreeMem(cciCallEnv* callEnv, cciConvBlock* convBlock, void* buffer) {
  ErrorKeeper keeper;
  (void)callEnv;
  (void)convBlock;
  State& state = TheState();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.counters.FreeCalls;
    if (buffer == nullptr) return 0;
    auto found = state.buffers.find(buffer);
    if (found != state.buffers.end()) {
      state.counters.LastFreedFirstByte = *static_cast<const unsigned char*>(buffer);
      if (found->second == state.generation) --state.counters.Outstanding;
      state.buffers.erase(found);
      std::free(buffer);
      return 0;
    }
  }
  // Refusing a buffer we never handed out (or one freed already) keeps a faulty caller from
  // corrupting the heap, and the line says what happened.
  Record record(true);
  record.Line("cmem FREE %p was not handed out by ccxAllocMem (ignored)", buffer);
  return kRcBadParameter;
}

}  // extern "C"
