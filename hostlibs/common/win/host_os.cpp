// host_os.cpp (Windows): thread slots are TLS indexes; the slot with a clean-up at thread end is
// a fiber-local slot, whose callback the system calls on the ending thread.
#include "host_os.h"

// The few system calls used here, declared rather than pulling in the whole system API.
extern "C" {
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
__declspec(dllimport) void __stdcall SetLastError(unsigned long code);
__declspec(dllimport) unsigned long __stdcall TlsAlloc(void);
__declspec(dllimport) void* __stdcall TlsGetValue(unsigned long index);
__declspec(dllimport) int __stdcall TlsSetValue(unsigned long index, void* value);
typedef void(__stdcall* ZepFlsCallback)(void* value);
__declspec(dllimport) unsigned long __stdcall FlsAlloc(ZepFlsCallback callback);
__declspec(dllimport) void* __stdcall FlsGetValue(unsigned long index);
__declspec(dllimport) int __stdcall FlsSetValue(unsigned long index, void* value);
__declspec(dllimport) int __stdcall GetModuleHandleExW(unsigned long flags, const wchar_t* name,
                                                       void** module);
__declspec(dllimport) unsigned char __stdcall RtlDllShutdownInProgress(void);
}

namespace zephost {
namespace {

constexpr unsigned long kOutOfIndexes = 0xFFFFFFFFul;  // TlsAlloc's and FlsAlloc's failure
constexpr unsigned long kModulePin = 0x1;              // GET_MODULE_HANDLE_EX_FLAG_PIN
constexpr unsigned long kModuleFromAddress = 0x4;      // GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS

// Any address inside this library names it to GetModuleHandleExW.
const char kAnchor = 0;

// Called on the ending thread with what its slot holds.
void __stdcall OnThreadExit(void* value) {
  // While the process ends, its other threads are gone, perhaps in the middle of holding a lock
  // that the clean-up takes; the system takes the memory back anyway.
  if (value == nullptr || RtlDllShutdownInProgress() != 0) return;
  auto* record = static_cast<OsThreadRecord*>(value);
  record->on_exit(record);
}

}  // namespace

uint32_t OsLastError() {
  return static_cast<uint32_t>(GetLastError());
}

void OsSetLastError(uint32_t code) {
  SetLastError(code);
}

bool OsCreateSlot(uint32_t* number) {
  const unsigned long index = TlsAlloc();
  if (index == kOutOfIndexes) return false;
  *number = static_cast<uint32_t>(index);
  return true;
}

void* OsSlotValue(uint32_t number) {
  return TlsGetValue(number);
}

bool OsSetSlotValue(uint32_t number, void* value) {
  return TlsSetValue(number, value) != 0;
}

bool OsCreateExitSlot(uint32_t* number) {
  // Pinned: the callback lives in this library, and a thread may end after a host unloads it.
  void* self = nullptr;
  if (GetModuleHandleExW(kModulePin | kModuleFromAddress,
                         reinterpret_cast<const wchar_t*>(&kAnchor), &self) == 0) {
    return false;
  }
  const unsigned long index = FlsAlloc(&OnThreadExit);
  if (index == kOutOfIndexes) return false;
  *number = static_cast<uint32_t>(index);
  return true;
}

OsThreadRecord* OsExitSlotValue(uint32_t number) {
  return static_cast<OsThreadRecord*>(FlsGetValue(number));
}

bool OsSetExitSlotValue(uint32_t number, OsThreadRecord* record) {
  return FlsSetValue(number, record) != 0;
}

}  // namespace zephost
