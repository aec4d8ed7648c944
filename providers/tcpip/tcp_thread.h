// tcp_thread.h: the provider's own threads and the end of the process. Which threads are kept
// for reuse and the guard around each body are written once (tcp_thread.cpp); starting a thread
// and hooking the process's end are each system's (posix/thread.cpp, winnt/thread.cpp).
#ifndef CPICTCP_TCP_THREAD_H
#define CPICTCP_TCP_THREAD_H

namespace cpictcp {

// Starts a detached thread that runs body(argument); false and *error when the system cannot,
// with nothing started. The thread may be one kept from a body that has returned, so a body
// must not rely on what an earlier one left in thread-local storage. An exception out of a body
// ends only that body: it is logged, and the thread goes on to the next. For tests,
// CPICTCP_FAIL_THREAD_STARTS=N makes starts fail as if the system had refused them until N have
// so failed in the process.
bool SeamStartThread(void (*body)(void*), void* argument, int* error);

// The calling thread's own pointer in the provider's one thread slot: null until the thread
// sets it. As a thread that set one ends, the cleanup given with it runs with it. On every thread
// the same cleanup must be given. A thread-local object with a destructor would do the same, but
// on Windows the C++ library then deletes a thread key as the DLL unloads, and at the process's
// exit that waits for ever when the exit stopped another thread in the middle of its own end.
void* SeamThreadValue();
// False when the system has no room for it; the thread's value stays as it was.
bool SeamSetThreadValue(void* value, void (*cleanup)(void*));

// Runs cleanup when the process ends by exit and, where the system has it, by quick_exit, which
// a tool stopped by a signal ends with. The provider's code then stays loaded for good, so the
// cleanup is never called into a library that was unloaded.
void SeamAtProcessEnd(void (*cleanup)());

}  // namespace cpictcp

#endif  // CPICTCP_TCP_THREAD_H
