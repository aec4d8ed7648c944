// The tools' system calls on POSIX: signals, the terminal, unbuffered input.
#include "tool_seam.h"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zeptool::seam {
namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

StopHandler stop_handler = nullptr;

// strerror_r has two forms: the GNU one returns the text (not always in the buffer), the POSIX one
// fills the buffer and returns 0.
[[maybe_unused]] const char* ErrorTextOf(const char* text, const char*) {
  return text;
}
[[maybe_unused]] const char* ErrorTextOf(int rc, const char* buffer) {
  return rc == 0 ? buffer : "unknown error";
}

void* WaitForStop(void*) {
  const sigset_t signals = StopSignals();
  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  stop_handler(signal == SIGINT ? "SIGINT" : "SIGTERM", signal == SIGINT);
  return nullptr;
}

static_assert(sizeof(termios) <= sizeof(unsigned long) * 16, "QuietInput keeps a termios");

}  // namespace

const char* TcpipLibrary() {
  return "libcpictcp.so";
}

void PrepareStops() {
  const sigset_t signals = StopSignals();
  // It fails only for a wrong first argument.
  (void)pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool WatchStops(StopHandler handler) {
  stop_handler = handler;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &WaitForStop, nullptr) != 0) return false;
  pthread_detach(thread);
  return true;
}

bool InputIsTerminal() {
  return isatty(STDIN_FILENO) != 0;
}

QuietInput::QuietInput() {
  termios saved{};
  if (!InputIsTerminal() || tcgetattr(STDIN_FILENO, &saved) != 0) return;
  std::memcpy(saved_, &saved, sizeof saved);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
}

QuietInput::~QuietInput() {
  if (!active_) return;
  termios saved{};
  std::memcpy(&saved, saved_, sizeof saved);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
}

long ReadInput(void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, data, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

unsigned long ProcessId() {
  return static_cast<unsigned long>(getpid());
}

void QuickExit(int code) {
  std::quick_exit(code);
}

std::string ErrorText(int code) {
  char buffer[256] = "";
  return ErrorTextOf(strerror_r(code, buffer, sizeof buffer), buffer);
}

}  // namespace zeptool::seam
