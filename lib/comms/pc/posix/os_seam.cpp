// POSIX side of the seam: dlopen/dlsym and the host's pthread key.
#include "os_seam.h"

#include <dlfcn.h>
#include <pthread.h>

namespace zep::os {
namespace {

// The codes Windows gives for a library it cannot load and an entry point it cannot find, so a
// report reads the same on both builds; dlerror() has text only.
constexpr int32_t kLibraryNotLoaded = 126;
constexpr int32_t kSymbolNotFound = 127;

}  // namespace

void* LoadLibrary(const char* name, int32_t* error) {
  // dlopen("") would hand back the main program and resolve the verbs from whatever it links;
  // Windows refuses an empty name, and so do we.
  if (name[0] == '\0') {
    *error = kLibraryNotLoaded;
    return nullptr;
  }
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) *error = kLibraryNotLoaded;
  return library;
}

void* FindSymbol(void* library, const char* name, int32_t* error) {
  void* address = dlsym(library, name);
  if (address == nullptr) *error = kSymbolNotFound;
  return address;
}

void* ThreadValue(uint32_t index) {
  return pthread_getspecific(static_cast<pthread_key_t>(index));
}

}  // namespace zep::os
