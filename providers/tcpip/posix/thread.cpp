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

}  // namespace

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
