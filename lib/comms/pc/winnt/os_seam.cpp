// Windows side of the seam: LoadLibraryA/GetProcAddress and the host's TLS index. The few system
// calls are declared here rather than pulling in the whole API.
#include "os_seam.h"

extern "C" {
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* file_name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* proc_name);
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
__declspec(dllimport) void* __stdcall TlsGetValue(unsigned long index);
}

namespace zep::os {

void* LoadLibrary(const char* name, int32_t* error) {
  void* library = LoadLibraryA(name);
  if (library == nullptr) *error = static_cast<int32_t>(GetLastError());
  return library;
}

void* FindSymbol(void* library, const char* name, int32_t* error) {
  void* address = GetProcAddress(library, name);
  if (address == nullptr) *error = static_cast<int32_t>(GetLastError());
  return address;
}

void* ThreadValue(uint32_t index) {
  return TlsGetValue(index);
}

}  // namespace zep::os
