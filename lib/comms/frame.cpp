#include "frame.h"

#include "os_seam.h"
#include "zepxcs2.h"

namespace zep {
namespace {

constexpr uint32_t kParameterTraceOptions = CCI_TRACE_OPTIONS_PARAMETERS;
constexpr uint32_t kParameterTracePoint = 2;

}  // namespace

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
