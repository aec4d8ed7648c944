// host_common.h: what the two host-service stand-ins share, written once: every export keeps
// the caller's error numbers; both write records of lines of the same shape, with hex dumps of
// the same layout, to a sink or a file; both count what tests read back without a lock, fail a
// chosen call on request and copy text inserts alike.
#ifndef ZEP_HOST_COMMON_H
#define ZEP_HOST_COMMON_H

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host_os.h"
#include "zepcc62a.h"
#include "zepxcs2.h"

// Under AddressSanitizer, memory the stand-ins keep for reuse is marked unusable while kept, so
// that a caller touching a buffer it has given back is still caught.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEP_HOST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZEP_HOST_ADDRESS_SANITIZER 1
#endif
#if defined(ZEP_HOST_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace zephost {

inline constexpr size_t kLineSize = 4096;
inline constexpr size_t kDumpCap = 4096;  // bytes shown by one hex dump; the rest is only counted
inline constexpr size_t kBytesPerDumpLine = 16;
inline constexpr size_t kInsertTextLength = CCI_INSERT_TEXT_SIZE - 1;

// Every export keeps the caller's errno (and, on Windows, the last error) as it found them: the
// module reads errno right after a failed verb, and a trace line written in between must not
// change what it reads.
class ErrorKeeper {
 public:
  ErrorKeeper() : errno_(errno), last_error_(OsLastError()) {}
  ~ErrorKeeper() {
    OsSetLastError(last_error_);
    errno = errno_;
  }
  ErrorKeeper(const ErrorKeeper&) = delete;
  ErrorKeeper& operator=(const ErrorKeeper&) = delete;

 private:
  int errno_;
  uint32_t last_error_;
};

// Kept memory is out of bounds for everyone until it is handed out again.
inline void MarkKept(void* data, size_t size) {
#if defined(ZEP_HOST_ADDRESS_SANITIZER)
  ASAN_POISON_MEMORY_REGION(data, size);
#else
  (void)data;
  (void)size;
#endif
}
inline void MarkHandedOut(void* data, size_t size) {
#if defined(ZEP_HOST_ADDRESS_SANITIZER)
  ASAN_UNPOISON_MEMORY_REGION(data, size);
#else
  (void)data;
  (void)size;
#endif
}

// A count that tests read back, kept without a lock: only its own value has to be right.
class Counter {
 public:
  void Add() { value_.fetch_add(1, std::memory_order_relaxed); }
  void Subtract() { value_.fetch_sub(1, std::memory_order_relaxed); }
  void Set(uint32_t value) { value_.store(value, std::memory_order_relaxed); }
  uint32_t Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> value_{0};
};

// A chosen failure: the nth call from now fails with a code, once. Armed and taken without a
// lock, so that a call finds an unarmed one with a single load.
class ChosenFailure {
 public:
  void Arm(uint32_t n, uint32_t code) {
    code_.store(code, std::memory_order_relaxed);
    countdown_.store(n, std::memory_order_release);
  }
  void Disarm() { Arm(0, 0); }

  // Counts one call while armed; true, with *code set, when this is the chosen one.
  bool Take(uint32_t* code) {
    uint32_t left = countdown_.load(std::memory_order_acquire);
    while (left != 0) {
      if (countdown_.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
        if (left != 1) return false;
        *code = code_.load(std::memory_order_relaxed);
        return true;
      }
    }
    return false;
  }

 private:
  std::atomic<uint32_t> countdown_{0};
  std::atomic<uint32_t> code_{0};
};

// Copies at most kInsertTextLength characters of text and a NUL; null gives "".
inline void CopyText(char (&target)[CCI_INSERT_TEXT_SIZE], const char* text) {
  size_t length = 0;
  if (text != nullptr) {
    while (length < kInsertTextLength && text[length] != '\0') ++length;
    std::memcpy(target, text, length);
  }
  target[length] = '\0';
}

// The name of a data trace's direction code.
inline const char* DirectionName(uint32_t direction) {
  if (direction == XTR_COMM_RECEIVED) return "received";
  if (direction == XTR_COMM_SENT) return "sent";
  return "unknown direction";
}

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

// Where one library's lines go: to the sink while one is set, otherwise to a file that the
// library chooses for each record.
using SinkFn = void (*)(void* context, const char* line);
struct Output {
  // Recursive, and held for a whole record, so the lines of one record stay together even when a
  // sink writes or reports lines of its own.
  std::recursive_mutex mutex;
  SinkFn sink = nullptr;
  void* context = nullptr;
};

// One record of one or more lines, written while the output's lock is held.
class Record {
 public:
  // Without a sink, the lines go to the file that choose() returns, called under the lock, or
  // nowhere when it returns null.
  template <typename Choose>
  Record(Output& output, Choose choose)
      : lock_(output.mutex), output_(output), file_(output.sink != nullptr ? nullptr : choose()) {}
  ~Record() {
    if (file_ != nullptr) std::fflush(file_);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  __attribute__((format(printf, 2, 3))) void Line(const char* format, ...) {
    if (!Enabled()) return;
    char line[kLineSize];
    va_list args;
    va_start(args, format);
    FormatLine(line, format, args);
    va_end(args);
    Write(line);
  }

  void HexDump(const void* data, size_t length) {
    if (!Enabled()) return;
    HexDumpLines(data, length, [this](const char* line) { Write(line); });
  }

 private:
  bool Enabled() const { return output_.sink != nullptr || file_ != nullptr; }

  void Write(const char* line) {
    if (output_.sink != nullptr) {
      output_.sink(output_.context, line);
    } else {
      std::fputs(line, file_);
      std::fputc('\n', file_);
    }
  }

  std::lock_guard<std::recursive_mutex> lock_;
  Output& output_;
  FILE* file_;
};

}  // namespace zephost

#endif  // ZEP_HOST_COMMON_H
