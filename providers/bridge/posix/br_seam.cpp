#include <dlfcn.h>

#include "br_seam.h"

namespace cpicbr {

void* LoadLibraryNamed(const char* name, std::string* why) {
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = dlerror();
    *why = error != nullptr ? error : "dlopen failed";
  }
  return library;
}

void* FindCall(void* library, const char* name) {
  return dlsym(library, name);
}

void CloseLibrary(void* library) {
  dlclose(library);
}

}  // namespace cpicbr
