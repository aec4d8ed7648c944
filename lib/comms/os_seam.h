// os_seam.h: every call that differs between the Windows and the POSIX build of the module.
// Each returns what the conversation code needs in one form: a handle or address, or null with
// the system's error number.
#ifndef ZEP_OS_SEAM_H
#define ZEP_OS_SEAM_H

#include <cstdint>

namespace zep::os {

// Loads a provider library by file name. On failure returns null and sets *error to the system's
// error code (POSIX: 126, as Windows reports a module it cannot find).
void* LoadLibrary(const char* name, int32_t* error);

// Looks an entry point up by its exact name. On failure returns null and sets *error (POSIX: 127,
// as Windows reports a procedure it cannot find).
void* FindSymbol(void* library, const char* name, int32_t* error);

// The calling thread's value in the host's thread-local slot `index`, or null.
void* ThreadValue(uint32_t index);

}  // namespace zep::os

#endif  // ZEP_OS_SEAM_H
