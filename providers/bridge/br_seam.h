// br_seam.h: the bridge's few operating-system calls, one file per system.
#ifndef CPICBR_BR_SEAM_H
#define CPICBR_BR_SEAM_H

#include <string>

namespace cpicbr {

// Loads the library by file name or path; null on failure, with the system's reason in *why.
void* LoadLibraryNamed(const char* name, std::string* why);
// The address of an exported call, or null.
void* FindCall(void* library, const char* name);
void CloseLibrary(void* library);

}  // namespace cpicbr

#endif  // CPICBR_BR_SEAM_H
