// The tools' system calls on Windows: console control events, console echo, unbuffered input.
// The few system calls are declared here rather than pulling in the whole API.
#include "tool_seam.h"

#include <io.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
__declspec(dllimport) int __stdcall SetConsoleCtrlHandler(int(__stdcall* handler)(unsigned long),
                                                          int add);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall GetConsoleMode(void* console, unsigned long* mode);
__declspec(dllimport) int __stdcall SetConsoleMode(void* console, unsigned long mode);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
}

namespace zeptool::seam {
namespace {

constexpr unsigned long kStdInputHandle = static_cast<unsigned long>(-10);
constexpr unsigned long kEnableEchoInput = 0x0004;
constexpr unsigned long kCtrlCEvent = 0;
constexpr unsigned long kCtrlBreakEvent = 1;
constexpr unsigned long kCtrlCloseEvent = 2;

StopHandler stop_handler = nullptr;

// Windows runs the handler on a thread of its own, as the POSIX watcher does.
int __stdcall OnConsoleControl(unsigned long event) {
  switch (event) {
    case kCtrlCEvent:
      stop_handler("Ctrl-C", true);
      return 1;
    case kCtrlBreakEvent:
      stop_handler("Ctrl-Break", false);
      return 1;
    case kCtrlCloseEvent:
      stop_handler("console closed", false);
      return 1;
    default:
      return 0;
  }
}

}  // namespace

const char* TcpipLibrary() {
  return "CPICTCP.dll";
}

void PrepareStops() {}

bool WatchStops(StopHandler handler) {
  stop_handler = handler;
  return SetConsoleCtrlHandler(&OnConsoleControl, 1) != 0;
}

bool InputIsTerminal() {
  return _isatty(0) != 0;
}

QuietInput::QuietInput() {
  unsigned long mode = 0;
  void* console = GetStdHandle(kStdInputHandle);
  if (!InputIsTerminal() || GetConsoleMode(console, &mode) == 0) return;
  saved_[0] = mode;
  active_ = SetConsoleMode(console, mode & ~kEnableEchoInput) != 0;
}

QuietInput::~QuietInput() {
  if (active_) SetConsoleMode(GetStdHandle(kStdInputHandle), saved_[0]);
}

long ReadInput(void* data, std::size_t size) {
  const unsigned int count = size < 0x7FFFFFFF ? static_cast<unsigned int>(size) : 0x7FFFFFFF;
  const int n = _read(0, data, count);
  return n < 0 ? -1 : n;
}

unsigned long ProcessId() {
  return GetCurrentProcessId();
}

void QuickExit(int code) {
  // This C library has no quick_exit.
  std::_Exit(code);
}

std::string ErrorText(int code) {
  // msvcrt keeps strerror's text in a buffer of the calling thread: safe on any thread, unlike
  // the glibc one the check's list describes.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  return std::strerror(code);
}

}  // namespace zeptool::seam
