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
#include <new>
#include <unordered_map>

#include "cmem_host.h"
#include "host_common.h"

namespace {

using zephost::Counter;
using zephost::ErrorKeeper;

// Our own reason codes; the module returns them unchanged.
constexpr uint32_t kRcNoStorage = 0x20007001u;
constexpr uint32_t kRcBadParameter = 0x20007002u;

constexpr size_t kKeptReports = 256;
// While the fill is on, every buffer handed out is filled with this, so a byte the module never
// wrote reads the same every run.
constexpr unsigned char kFreshBufferByte = 0xA5;
// Freed buffers each thread keeps for its next requests; the module asks for one size only.
constexpr uint32_t kKeptPerThread = 4;

// ---- output ------------------------------------------------------------------------------

zephost::Output& Out() {
  static auto* out = new zephost::Output;  // never destroyed: threads may still report during exit
  return *out;
}

FILE* ToStandardError() {
  return stderr;
}
FILE* Nowhere() {
  return nullptr;
}

// One record of one or more lines. Error records fall back to standard error when no sink is
// set; trace records are dropped then.
class Record : public zephost::Record {
 public:
  explicit Record(bool to_standard_error)
      : zephost::Record(Out(), to_standard_error ? ToStandardError : Nowhere) {}
};

// ---- receive buffers ---------------------------------------------------------------------
//
// Every buffer the library holds from the heap, handed out or kept for reuse, is in the registry
// with its size and state. A free is checked there before the buffer is touched, so a buffer
// never handed out, or given back twice, is refused. A buffer given back goes to the freeing
// thread's own few kept buffers, from which that thread's next request of the same size is
// served without the heap or a lock; the kept ones go back to the heap when the thread ends.

enum BufferState : uint32_t { kHandedOut = 1, kKept = 2 };

struct BufferInfo {
  explicit BufferInfo(uint32_t buffer_size) : size(buffer_size) {}
  const uint32_t size;
  std::atomic<uint32_t> state{kHandedOut};
  // The reset generation it was handed out in: only those of the current one count as
  // Outstanding.
  std::atomic<uint32_t> generation{0};
};

struct KeptBuffer {
  void* data;
  BufferInfo* info;  // its registry entry, which stays put while the buffer is kept
};

// What the library holds for one thread; only that thread touches it.
struct ThreadBuffers : zephost::OsThreadRecord {
  KeptBuffer kept[kKeptPerThread];
  uint32_t count = 0;
};

// ---- state for tests ---------------------------------------------------------------------

struct Counters {
  Counter report_calls;
  Counter comms_trace_calls;
  Counter alloc_calls;
  Counter alloc_failures;
  Counter free_calls;
  Counter outstanding;
  Counter last_alloc_size;
  std::atomic<unsigned char> last_freed_first_byte{0};
};

struct State {
  Counters counters;
  zephost::ChosenFailure alloc_failure;
  zephost::ChosenFailure comms_trace_failure;
  std::atomic<bool> fill_buffers{false};
  std::atomic<uint32_t> generation{0};
  bool thread_slot_ready = false;
  uint32_t thread_slot = 0;  // each thread's ThreadBuffers

  std::mutex mutex;                // guards the reports
  std::deque<cmemReport> reports;  // the last kKeptReports
  uint32_t report_total = 0;       // reports since the last reset, kept or not

  std::mutex buffers_mutex;  // guards the registry
  std::unordered_map<void*, BufferInfo> buffers;
};

State& TheState() {
  static auto* state = [] {
    auto* s = new State;  // never destroyed: threads may still report during exit
    s->thread_slot_ready = zephost::OsCreateExitSlot(&s->thread_slot);
    return s;
  }();
  return *state;
}

// The state exists as soon as the library is loaded.
struct AtLoad {
  AtLoad() { TheState(); }
} at_load;

// A thread's end: its kept buffers go back to the heap.
void ReleaseThreadBuffers(zephost::OsThreadRecord* record) {
  auto* mine = static_cast<ThreadBuffers*>(record);
  State& state = TheState();
  uint32_t sizes[kKeptPerThread];
  {
    std::lock_guard<std::mutex> lock(state.buffers_mutex);
    for (uint32_t i = 0; i < mine->count; ++i) {
      // Read before the entry goes.
      sizes[i] = mine->kept[i].info->size;
      state.buffers.erase(mine->kept[i].data);
    }
  }
  for (uint32_t i = 0; i < mine->count; ++i) {
    zephost::MarkHandedOut(mine->kept[i].data, sizes[i] != 0 ? sizes[i] : 1);
    std::free(mine->kept[i].data);
  }
  delete mine;
}

// The calling thread's buffers, made on first need; null when there is no slot or no memory
// for them (buffers then go straight back to the heap).
ThreadBuffers* MyBuffers(State& state, bool create) {
  if (!state.thread_slot_ready) return nullptr;
  auto* mine = static_cast<ThreadBuffers*>(zephost::OsExitSlotValue(state.thread_slot));
  if (mine != nullptr || !create) return mine;
  mine = new (std::nothrow) ThreadBuffers;
  if (mine == nullptr) return nullptr;
  mine->on_exit = &ReleaseThreadBuffers;
  if (!zephost::OsSetExitSlotValue(state.thread_slot, mine)) {
    delete mine;
    return nullptr;
  }
  return mine;
}

// One of the thread's kept buffers of exactly this size, or null.
void* TakeKept(State& state, uint32_t size, BufferInfo** info) {
  ThreadBuffers* mine = MyBuffers(state, false);
  if (mine == nullptr) return nullptr;
  for (uint32_t i = mine->count; i-- > 0;) {
    if (mine->kept[i].info->size != size) continue;
    const KeptBuffer taken = mine->kept[i];
    // The rest keep their order, oldest first.
    std::memmove(&mine->kept[i], &mine->kept[i + 1], sizeof mine->kept[0] * (--mine->count - i));
    *info = taken.info;
    zephost::MarkHandedOut(taken.data, size != 0 ? size : 1);
    return taken.data;
  }
  return nullptr;
}

// A buffer from the heap, registered; null when there is no memory for it.
void* NewBuffer(State& state, uint32_t size, BufferInfo** info) {
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) return nullptr;
  try {
    std::lock_guard<std::mutex> lock(state.buffers_mutex);
    *info = &state.buffers.try_emplace(memory, size).first->second;
  } catch (...) {
    std::free(memory);
    return nullptr;
  }
  return memory;
}

}  // namespace

extern "C" {

void cmemSetSink(cmemSinkFn sink, void* context) {
  ErrorKeeper keeper;
  zephost::Output& out = Out();
  std::lock_guard<std::recursive_mutex> lock(out.mutex);
  out.sink = sink;
  out.context = context;
}

void cmemFailAllocAt(uint32_t n, uint32_t code) {
  ErrorKeeper keeper;
  // A code of 0 would read as success with nothing handed out.
  TheState().alloc_failure.Arm(n, code != 0 ? code : kRcNoStorage);
}

void cmemFailCommsTraceAt(uint32_t n, uint32_t code) {
  ErrorKeeper keeper;
  TheState().comms_trace_failure.Arm(n, code);
}

void cmemGetCounters(cmemCounters* counters) {
  ErrorKeeper keeper;
  if (counters == nullptr) return;
  const Counters& c = TheState().counters;
  counters->ReportCalls = c.report_calls.Get();
  counters->CommsTraceCalls = c.comms_trace_calls.Get();
  counters->AllocCalls = c.alloc_calls.Get();
  counters->AllocFailures = c.alloc_failures.Get();
  counters->FreeCalls = c.free_calls.Get();
  counters->Outstanding = c.outstanding.Get();
  counters->LastAllocSize = c.last_alloc_size.Get();
  counters->LastFreedFirstByte = c.last_freed_first_byte.load(std::memory_order_relaxed);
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
  Counters& c = state.counters;
  std::lock_guard<std::mutex> lock(state.mutex);
  for (Counter* counter : {&c.report_calls, &c.comms_trace_calls, &c.alloc_calls, &c.alloc_failures,
                           &c.free_calls, &c.outstanding, &c.last_alloc_size}) {
    counter->Set(0);
  }
  c.last_freed_first_byte.store(0, std::memory_order_relaxed);
  state.alloc_failure.Disarm();
  state.comms_trace_failure.Disarm();
  state.reports.clear();
  state.report_total = 0;
  // Buffers still out stay known, so freeing them later works, but no longer count.
  state.generation.fetch_add(1, std::memory_order_relaxed);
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
    zephost::CopyText(report.Text[i], texts[i]);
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
  state.counters.report_calls.Add();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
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
  State& state = TheState();
  state.counters.comms_trace_calls.Add();
  uint32_t code = 0;
  state.comms_trace_failure.Take(&code);
  Record record(false);
  const char* name = zephost::DirectionName(direction);
  if (code != 0) {
    record.Line("cmem COMMS %u (%s) length %d: fails with 0x%08x", direction, name, length, code);
  } else {
    record.Line("cmem COMMS %u (%s) length %d", direction, name, length);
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
  state.counters.alloc_calls.Add();
  // The size asked for, even when the call fails, so a test can check what was requested.
  state.counters.last_alloc_size.Set(size);
  uint32_t code = 0;
  if (buffer == nullptr) {
    code = kRcBadParameter;
  } else if (!state.alloc_failure.Take(&code)) {
    BufferInfo* info = nullptr;
    void* memory = TakeKept(state, size, &info);
    if (memory == nullptr) memory = NewBuffer(state, size, &info);
    if (memory != nullptr) {
      info->generation.store(state.generation.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
      info->state.store(kHandedOut, std::memory_order_release);
      if (state.fill_buffers.load(std::memory_order_relaxed)) {
        std::memset(memory, kFreshBufferByte, size != 0 ? size : 1);
      }
      state.counters.outstanding.Add();
      *buffer = memory;
      return 0;
    }
    code = kRcNoStorage;
  }
  state.counters.alloc_failures.Add();
  return code;
}

uint32_t ccxFreeMem(cciCallEnv* callEnv, cciConvBlock* convBlock, void* buffer) {
  ErrorKeeper keeper;
  (void)callEnv;
  (void)convBlock;
  State& state = TheState();
  state.counters.free_calls.Add();
  if (buffer == nullptr) return 0;
  ThreadBuffers* mine = MyBuffers(state, true);
  BufferInfo* info = nullptr;
  // What goes back to the heap: this buffer when the thread keeps none, else the oldest kept one
  // when the thread already keeps its fill.
  KeptBuffer to_heap{nullptr, nullptr};
  uint32_t to_heap_size = 0;
  {
    // Checked, and taken back, under the registry's lock: a buffer leaves the registry only
    // under it, so the entry found stays valid for the check.
    std::lock_guard<std::mutex> lock(state.buffers_mutex);
    auto found = state.buffers.find(buffer);
    uint32_t expected = kHandedOut;
    if (found != state.buffers.end() &&
        found->second.state.compare_exchange_strong(expected, kKept, std::memory_order_acq_rel)) {
      info = &found->second;
      state.counters.last_freed_first_byte.store(*static_cast<const unsigned char*>(buffer),
                                                 std::memory_order_relaxed);
      if (info->generation.load(std::memory_order_relaxed) ==
          state.generation.load(std::memory_order_relaxed)) {
        state.counters.outstanding.Subtract();
      }
      if (mine == nullptr) {
        to_heap = KeptBuffer{buffer, nullptr};
        state.buffers.erase(found);
      } else if (mine->count == kKeptPerThread) {
        to_heap = mine->kept[0];
        to_heap_size = to_heap.info->size;
        state.buffers.erase(to_heap.data);
      }
    }
  }
  if (info == nullptr) {
    // Refusing a buffer we never handed out (or one freed already) keeps a faulty caller from
    // corrupting the heap, and the line says what happened.
    Record record(true);
    record.Line("cmem FREE %p was not handed out by ccxAllocMem (ignored)", buffer);
    return kRcBadParameter;
  }
  if (mine != nullptr) {
    if (to_heap.data != nullptr) {
      std::memmove(&mine->kept[0], &mine->kept[1], sizeof mine->kept[0] * --mine->count);
      zephost::MarkHandedOut(to_heap.data, to_heap_size != 0 ? to_heap_size : 1);
    }
    mine->kept[mine->count++] = KeptBuffer{buffer, info};
    zephost::MarkKept(buffer, info->size != 0 ? info->size : 1);
  }
  std::free(to_heap.data);
  return 0;
}

void cmemSetBufferFill(int32_t on) {
  TheState().fill_buffers.store(on != 0, std::memory_order_relaxed);
}

uint32_t cmemLiveBuffers(void) {
  ErrorKeeper keeper;
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.buffers_mutex);
  return static_cast<uint32_t>(state.buffers.size());
}

}  // extern "C"
