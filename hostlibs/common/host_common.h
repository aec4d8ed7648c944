// host_common.h: what the two host-service stand-ins share: every export keeps the caller's
// error numbers, and both write lines of the same shape, with hex dumps of the same layout.
#ifndef ZEP_HOST_COMMON_H
#define ZEP_HOST_COMMON_H

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
// Declared here rather than pulling in the whole system API.
extern "C" {
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
__declspec(dllimport) void __stdcall SetLastError(unsigned long code);
}
#endif

namespace zephost {

inline constexpr size_t kLineSize = 4096;
inline constexpr size_t kDumpCap = 4096;  // bytes shown by one hex dump; the rest is only counted
inline constexpr size_t kBytesPerDumpLine = 16;

// Every export keeps the caller's errno (and, on Windows, the last error) as it found them: the
// module reads errno right after a failed verb, and a trace line written in between must not
// change what it reads.
class ErrorKeeper {
 public:
  ErrorKeeper() : errno_(errno) {
#if defined(_WIN32)
    last_error_ = GetLastError();
#endif
  }
  ~ErrorKeeper() {
#if defined(_WIN32)
    SetLastError(last_error_);
#endif
    errno = errno_;
  }
  ErrorKeeper(const ErrorKeeper&) = delete;
  ErrorKeeper& operator=(const ErrorKeeper&) = delete;

 private:
  int errno_;
#if defined(_WIN32)
  unsigned long last_error_;
#endif
};

// Formats one output line. A line stays one line whatever the texts it carries: control
// characters become '.'.
inline void FormatLine(char (&line)[kLineSize], const char* format, va_list args) {
  std::vsnprintf(line, sizeof line, format, args);
  for (char* c = line; *c != '\0'; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if (u < 0x20 || u == 0x7F) *c = '.';
  }
}

// Hands `emit` the lines of a hex dump: offset, 16 bytes in hex, the same bytes as printable
// ASCII; at most kDumpCap bytes, and a line counting the rest.
template <typename Emit>
void HexDumpLines(const void* data, size_t length, Emit emit) {
  if (length == 0) return;
  char line[kLineSize];
  if (data == nullptr) {
    emit("  (no data at a null address)");
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  const size_t shown = std::min(length, kDumpCap);
  for (size_t offset = 0; offset < shown; offset += kBytesPerDumpLine) {
    char hex[kBytesPerDumpLine * 3 + 1] = {};
    char ascii[kBytesPerDumpLine + 1] = {};
    for (size_t i = 0; i < kBytesPerDumpLine; ++i) {
      if (offset + i < shown) {
        const unsigned char b = bytes[offset + i];
        std::snprintf(hex + i * 3, 4, " %02x", b);
        ascii[i] = (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
      } else {
        std::memcpy(hex + i * 3, "   ", 4);
      }
    }
    std::snprintf(line, sizeof line, "  %08lx %s  |%s|", static_cast<unsigned long>(offset), hex,
                  ascii);
    emit(line);
  }
  if (length > shown) {
    std::snprintf(line, sizeof line, "  ... %lu more bytes not shown",
                  static_cast<unsigned long>(length - shown));
    emit(line);
  }
}

}  // namespace zephost

#endif  // ZEP_HOST_COMMON_H
