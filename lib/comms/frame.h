// frame.h: the entry frame every entry point and every CPI-C verb call keeps on the calling
// thread's diagnostic area, the verb bracket, and the parameter trace.
#ifndef ZEP_FRAME_H
#define ZEP_FRAME_H

#include <cerrno>
#include <cstdint>

#include "zepcc62a.h"
#include "zepcc62a_names.h"
#include "zepxcs2.h"

namespace zep {

// FunctionIds of the entry points: 0x2000 plus the function number.
namespace fid {
#define ZEP_ENTRY_POINT_ID(phrase, id, exit) inline constexpr uint16_t k##phrase = id;
ZEP_ENTRY_POINTS(ZEP_ENTRY_POINT_ID)
#undef ZEP_ENTRY_POINT_ID
}  // namespace fid

// A provider call as the module brackets and reports it: its entry-point name, the FunctionId of
// its bracket and its report text.
struct VerbInfo {
  const char* name;
  uint16_t id;
  const char* text;  // " (cmsend)"
};

// One descriptor per row of the verb list, named after its procedure variable (kCmSendProc). The
// variable is read when the verb is called, never taken by address: a test that includes this
// header sees the variables imported from the module.
#define ZEP_VERB_DESCRIPTOR(verb, variable, type, id, exit) \
  struct variable##Verb : VerbInfo {                        \
    using Proc = type;                                      \
    static constexpr int kExitValue = exit;                 \
    static Proc Bound() { return variable; }                \
  };                                                        \
  inline constexpr variable##Verb k##variable{{#verb, id, " (" #verb ")"}};
ZEP_VERBS(ZEP_VERB_DESCRIPTOR)
#undef ZEP_VERB_DESCRIPTOR

// Function numbers the host operations are told (FunctionId less 0x2000).
inline constexpr uint16_t kFunctionNumberBase = 0x2000;
constexpr uint16_t FunctionNumber(uint16_t id) {
  return id - kFunctionNumberBase;
}

// The two halves of a frame on the thread's diagnostic area, written inline at every frame so
// that a frame costs its stores: no call unless the area is set and its trace is on.
//
// The history is a ring: a host that has let the index drift outside it starts again at 0. A
// frame nested deeper than the stack still counts, so the exit that follows brings the depth back
// to where it was; the depth is counted in unsigned arithmetic, so a host that left it at its
// limit gets a wrap, not undefined behaviour.
inline void WriteHistory(ThreadDiagArea& area, uint32_t record) {
  // One unsigned comparison takes both a negative index and one past the end.
  uint32_t slot = static_cast<uint32_t>(area.HistoryIndex);
  if (slot >= CCI_FUNC_HISTORY_SIZE) slot = 0;
  area.FuncHistory[slot] = record;
  ++slot;
  area.HistoryIndex = static_cast<int32_t>(slot == CCI_FUNC_HISTORY_SIZE ? 0 : slot);
}

inline void WriteFrameEntry(ThreadDiagArea& area, uint16_t id) {
  const uint32_t record = CCI_ENTRY_MARK | id;
  // Record the entry in the history, then on the stack.
  const uint32_t depth = static_cast<uint32_t>(area.StackDepth);
  WriteHistory(area, record);
  if (depth < CCI_FUNC_STACK_SIZE) area.FuncStack[depth] = record;
  area.StackDepth = static_cast<int32_t>(depth + 1u);
  if (area.TraceActive != 0) xtr_FNC_entry(&area);
}

inline void WriteFrameExit(ThreadDiagArea& area, uint16_t id, uint32_t value) {
  area.StackDepth = static_cast<int32_t>(static_cast<uint32_t>(area.StackDepth) - 1u);
  // Only the low 16 bits of the value survive, in the upper half of the record.
  WriteHistory(area, (value << CCI_EXIT_VALUE_SHIFT) + id);
  if (area.TraceActive != 0) xtr_FNC_retcode(&area, value);
}

// A null area writes nothing and traces nothing.
inline void FrameEntry(ThreadDiagArea* area, uint16_t id) {
  if (area != nullptr) WriteFrameEntry(*area, id);
}

inline void FrameExit(ThreadDiagArea* area, uint16_t id, uint32_t value) {
  if (area != nullptr) WriteFrameExit(*area, id, value);
}

// The calling thread's area as the host keeps it in its thread-local slot.
ThreadDiagArea* TlsArea();

// Runs `body` inside the frame of entry point `id`. The area is read from call_env at each frame
// step; the exit record carries what body returns, which is also the result, so every return path
// of body closes the frame exactly once.
template <typename Body>
uint32_t Framed(cciCallEnv* call_env, uint16_t id, Body body) {
  FrameEntry(call_env->ThreadArea, id);
  const uint32_t result = body();
  FrameExit(call_env->ThreadArea, id, result);
  return result;
}

// What a bracketed verb call leaves: its return code and, after CM_PRODUCT_SPECIFIC_ERROR, the
// thread's errno as it was the moment the verb returned (0 after any other code).
struct VerbResult {
  CM_INT32 rc;
  int error_number;
};

// Calls the verb with (args..., &rc) inside its own frame, leaving its return code in rc. The
// errno that CM_PRODUCT_SPECIFIC_ERROR comes with is captured before the frame exit, whose exit
// trace may itself change errno; no other code is reported with errno, so no other reads it.
template <typename Verb, typename... Args>
int BracketVerb(cciCallEnv* call_env, const Verb& verb, CM_INT32& rc, Args... args) {
  FrameEntry(call_env->ThreadArea, verb.id);
  Verb::Bound()(args..., &rc);
  const int error_number = rc == CM_PRODUCT_SPECIFIC_ERROR ? errno : 0;
  // A verb whose exit record always carries 0 says so in the verb list.
  const uint32_t value = Verb::kExitValue == CCI_EXIT_ZERO ? 0 : static_cast<uint32_t>(rc);
  FrameExit(call_env->ThreadArea, verb.id, value);
  return error_number;
}

// Calls the verb with (args..., &rc) inside its own frame and returns what it left.
template <typename Verb, typename... Args>
VerbResult CallVerb(cciCallEnv* call_env, const Verb& verb, Args... args) {
  CM_INT32 rc = 0;
  const int error_number = BracketVerb(call_env, verb, rc, args...);
  return {rc, error_number};
}

// One parameter trace line, when the process trace gate is open and the thread has an area.
// `function` is the entry point's function number.
void ParameterTrace(uint16_t function, const char* format, const char* text);

}  // namespace zep

#endif  // ZEP_FRAME_H
