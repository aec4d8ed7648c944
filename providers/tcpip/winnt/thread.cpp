// Threads and the process's end on Windows. Threads are the C++ library's (over the static
// winpthreads), so that the thread-local storage of the provider's threads is cleaned up as on
// POSIX.
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include "tcp_sys.h"
#include "tcp_thread.h"

namespace cpictcp {

namespace sys {

bool StartDetached(void (*entry)(void*), void* argument, int* error) {
  try {
    std::thread([entry, argument] { entry(argument); }).detach();
    return true;
  } catch (const std::system_error&) {
    *error = EAGAIN;
  } catch (const std::bad_alloc&) {
    *error = ENOMEM;
  }
  return false;
}

}  // namespace sys

void SeamAtProcessEnd(void (*cleanup)()) {
  // The C library here has no quick_exit: the cleanup runs on exit only. Registration fails
  // only when its table is full; the address files then stay behind, and their locks, which
  // end with the process, tell partners that nobody listens.
  (void)std::atexit(cleanup);
}

}  // namespace cpictcp
