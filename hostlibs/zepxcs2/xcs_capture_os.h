// xcs_capture_os.h: the system calls of the capture file, one file per system
// (posix/xcs_capture_os.cpp, winnt/xcs_capture_os.cpp).
#ifndef XCS_CAPTURE_OS_H
#define XCS_CAPTURE_OS_H

#include <string>

namespace zepxcs::os {

unsigned long ProcessId();
unsigned long ThreadId();

// Creates the file at `path` and writes all of `text` to it. The file must be new: an existing
// file, or a link planted at its name, is never opened. Only its owner may read or write it.
// False, with the system's reason in *error, when that cannot be done.
bool WriteNewFile(const std::string& path, const std::string& text, std::string* error);

}  // namespace zepxcs::os

#endif  // XCS_CAPTURE_OS_H
