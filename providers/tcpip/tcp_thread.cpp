// The threads' portable half: the guard around each body, the threads kept for reuse, and the
// starts a test asks to fail. The system only starts a thread (tcp_sys.h).
#include "tcp_thread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>

#include "tcp_diag.h"
#include "tcp_sys.h"

namespace cpictcp {
namespace {

// True when a test asked (CPICTCP_FAIL_THREAD_STARTS, a count) that thread starts fail and this
// one is among them; *error is then EAGAIN.
bool InjectedThreadFailure(int* error) {
  // Thread starts that a test asked to fail and that have failed so far.
  static std::atomic<long> failed{0};
  const char* text = std::getenv("CPICTCP_FAIL_THREAD_STARTS");
  if (text == nullptr) return false;
  const long wanted = std::strtol(text, nullptr, 10);
  long sofar = failed.load();
  while (sofar < wanted) {
    if (failed.compare_exchange_weak(sofar, sofar + 1)) {
      *error = EAGAIN;
      return true;
    }
  }
  return false;
}

struct ThreadStart {
  void (*body)(void*);
  void* argument;
};

// Threads whose body has returned wait a while for the next start instead of ending, so that a
// connection's attach costs no thread start and end (a stack mapped and unmapped, which every
// other thread of the process feels). Bounded: beyond kMaxKeptThreads a finished thread ends,
// and a kept one ends after kKeptIdle without work.
constexpr std::size_t kMaxKeptThreads = 16;
constexpr auto kKeptIdle = std::chrono::seconds(30);

struct KeptThreads {
  std::mutex mutex;
  std::condition_variable work;
  // Starts handed over and not yet taken; never more than the threads waiting, so the ring
  // cannot overflow and every start handed over is run.
  ThreadStart starts[kMaxKeptThreads] = {};
  std::size_t first = 0;
  std::size_t handed = 0;
  std::size_t waiting = 0;
};

KeptThreads& TheKeptThreads() {
  // Never destroyed: kept threads may be waiting while the process exits.
  static KeptThreads* kept = new KeptThreads;
  return *kept;
}

// Gives the start to a waiting kept thread; false when none is waiting.
bool HandToKeptThread(const ThreadStart& start) {
  KeptThreads& kept = TheKeptThreads();
  try {
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.waiting <= kept.handed) return false;
    kept.starts[(kept.first + kept.handed) % kMaxKeptThreads] = start;
    ++kept.handed;
  } catch (...) {
    return false;
  }
  kept.work.notify_one();
  return true;
}

// Waits for the next start; false when the thread is to end instead.
bool NextStart(ThreadStart* next) {
  KeptThreads& kept = TheKeptThreads();
  try {
    std::unique_lock<std::mutex> lock(kept.mutex);
    if (kept.waiting >= kMaxKeptThreads) return false;
    ++kept.waiting;
    const bool got = kept.work.wait_for(lock, kKeptIdle, [&] { return kept.handed > 0; });
    --kept.waiting;
    if (!got) return false;
    *next = kept.starts[kept.first];
    kept.first = (kept.first + 1) % kMaxKeptThreads;
    --kept.handed;
    return true;
  } catch (...) {
    return false;
  }
}

void RunBody(const ThreadStart& start) {
  // An exception must not end the host's process: the body's own objects close what it held as
  // it unwinds, and the thread goes on to the next start.
  try {
    start.body(start.argument);
  } catch (...) {
    try {
      Log("a thread of the provider ended on an unexpected failure (out of memory?)");
    } catch (...) {
    }
  }
}

void RunThread(void* start) {
  ThreadStart next = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  do {
    RunBody(next);
  } while (NextStart(&next));
}

}  // namespace

bool SeamStartThread(void (*body)(void*), void* argument, int* error) {
  if (InjectedThreadFailure(error)) return false;
  if (HandToKeptThread(ThreadStart{body, argument})) return true;
  auto* start = new (std::nothrow) ThreadStart{body, argument};
  if (start == nullptr) {
    *error = ENOMEM;
    return false;
  }
  if (!sys::StartDetached(RunThread, start, error)) {
    delete start;
    return false;
  }
  return true;
}

}  // namespace cpictcp
