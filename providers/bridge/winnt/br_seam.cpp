#include <windows.h>

#include "br_seam.h"

namespace cpicbr {

void* LoadLibraryNamed(const char* name, std::string* why) {
  HMODULE library = LoadLibraryA(name);
  if (library == nullptr) *why = "system error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(library);
}

void* FindCall(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) {
  FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace cpicbr
