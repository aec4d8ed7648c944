// zepxcs2.cpp: our stand-in for the common-services library. It keeps each thread's diagnostic
// area under a thread-local slot, hands out memory blocks, writes function, parameter and data
// traces and failure captures as readable lines, and lets tests choose failures and read back
// what happened.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "host_common.h"
#include "xcs_capture.h"
#include "xcs_host.h"

extern "C" {
uint32_t xihTLSIndex = 0;
int32_t xtrTraceIsOn = 0;
xihProcessRecord xihProcess = {};
}

namespace {

using zephost::Counter;
using zephost::ErrorKeeper;

// Our own reason codes; the module passes them on without looking inside.
constexpr uint32_t kRcNoStorage = 0x20006001u;
constexpr uint32_t kRcBadParameter = 0x20006002u;

// ---- thread areas --------------------------------------------------------------------------
//
// A thread's area lives under the plain slot that xihTLSIndex names, where the module reads it.
// Every area made on a thread, the current one and any cleared from the slot, stays with that
// thread's record under the exit slot, and all of them are freed when the thread ends: a host
// that starts a thread per conversation does not grow with every conversation.

struct Slots {
  bool ready = false;
  uint32_t area = 0;  // xihTLSIndex
  uint32_t exit = 0;  // each thread's ThreadAreas
};

// Created once; xihTLSIndex is published here so a host sees a valid index as soon as the
// library is loaded.
const Slots& TheSlots() {
  static const Slots slots = [] {
    Slots s;
    s.ready = zephost::OsCreateSlot(&s.area) && zephost::OsCreateExitSlot(&s.exit);
    if (s.ready) xihTLSIndex = s.area;
    return s;
  }();
  return slots;
}

void* SlotValue() {
  const Slots& slots = TheSlots();
  return slots.ready ? zephost::OsSlotValue(slots.area) : nullptr;
}

bool SetSlotValue(void* value) {
  const Slots& slots = TheSlots();
  return slots.ready && zephost::OsSetSlotValue(slots.area, value);
}

struct AreaNode {
  ThreadDiagArea area{};
  AreaNode* older = nullptr;
};

// Everything given to one thread. Only that thread touches its areas; the list of records is
// shared, so that every live area stays reachable (leak checkers see it) and can be counted.
struct ThreadAreas : zephost::OsThreadRecord {
  AreaNode* newest = nullptr;
  ThreadAreas* previous = nullptr;
  ThreadAreas* next = nullptr;
};

struct LiveAreas {
  std::mutex mutex;  // guards the list
  ThreadAreas* first = nullptr;
  Counter count;  // areas not yet freed, on every thread
};

LiveAreas& Live() {
  static auto* live = new LiveAreas;  // never destroyed: threads may still end during exit
  return *live;
}

// A thread's end: its areas are freed. The slot is emptied first, so that anything that still
// runs on the thread reads no area rather than a freed one.
void ReleaseThreadAreas(zephost::OsThreadRecord* record) {
  auto* mine = static_cast<ThreadAreas*>(record);
  SetSlotValue(nullptr);
  LiveAreas& live = Live();
  {
    std::lock_guard<std::mutex> lock(live.mutex);
    if (mine->previous != nullptr) {
      mine->previous->next = mine->next;
    } else {
      live.first = mine->next;
    }
    if (mine->next != nullptr) mine->next->previous = mine->previous;
  }
  for (AreaNode* node = mine->newest; node != nullptr;) {
    AreaNode* older = node->older;
    delete node;
    live.count.Subtract();
    node = older;
  }
  delete mine;
}

// The calling thread's record, made on first need; null when there is no memory for it.
ThreadAreas* MyAreas(const Slots& slots) {
  auto* mine = static_cast<ThreadAreas*>(zephost::OsExitSlotValue(slots.exit));
  if (mine != nullptr) return mine;
  mine = new (std::nothrow) ThreadAreas;
  if (mine == nullptr) return nullptr;
  mine->on_exit = &ReleaseThreadAreas;
  if (!zephost::OsSetExitSlotValue(slots.exit, mine)) {
    delete mine;
    return nullptr;
  }
  LiveAreas& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  mine->next = live.first;
  if (live.first != nullptr) live.first->previous = mine;
  live.first = mine;
  return mine;
}

// ---- output ------------------------------------------------------------------------------

struct Output {
  zephost::Output lines;
  std::string file_path;  // the configured path last opened, whether or not that worked
  FILE* file = nullptr;
  std::string name;  // what xcsOutputName last reported
};

Output& Out() {
  static auto* out = new Output;  // never destroyed: threads may still trace during exit
  return *out;
}

// The configured file path, or null for standard error.
const char* ConfiguredPath() {
  const char* path = std::getenv("ZEPXCS2_OUTPUT");
  if (path == nullptr || path[0] == '\0' || std::strcmp(path, "-") == 0) return nullptr;
  return path;
}

// Where a record goes without a sink: the configured file, opened once per path; a path that
// cannot be opened is told once and standard error used. Called with the output lock held.
FILE* ChooseFile() {
  Output& out = Out();
  const char* path = ConfiguredPath();
  if (path == nullptr) return stderr;
  if (out.file_path != path) {
    if (out.file != nullptr) std::fclose(out.file);
    out.file = std::fopen(path, "a");
    try {
      out.file_path = path;
    } catch (...) {
      out.file_path.clear();
    }
    if (out.file == nullptr) std::fprintf(stderr, "zepxcs2: cannot append to %s\n", path);
  }
  return out.file != nullptr ? out.file : stderr;
}

// One record of one or more lines, to the sink or the configured file.
class Record : public zephost::Record {
 public:
  Record() : zephost::Record(Out().lines, ChooseFile) {}
};

// ---- state for tests ---------------------------------------------------------------------

struct Counters {
  Counter get_mem_calls;
  Counter free_mem_calls;
  Counter probe_calls;
  Counter build_dump_calls;
  Counter fnc_entry_calls;
  Counter fnc_retcode_calls;
  Counter parms_calls;
  Counter comm_calls;
};

// Set up before any code runs, so that the trace calls reach them without a guard.
constinit Counters call_counts;
constinit std::atomic<int32_t> retcode_errno{0};
constinit zephost::ChosenFailure get_mem_failure;

struct State {
  std::mutex mutex;  // guards what follows
  bool have_probe = false;
  xcsProbeRecord last_probe{};
  std::unordered_set<void*> blocks;  // handed out by xcsGetMem and not yet freed
};

State& TheState() {
  static auto* state = new State;  // never destroyed: threads may still trace during exit
  return *state;
}

// The slot and the state exist as soon as the library is loaded.
struct AtLoad {
  AtLoad() {
    TheSlots();
    Live();
    TheState();
  }
} at_load;

bool TraceIsOn() {
  return std::atomic_ref<int32_t>(xtrTraceIsOn).load(std::memory_order_relaxed) != 0;
}

// The function id of the record just written before HistoryIndex, or -1 when HistoryIndex is
// outside the ring.
int32_t LastFunctionId(const ThreadDiagArea* area) {
  int32_t index = area->HistoryIndex;
  int32_t last;
  if (index == 0) {
    last = CCI_FUNC_HISTORY_SIZE - 1;
  } else if (index >= 1 && index <= CCI_FUNC_HISTORY_SIZE) {
    last = index - 1;
  } else {
    return -1;
  }
  return static_cast<int32_t>(area->FuncHistory[last] & 0xFFFFu);
}

// The exit trace's work; the caller keeps errno around it.
void WriteRetcode(ThreadDiagArea* area, uint32_t value) {
  Record record;
  if (area == nullptr) {
    record.Line("xtr EXIT (no area) value 0x%08x", value);
    return;
  }
  int32_t id = LastFunctionId(area);
  if (id < 0) {
    record.Line("xtr EXIT function ? (history index %d) depth %d value 0x%08x", area->HistoryIndex,
                area->StackDepth, value);
  } else {
    record.Line("xtr EXIT function 0x%04x depth %d value 0x%08x", static_cast<unsigned>(id),
                area->StackDepth, value);
  }
}

}  // namespace

extern "C" {

ThreadDiagArea* xihThreadArea(void) {
  ErrorKeeper keeper;
  auto* area = static_cast<ThreadDiagArea*>(SlotValue());
  const Slots& slots = TheSlots();
  if (area != nullptr || !slots.ready) return area;
  ThreadAreas* mine = MyAreas(slots);
  if (mine == nullptr) return nullptr;
  auto* node = new (std::nothrow) AreaNode;
  if (node == nullptr) return nullptr;
  node->older = mine->newest;
  mine->newest = node;
  Live().count.Add();
  // Should the slot refuse it, the area still goes with the thread's others when it ends.
  if (!SetSlotValue(&node->area)) return nullptr;
  return &node->area;
}

void xihClearThreadArea(void) {
  ErrorKeeper keeper;
  SetSlotValue(nullptr);
}

uint32_t xihLiveThreadAreas(void) {
  return Live().count.Get();
}

void xtrSetTrace(int32_t on) {
  ErrorKeeper keeper;
  std::atomic_ref<int32_t>(xtrTraceIsOn).store(on != 0 ? 1 : 0);
  ThreadDiagArea* area = xihThreadArea();
  if (area != nullptr) area->TraceActive = on != 0 ? 1u : 0u;
}

void xcsSetSink(xcsSinkFn sink, void* context) {
  ErrorKeeper keeper;
  zephost::Output& lines = Out().lines;
  std::lock_guard<std::recursive_mutex> lock(lines.mutex);
  lines.sink = sink;
  lines.context = context;
}

const char* xcsOutputName(void) {
  ErrorKeeper keeper;
  Output& out = Out();
  std::lock_guard<std::recursive_mutex> lock(out.lines.mutex);
  const char* path = ConfiguredPath();
  const char* name = out.lines.sink != nullptr ? "(sink)" : (path != nullptr ? path : "stderr");
  try {
    out.name = name;
  } catch (...) {
    return "stderr";
  }
  return out.name.c_str();
}

void xcsFailGetMemAt(uint32_t n, uint32_t code) {
  ErrorKeeper keeper;
  // A code of 0 would read as success with nothing handed out.
  get_mem_failure.Arm(n, code != 0 ? code : kRcNoStorage);
}

void xcsGetCounters(xcsCounters* counters) {
  ErrorKeeper keeper;
  if (counters == nullptr) return;
  const Counters& c = call_counts;
  counters->GetMemCalls = c.get_mem_calls.Get();
  counters->FreeMemCalls = c.free_mem_calls.Get();
  counters->ProbeCalls = c.probe_calls.Get();
  counters->BuildDumpCalls = c.build_dump_calls.Get();
  counters->FncEntryCalls = c.fnc_entry_calls.Get();
  counters->FncRetcodeCalls = c.fnc_retcode_calls.Get();
  counters->ParmsCalls = c.parms_calls.Get();
  counters->CommCalls = c.comm_calls.Get();
}

int32_t xcsGetLastProbe(xcsProbeRecord* probe) {
  ErrorKeeper keeper;
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.have_probe) return 0;
  if (probe != nullptr) *probe = state.last_probe;
  return 1;
}

void xcsReset(void) {
  ErrorKeeper keeper;
  State& state = TheState();
  Counters& c = call_counts;
  for (Counter* counter :
       {&c.get_mem_calls, &c.free_mem_calls, &c.probe_calls, &c.build_dump_calls,
        &c.fnc_entry_calls, &c.fnc_retcode_calls, &c.parms_calls, &c.comm_calls}) {
    counter->Set(0);
  }
  get_mem_failure.Disarm();
  retcode_errno.store(0);
  std::lock_guard<std::mutex> lock(state.mutex);
  state.have_probe = false;
  state.last_probe = xcsProbeRecord{};
  // Blocks still handed out stay known, so that freeing them later works.
}

uint32_t xcsGetMem(uint32_t component, uint32_t function, uint32_t size, uint32_t options,
                   void** block) {
  ErrorKeeper keeper;
  (void)component;
  (void)function;
  (void)options;
  State& state = TheState();
  call_counts.get_mem_calls.Add();
  if (block == nullptr) return kRcBadParameter;
  uint32_t code = 0;
  if (get_mem_failure.Take(&code)) return code;
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) return kRcNoStorage;
  try {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.blocks.insert(memory);
  } catch (...) {
    std::free(memory);
    return kRcNoStorage;
  }
  *block = memory;
  return 0;
}

uint32_t xcsFreeMem(uint32_t component, void* block) {
  ErrorKeeper keeper;
  State& state = TheState();
  call_counts.free_mem_calls.Add();
  if (block == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.blocks.erase(block) != 0) {
      std::free(block);
      return 0;
    }
  }
  // Refusing a block we never handed out (or one freed already) keeps a faulty caller from
  // corrupting the heap, and the line says what happened.
  Record record;
  record.Line("xcs FREE component %u: %p was not handed out by xcsGetMem (ignored)", component,
              block);
  return kRcBadParameter;
}

uint32_t xcsBuildDumpPtr(xcsDumpDescriptor* dump, uint32_t count, const char* title,
                         const void* data, uint32_t length) {
  ErrorKeeper keeper;
  call_counts.build_dump_calls.Add();
  if (dump == nullptr) return kRcBadParameter;
  dump->Count = count;
  dump->Title = title;
  dump->Data = data;
  dump->Length = length;
  return 0;
}

uint32_t xcsProbe(uint32_t component, uint32_t function, uint32_t probeId, uint32_t reason,
                  xcsInsertRecord inserts, const xcsDumpDescriptor* dump, uint32_t options,
                  uint32_t extra) {
  ErrorKeeper keeper;
  xcsProbeRecord probe{};
  probe.Component = component;
  probe.Function = function;
  probe.ProbeId = probeId;
  probe.Reason = reason;
  std::memcpy(probe.StrucId, inserts.StrucId, sizeof probe.StrucId);
  probe.Number1 = inserts.Number1;
  probe.Number2 = inserts.Number2;
  const char* texts[3] = {inserts.Text1, inserts.Text2, inserts.Text3};
  for (int i = 0; i < 3; ++i) zephost::CopyText(probe.Text[i], texts[i]);
  probe.Options = options;
  probe.Extra = extra;
  const void* data = nullptr;
  if (dump != nullptr) {
    probe.DumpCount = dump->Count;
    probe.DumpLength = dump->Length;
    data = dump->Data;
    if (dump->Title != nullptr) {
      std::snprintf(probe.DumpTitle, sizeof probe.DumpTitle, "%s", dump->Title);
    }
    if (data != nullptr) {
      std::memcpy(probe.DumpData, data, std::min<size_t>(dump->Length, sizeof probe.DumpData));
    }
  }

  State& state = TheState();
  call_counts.probe_calls.Add();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.have_probe = true;
    state.last_probe = probe;
  }

  zepxcs::WriteCaptureFile(probe, data, dump != nullptr ? dump->Length : 0,
                           static_cast<const ThreadDiagArea*>(SlotValue()));
  Record record;
  record.Line("xcs PROBE component %u function 0x%02x probe %u reason 0x%08x options 0x%x extra %u",
              component, function, probeId, reason, options, extra);
  char struc_id[5] = {};
  std::memcpy(struc_id, probe.StrucId, 4);
  record.Line("  inserts %s number1 %d (0x%08x) number2 %d (0x%08x)", struc_id, probe.Number1,
              static_cast<uint32_t>(probe.Number1), probe.Number2,
              static_cast<uint32_t>(probe.Number2));
  for (int i = 0; i < 3; ++i) {
    if (texts[i] == nullptr) {
      record.Line("  text%d (null)", i + 1);
    } else {
      record.Line("  text%d \"%s\"", i + 1, probe.Text[i]);
    }
  }
  if (dump == nullptr) {
    record.Line("  no dump");
  } else {
    // The full title, not the record's shortened copy.
    record.Line("  dump \"%.200s\" count %u length %u", dump->Title != nullptr ? dump->Title : "",
                dump->Count, dump->Length);
    record.HexDump(data, dump->Length);
  }
  return 0;
}

// The three trace calls below cost a count and a flag test while tracing is off: nothing that
// could change errno runs before the test.
void xtr_FNC_entry(ThreadDiagArea* area) {
  call_counts.fnc_entry_calls.Add();
  if (!TraceIsOn()) return;
  ErrorKeeper keeper;
  Record record;
  if (area == nullptr) {
    record.Line("xtr ENTRY (no area)");
    return;
  }
  int32_t id = LastFunctionId(area);
  if (id < 0) {
    record.Line("xtr ENTRY function ? (history index %d) depth %d", area->HistoryIndex,
                area->StackDepth);
  } else {
    record.Line("xtr ENTRY function 0x%04x depth %d", static_cast<unsigned>(id), area->StackDepth);
  }
}

void xtr_FNC_retcode(ThreadDiagArea* area, uint32_t value) {
  call_counts.fnc_retcode_calls.Add();
  if (TraceIsOn()) {
    ErrorKeeper keeper;
    WriteRetcode(area, value);
  }
  if (const int32_t disturbed = retcode_errno.load()) errno = disturbed;
}

void xcsSetRetcodeErrno(int32_t value) {
  retcode_errno.store(value);
}

void xtr_parms(const char* format, const char* text) {
  ErrorKeeper keeper;
  call_counts.parms_calls.Add();
  // The module's own gate decides whether it calls; when it does, the line is written.
  char body[2048];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  // The format is always one of the module's literals with a single %s.
  std::snprintf(body, sizeof body, format != nullptr ? format : "%s", text != nullptr ? text : "");
#pragma GCC diagnostic pop
  const auto* area = static_cast<const ThreadDiagArea*>(SlotValue());
  Record record;
  if (area == nullptr) {
    record.Line("xtr PARMS (no area): %s", body);
  } else {
    record.Line("xtr PARMS component %u function 0x%02x point %u: %s",
                static_cast<unsigned>(area->TraceComponent),
                static_cast<unsigned>(area->TraceFunction), area->TracePoint, body);
  }
}

void xtr_comm(uint32_t direction, const void* data, int32_t length, cciCommsTraceArea* traceArea) {
  (void)traceArea;
  call_counts.comm_calls.Add();
  if (!TraceIsOn()) return;
  ErrorKeeper keeper;
  Record record;
  record.Line("xtr COMM %u (%s) length %d", direction, zephost::DirectionName(direction), length);
  if (length > 0) record.HexDump(data, static_cast<size_t>(length));
}

}  // extern "C"
