// Threads and the process's end on Windows. Threads are the C++ library's (over the static
// winpthreads), so that the thread-local storage of the provider's threads is cleaned up as on
// POSIX.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include "tcp_sys.h"
#include "tcp_thread.h"

namespace cpictcp {
namespace {

// The thread slot is a key of the threads library that is made once and never deleted. Deleting
// a key waits until no thread is running the cleanups of its own end; at the process's exit
// Windows has already stopped the other threads wherever they were, and one stopped in the
// middle of its end would be waited for for ever.
struct SlotKey {
  pthread_key_t key{};
  bool made = false;
};

std::atomic<void (*)(void*)> slot_cleanup{nullptr};

void RunSlotCleanup(void* value) {
  if (void (*cleanup)(void*) = slot_cleanup.load(); cleanup != nullptr) cleanup(value);
}

const SlotKey& TheSlotKey() {
  static const SlotKey slot = [] {
    SlotKey made;
    made.made = pthread_key_create(&made.key, RunSlotCleanup) == 0;
    return made;
  }();
  return slot;
}

}  // namespace

void* SeamThreadValue() {
  const SlotKey& slot = TheSlotKey();
  return slot.made ? pthread_getspecific(slot.key) : nullptr;
}

bool SeamSetThreadValue(void* value, void (*cleanup)(void*)) {
  const SlotKey& slot = TheSlotKey();
  if (!slot.made) return false;
  slot_cleanup.store(cleanup);
  return pthread_setspecific(slot.key, value) == 0;
}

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
