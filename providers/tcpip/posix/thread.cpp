// Threads and the process's end on POSIX: pthreads, atexit and at_quick_exit.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#include <new>

#include "tcp_sys.h"
#include "tcp_thread.h"

namespace cpictcp {
namespace {

struct Entry {
  void (*entry)(void*);
  void* argument;
};

void* RunEntry(void* start) {
  const Entry entry = *static_cast<Entry*>(start);
  delete static_cast<Entry*>(start);
  entry.entry(entry.argument);
  return nullptr;
}

// The thread slot's value and its cleanup, run as the thread ends. Initial-exec: the library is
// loaded at run time, and the leak checker's scan of a thread's dynamically allocated TLS block
// can crash as the process exits; a slot this small fits the static TLS reserve the dynamic
// loader keeps for libraries loaded later.
struct Slot {
  void* value = nullptr;
  void (*cleanup)(void*) = nullptr;
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (value != nullptr && cleanup != nullptr) cleanup(value);
  }
};
__attribute__((tls_model("initial-exec"))) thread_local Slot slot;

}  // namespace

void* SeamThreadValue() {
  return slot.value;
}

bool SeamSetThreadValue(void* value, void (*cleanup)(void*)) {
  slot.value = value;
  slot.cleanup = cleanup;
  return true;
}

namespace sys {

bool StartDetached(void (*entry)(void*), void* argument, int* error) {
  auto* start = new (std::nothrow) Entry{entry, argument};
  if (start == nullptr) {
    *error = ENOMEM;
    return false;
  }
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc == 0) {
    rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attributes, RunEntry, start);
    pthread_attr_destroy(&attributes);
  }
  if (rc != 0) {
    delete start;
    *error = rc;
    return false;
  }
  return true;
}

}  // namespace sys

void SeamAtProcessEnd(void (*cleanup)()) {
  // Kept loaded: a handler for quick_exit is not dropped when its library is closed. Code that
  // is no library of its own (the provider linked into a program) cannot be pinned, and needs
  // not be: it stays until the end.
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&SeamAtProcessEnd), &self) != 0 && self.dli_fname != nullptr) {
    dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
  // Registration fails only when the C library's table is full; the address files then stay
  // behind, and their locks, which end with the process, tell partners that nobody listens.
  (void)std::atexit(cleanup);
  (void)std::at_quick_exit(cleanup);
}

}  // namespace cpictcp
