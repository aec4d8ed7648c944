// tool_seam.h: every call of the tools that differs between POSIX and Windows. One file per
// system implements it (posix/tool_seam.cpp, winnt/tool_seam.cpp); the tools themselves stay
// free of system headers.
#ifndef ZEP_TOOLS_TOOL_SEAM_H
#define ZEP_TOOLS_TOOL_SEAM_H

#include <cstddef>
#include <string>

namespace zeptool::seam {

// The file name of the TCP/IP provider on this system.
const char* TcpipLibrary();

// What ends a tool from outside: SIGINT and SIGTERM on POSIX; Ctrl-C, Ctrl-Break and closing the
// console on Windows. `why` names the event ("SIGINT", "Ctrl-C"), `interrupt` is true for the
// interactive one (SIGINT, Ctrl-C), whose exit code is 130 by the shells' convention.
using StopHandler = void (*)(const char* why, bool interrupt);

// Call first in main, before any thread is started: on POSIX the stop signals are blocked in
// every thread, so that only the watcher sees them.
void PrepareStops();
// Hands every later stop to `handler`, on a thread of its own; the handler ends the process.
// False when that cannot be set up (the tool then runs without it).
bool WatchStops(StopHandler handler);

// Ends the process at once, from any thread, as std::_Exit does, after the handlers registered
// with at_quick_exit where the system has them (the TCP/IP provider removes its address files
// so).
[[noreturn]] void QuickExit(int code);

// True when standard input is a terminal.
bool InputIsTerminal();

// While it lives, characters typed at the terminal on standard input are not shown; a no-op when
// standard input is no terminal.
class QuietInput {
 public:
  QuietInput();
  ~QuietInput();
  QuietInput(const QuietInput&) = delete;
  QuietInput& operator=(const QuietInput&) = delete;

 private:
  bool active_ = false;
  unsigned long saved_[16] = {};  // the system's saved terminal settings, whatever their shape
};

// Up to `size` bytes of standard input, unbuffered, so that a secret leaves no copy in a stdio
// buffer: how many came (at a terminal, at most one line), 0 at the end of the input, -1 on an
// error.
long ReadInput(void* data, std::size_t size);

// The system's text for an errno number, safe on any thread (strerror is not, on POSIX).
std::string ErrorText(int code);

// The process id, for the tools' messages.
unsigned long ProcessId();

}  // namespace zeptool::seam

#endif  // ZEP_TOOLS_TOOL_SEAM_H
