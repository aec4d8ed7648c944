// fuzz_seam.cpp: the module's platform seam in the fuzz build. Libraries are "loaded" from a
// fixed table of in-process providers, so that no fuzz input ever reaches the system's dynamic
// loader; the thread slot is the host's real pthread key.
#include <pthread.h>

#include <cstring>

#include "fuzz_provider.h"
#include "os_seam.h"

namespace zep::os {
namespace {

constexpr int32_t kLibraryNotLoaded = 126;
constexpr int32_t kSymbolNotFound = 127;
constexpr size_t kSlotWidth = CCI_PROVIDER_LIBRARY_LENGTH;

// A provider library: its file name and the entry points it exports, by name.
struct FuzzLibrary {
  const char* name;
  const char* const* entryPoints;  // null: all of the provider's
};

const char* const kFirstHalf[] = {"WinCPICStartup", "cminit", "cmallc", "cmepln", "cmsltp",
                                  "cmaccp",         "cmwait", "cmsdt",  "cmdeal", nullptr};
const char* const kSecondHalf[] = {"cmrcv", "cmsend", "cmflus", "cmstpn", "cmspln",
                                   "cmsmn", "xcscsp", "xcscst", "xcscsu", nullptr};

// Names a channel definition can hold: at most 15 characters and the NUL.
const FuzzLibrary kLibraries[] = {
    {"libfzcpic.so", nullptr},
    {"libfzcpic1.so", kFirstHalf},
    {"libfzcpic2.so", kSecondHalf},
};

bool Exports(const FuzzLibrary& library, const char* name) {
  if (library.entryPoints == nullptr) return true;
  for (const char* const* entry = library.entryPoints; *entry != nullptr; ++entry) {
    if (std::strcmp(*entry, name) == 0) return true;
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
