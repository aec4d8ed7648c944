// frame.h: the entry frame every entry point and every CPI-C verb call keeps on the calling
// thread's diagnostic area, the verb bracket, and the parameter trace.
#ifndef ZEP_FRAME_H
#define ZEP_FRAME_H

#include <cerrno>
#include <cstdint>

#include "zepcc62a.h"
#include "zepcc62a_names.h"

namespace zep {

// FunctionIds: 0x2000 plus the function number.
namespace fid {
#define ZEP_ENTRY_POINT_ID(phrase, id, exit) inline constexpr uint16_t k##phrase = id;
ZEP_ENTRY_POINTS(ZEP_ENTRY_POINT_ID)
#undef ZEP_ENTRY_POINT_ID

inline constexpr uint16_t kCmaccp = 0x20BD;
inline constexpr uint16_t kCmallc = 0x20BE;
inline constexpr uint16_t kCmdeal = 0x20BF;
inline constexpr uint16_t kCmepln = 0x20C0;
inline constexpr uint16_t kCmflus = 0x20C1;
inline constexpr uint16_t kCminit = 0x20C2;
inline constexpr uint16_t kCmrcv = 0x20C3;
inline constexpr uint16_t kCmsend = 0x20C4;
inline constexpr uint16_t kCmsdt = 0x20C5;
inline constexpr uint16_t kCmsltp = 0x20C6;
inline constexpr uint16_t kCmsmn = 0x20C7;
inline constexpr uint16_t kCmspln = 0x20C8;
inline constexpr uint16_t kCmstpn = 0x20C9;
inline constexpr uint16_t kCmwait = 0x20CA;
inline constexpr uint16_t kXcscsp = 0x20CB;
inline constexpr uint16_t kXcscst = 0x20CC;
inline constexpr uint16_t kXcscsu = 0x20CD;
}  // namespace fid

// Function numbers the host operations are told (FunctionId less 0x2000).
inline constexpr uint16_t kFunctionNumberBase = 0x2000;
constexpr uint16_t FunctionNumber(uint16_t id) {
  return id - kFunctionNumberBase;
}

// The two halves of a frame on `area`; a null area writes nothing and traces nothing. The null
// test is inline: a host without a thread area pays no call for its frames.
void WriteFrameEntry(ThreadDiagArea& area, uint16_t id);
void WriteFrameExit(ThreadDiagArea& area, uint16_t id, uint32_t value);

inline void FrameEntry(ThreadDiagArea* area, uint16_t id) {
  if (area != nullptr) WriteFrameEntry(*area, id);
}

inline void FrameExit(ThreadDiagArea* area, uint16_t id, uint32_t value) {
  if (area != nullptr) WriteFrameExit(*area, id, value);
}

// The calling thread's area as the host keeps it in its thread-local slot.
ThreadDiagArea* TlsArea();

// Runs `body` inside the frame of entry point `id`. The area is read from callEnv at each frame
// step; the exit record carries what body returns, which is also the result, so every return path
// of body closes the frame exactly once.
template <typename Body>
uint32_t Framed(cciCallEnv* callEnv, uint16_t id, Body body) {
  FrameEntry(callEnv->ThreadArea, id);
  const uint32_t result = body();
  FrameExit(callEnv->ThreadArea, id, result);
  return result;
}

// What a bracketed verb call leaves: its return code and the thread's errno as it was the moment
// the verb returned.
struct VerbResult {
  CM_INT32 rc;
  int error_number;
};

// Calls `verb(args..., &rc)` inside the verb's own frame. errno is captured before the frame exit,
// whose exit trace may itself change errno.
template <typename Verb, typename... Args>
VerbResult CallVerb(cciCallEnv* callEnv, uint16_t id, Verb verb, Args... args) {
  FrameEntry(callEnv->ThreadArea, id);
  CM_INT32 rc = 0;
  verb(args..., &rc);
  const int error_number = errno;
  FrameExit(callEnv->ThreadArea, id, static_cast<uint32_t>(rc));
  return {rc, error_number};
}

// One parameter trace line, when the process trace gate is open and the thread has an area.
// `function` is the entry point's function number.
void ParameterTrace(uint16_t function, const char* format, const char* text);

}  // namespace zep

#endif  // ZEP_FRAME_H
