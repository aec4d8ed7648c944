// The auxiliary entry points: memory blocks under the module's component, and the entry points
// that only leave their mark in the thread's function history.
#include "frame.h"
#include "zepcc62a.h"
#include "zepcmema.h"
#include "zepxcs2.h"

namespace zep {
namespace {

constexpr uint32_t kAllocMemFunction = 0x1E;

// The frame of an entry point that gets no environment: the area comes from the thread-local
// slot, asked again at the exit.
uint32_t TlsFramed(uint16_t id) {
  FrameEntry(TlsArea(), id);
  FrameExit(TlsArea(), id, 0);
  return 0;
}

}  // namespace
}  // namespace zep

extern "C" {

CCI_API uint32_t cciLu62AllocMem(cciCallEnv* /*call_env*/, cciConvBlock* conv_block,
                                 uint32_t /*ignored_arg*/, uint32_t block_size, void** block_out) {
  const uint32_t code =
      xcsGetMem(CCI_COMPONENT_COMMS, zep::kAllocMemFunction, block_size, 0, block_out);
  if (code == 0) return 0;
  cciReportError(conv_block, code, 0, 0, nullptr, nullptr, nullptr);
  *block_out = nullptr;
  return code;
}

CCI_API uint32_t cciLu62FreeMem(cciCallEnv* /*call_env*/, cciConvBlock* /*conv_block*/,
                                void* block) {
  return xcsFreeMem(CCI_COMPONENT_COMMS, block);
}

CCI_API uint32_t cciLu62GetUniversalAddress(cciCallEnv* call_env, void* /*ignored1*/,
                                            void* /*ignored2*/) {
  return zep::Framed(call_env, zep::fid::kGetUniversalAddress, [] { return 0u; });
}

CCI_API uint32_t cciLu62SetBuffers(cciCallEnv* call_env, void* /*ignored1*/, void* /*ignored2*/) {
  return zep::Framed(call_env, zep::fid::kSetBuffers, [] { return 0u; });
}

CCI_API uint32_t cciLu62GetNameandAddress(void* /*ignored1*/, void* /*ignored2*/,
                                          void* /*ignored3*/) {
  return 0;
}

CCI_API uint32_t cciLu62CheckComms(void) {
  return zep::TlsFramed(zep::fid::kCheckComms);
}

CCI_API uint32_t cciLu62CheckConfig(void* /*ignored*/) {
  return zep::TlsFramed(zep::fid::kCheckConfig);
}

}  // extern "C"
