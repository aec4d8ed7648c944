// fuzz_seam.cpp: the module's platform seam in the fuzz build. Libraries are "loaded" from a
// fixed table of in-process providers, so that no fuzz input ever reaches the system's dynamic
// loader; the thread slot is the host's real pthread key.
#include <pthread.h>

#include <cstring>

#include "fuzz_provider.h"
#include "os_seam.h"
#include "zepcc62a_names.h"

namespace zep::os {
namespace {

constexpr int32_t kLibraryNotLoaded = 126;
constexpr int32_t kSymbolNotFound = 127;
constexpr size_t kSlotWidth = CCI_PROVIDER_LIBRARY_LENGTH;

// A provider library: its file name and the rows of the module's verb list it exports, from
// `first` up to (not including) `end`.
struct FuzzLibrary {
  const char* name;
  size_t first;
  size_t end;
};

constexpr size_t kVerbCount = 0
#define ZEP_FUZZ_COUNT(verb, variable, type, id, exit) +1
    ZEP_VERBS(ZEP_FUZZ_COUNT)
#undef ZEP_FUZZ_COUNT
    ;
constexpr size_t kHalf = kVerbCount / 2;

// Names a channel definition can hold: at most 15 characters and the NUL. The two halves split
// the verbs in binding order, so that a channel naming both binds from two libraries.
const FuzzLibrary kLibraries[] = {
    {"libfzcpic.so", 0, kVerbCount},
    {"libfzcpic1.so", 0, kHalf},
    {"libfzcpic2.so", kHalf, kVerbCount},
};

bool Exports(const FuzzLibrary& library, const char* name) {
  const cciFunctionInfo* verbs = cciVerbTable(nullptr);
  for (size_t i = library.first; i < library.end; ++i) {
    if (std::strcmp(verbs[i].Name, name) == 0) return true;
  }
  return false;
}

}  // namespace

void* LoadLibrary(const char* name, int32_t* error) {
  // The name is a NUL-terminated file name of a slot: never longer than the slot.
  if (name == nullptr || strnlen(name, kSlotWidth + 1) > kSlotWidth) {
    zepfuzz::Fail("a library name longer than its slot reached the loader");
  }
  for (const FuzzLibrary& library : kLibraries) {
    if (std::strcmp(library.name, name) == 0) return const_cast<FuzzLibrary*>(&library);
  }
  *error = kLibraryNotLoaded;
  return nullptr;
}

void* FindSymbol(void* library, const char* name, int32_t* error) {
  const auto* fuzz_library = static_cast<const FuzzLibrary*>(library);
  void* address = Exports(*fuzz_library, name) ? zepfuzz::FindEntryPoint(name) : nullptr;
  if (address == nullptr) *error = kSymbolNotFound;
  return address;
}

void* ThreadValue(uint32_t index) {
  return pthread_getspecific(static_cast<pthread_key_t>(index));
}

}  // namespace zep::os
