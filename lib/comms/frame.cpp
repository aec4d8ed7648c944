#include "frame.h"

#include "os_seam.h"
#include "zepxcs2.h"

namespace zep {
namespace {

constexpr uint32_t kEntryMark = CCI_ENTRY_MARK;
constexpr uint32_t kParameterTraceOptions = CCI_TRACE_OPTIONS_PARAMETERS;
constexpr uint32_t kParameterTracePoint = 2;

// The history is a ring: a host that has let the index drift outside it starts again at 0.
int32_t HistorySlot(const ThreadDiagArea& area) {
  const int32_t index = area.HistoryIndex;
  return (index >= 0 && index < CCI_FUNC_HISTORY_SIZE) ? index : 0;
}

void WriteHistory(ThreadDiagArea& area, uint32_t record) {
  const int32_t slot = HistorySlot(area);
  area.FuncHistory[slot] = record;
  area.HistoryIndex = (slot + 1 == CCI_FUNC_HISTORY_SIZE) ? 0 : slot + 1;
}

}  // namespace

void WriteFrameEntry(ThreadDiagArea& area, uint16_t id) {
  const uint32_t record = kEntryMark | id;
  // Record the entry in the history, then on the stack. A frame nested deeper than the stack
  // still counts, so the exit that follows brings the depth back to where it was.
  const int32_t depth = area.StackDepth;
  WriteHistory(area, record);
  if (depth >= 0 && depth < CCI_FUNC_STACK_SIZE) area.FuncStack[depth] = record;
  // Unsigned arithmetic: a host that left the depth at its limit gets a wrap, not undefined
  // behaviour.
  area.StackDepth = static_cast<int32_t>(static_cast<uint32_t>(depth) + 1u);
  if (area.TraceActive != 0) xtr_FNC_entry(&area);
}

void WriteFrameExit(ThreadDiagArea& area, uint16_t id, uint32_t value) {
  area.StackDepth = static_cast<int32_t>(static_cast<uint32_t>(area.StackDepth) - 1u);
  // Only the low 16 bits of the value survive, in the upper half of the record.
  WriteHistory(area, (value << CCI_EXIT_VALUE_SHIFT) + id);
  if (area.TraceActive != 0) xtr_FNC_retcode(&area, value);
}

ThreadDiagArea* TlsArea() {
  return static_cast<ThreadDiagArea*>(os::ThreadValue(xihTLSIndex));
}

void ParameterTrace(uint16_t function, const char* format, const char* text) {
  const bool open =
      (xtrTraceIsOn != 0 && (xihProcess.TraceOptions & kParameterTraceOptions) != 0) ||
      xihProcess.TraceForced != 0;
  if (!open) return;
  ThreadDiagArea* area = TlsArea();
  if (area == nullptr) return;
  area->TraceComponent = CCI_COMPONENT_COMMS;
  area->TraceFunction = function;
  area->TracePoint = kParameterTracePoint;
  xtr_parms(format, text);
}

}  // namespace zep
