// The capture file's system calls on Windows, declared here rather than pulling in the whole API.
#include <cstdint>
#include <string>

#include "xcs_capture_os.h"

extern "C" {
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
__declspec(dllimport) unsigned long __stdcall GetCurrentThreadId(void);
__declspec(dllimport) void* __stdcall CreateFileA(const char* name, unsigned long access,
                                                  unsigned long share, void* security,
                                                  unsigned long disposition, unsigned long flags,
                                                  void* templ);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long length,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
}

namespace zepxcs::os {
namespace {

constexpr unsigned long kGenericWrite = 0x40000000ul;
constexpr unsigned long kCreateNew = 1;  // fails when the name exists, whatever it is
constexpr unsigned long kAttributeNormal = 0x80;
constexpr unsigned long kOpenReparsePoint = 0x00200000ul;

}  // namespace

unsigned long ProcessId() {
  return GetCurrentProcessId();
}

unsigned long ThreadId() {
  return GetCurrentThreadId();
}

bool WriteNewFile(const std::string& path, const std::string& text, std::string* error) {
  // No sharing while it is written; the folder's access list decides who may read it after.
  void* file = CreateFileA(path.c_str(), kGenericWrite, 0, nullptr, kCreateNew,
                           kAttributeNormal | kOpenReparsePoint, nullptr);
  if (file == reinterpret_cast<void*>(static_cast<intptr_t>(-1))) {
    *error = "Windows error " + std::to_string(GetLastError());
    return false;
  }
  unsigned long written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<unsigned long>(text.size()), &written,
                            nullptr) != 0 &&
                  written == text.size();
  if (!ok) *error = "Windows error " + std::to_string(GetLastError());
  CloseHandle(file);
  return ok;
}

}  // namespace zepxcs::os
