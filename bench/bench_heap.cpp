// bench_heap.cpp: heap use of a send and of a receive, counted. This program replaces the C
// allocator (malloc and its relatives, which operator new also goes through) with counting
// wrappers over the C library's own, and wraps the host services a send or a receive calls
// (ccxAllocMem, ccxFreeMem, xtr_comm), which the module's calls reach first because a program's
// symbols come before a library's. An allocation made while a host-service call is under way is
// the host's (our stand-ins build their state on first use); any other, inside the measured call,
// was made by the module or by the provider, and the benchmark providers make none.
//
// Expected, and checked: a send allocates nothing; a receive allocates nothing outside the host,
// and obtains exactly one ccxAllocMem buffer of MaxReceiveLength bytes, which the caller frees.
// A different count stops the benchmark with an error and the program exits nonzero.
#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "bench_common.h"
#include "bench_provider.h"
#include "zepxcs2.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace zepbench {
namespace {

struct HeapCounts {
  uint64_t module = 0;      // allocations outside any host-service call
  uint64_t host = 0;        // allocations made inside a host service
  uint64_t frees = 0;       // free() calls outside any host-service call
  uint64_t ccx_allocs = 0;  // ccxAllocMem calls
  uint64_t ccx_bytes = 0;   // bytes asked for with them
  uint64_t ccx_frees = 0;   // ccxFreeMem calls
};

// Counting is on only around the measured call, so the benchmark library's own allocations do
// not count. One thread runs the benchmarks.
std::atomic<bool> counting{false};
thread_local int host_depth = 0;
HeapCounts counts;

void CountAllocation() {
  if (!counting.load(std::memory_order_relaxed)) return;
  if (host_depth > 0) {
    ++counts.host;
  } else {
    ++counts.module;
  }
}

using AllocMemFn = uint32_t (*)(cciCallEnv*, cciConvBlock*, uint32_t, uint32_t, void**);
using FreeMemFn = uint32_t (*)(cciCallEnv*, cciConvBlock*, void*);
using CommTraceFn = void (*)(uint32_t, const void*, int32_t, cciCommsTraceArea*);
AllocMemFn real_alloc_mem = nullptr;
FreeMemFn real_free_mem = nullptr;
CommTraceFn real_xtr_comm = nullptr;

// Marks the time spent in a host service.
class InHost {
 public:
  InHost() { ++host_depth; }
  ~InHost() { --host_depth; }
  InHost(const InHost&) = delete;
  InHost& operator=(const InHost&) = delete;
};

class Counting {
 public:
  Counting() { counting.store(true, std::memory_order_relaxed); }
  ~Counting() { counting.store(false, std::memory_order_relaxed); }
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;
};

}  // namespace
}  // namespace zepbench

// ---- the counting allocator ---------------------------------------------------------------

extern "C" {

void* malloc(size_t size) noexcept {
  zepbench::CountAllocation();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  zepbench::CountAllocation();
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) noexcept {
  zepbench::CountAllocation();
  return __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size) noexcept {
  zepbench::CountAllocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
  zepbench::CountAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, size_t alignment, size_t size) noexcept {
  zepbench::CountAllocation();
  void* memory = __libc_memalign(alignment, size);
  if (memory == nullptr) return ENOMEM;
  *block = memory;
  return 0;
}
void free(void* block) noexcept {
  if (zepbench::counting.load(std::memory_order_relaxed) && zepbench::host_depth == 0 &&
      block != nullptr) {
    ++zepbench::counts.frees;
  }
  __libc_free(block);
}

// ---- the host's receive-buffer calls, wrapped ----------------------------------------------

uint32_t ccxAllocMem(cciCallEnv* call_env, cciConvBlock* conv_block, uint32_t options,
                     uint32_t size, void** buffer) {
  if (zepbench::counting.load(std::memory_order_relaxed)) {
    ++zepbench::counts.ccx_allocs;
    zepbench::counts.ccx_bytes += size;
  }
  zepbench::InHost host;
  return zepbench::real_alloc_mem(call_env, conv_block, options, size, buffer);
}

uint32_t ccxFreeMem(cciCallEnv* call_env, cciConvBlock* conv_block, void* buffer) {
  if (zepbench::counting.load(std::memory_order_relaxed)) ++zepbench::counts.ccx_frees;
  zepbench::InHost host;
  return zepbench::real_free_mem(call_env, conv_block, buffer);
}

void xtr_comm(uint32_t direction, const void* data, int32_t length, cciCommsTraceArea* trace_area) {
  zepbench::InHost host;
  zepbench::real_xtr_comm(direction, data, length, trace_area);
}

}  // extern "C"

namespace zepbench {
namespace {

constexpr int32_t kSendLength = 4096;

bool FindHostCalls() {
  real_alloc_mem = reinterpret_cast<AllocMemFn>(dlsym(RTLD_NEXT, "ccxAllocMem"));
  real_free_mem = reinterpret_cast<FreeMemFn>(dlsym(RTLD_NEXT, "ccxFreeMem"));
  real_xtr_comm = reinterpret_cast<CommTraceFn>(dlsym(RTLD_NEXT, "xtr_comm"));
  if (real_alloc_mem == nullptr || real_free_mem == nullptr || real_xtr_comm == nullptr) {
    std::fprintf(stderr, "the host services ccxAllocMem, ccxFreeMem, xtr_comm were not found\n");
    return false;
  }
  return true;
}

// Per-call figures as counters, then the check against what the module promises.
void Report(benchmark::State& state, const HeapCounts& c, uint64_t module_allocs,
            uint64_t ccx_allocs, uint64_t ccx_bytes) {
  const auto per_call = benchmark::Counter::kAvgIterations;
  state.counters["heap_allocs"] = benchmark::Counter(static_cast<double>(c.module), per_call);
  state.counters["heap_frees"] = benchmark::Counter(static_cast<double>(c.frees), per_call);
  state.counters["ccx_allocs"] = benchmark::Counter(static_cast<double>(c.ccx_allocs), per_call);
  state.counters["ccx_bytes"] = benchmark::Counter(static_cast<double>(c.ccx_bytes), per_call);
  state.counters["ccx_frees"] = benchmark::Counter(static_cast<double>(c.ccx_frees), per_call);
  state.counters["host_heap_allocs"] = benchmark::Counter(static_cast<double>(c.host), per_call);
  const uint64_t n = static_cast<uint64_t>(state.iterations());
  if (c.module != module_allocs * n || c.frees != 0 || c.ccx_allocs != ccx_allocs * n ||
      c.ccx_bytes != ccx_bytes * n) {
    Fail(state, "heap use differs: " + std::to_string(c.module) +
                    " allocations outside the host, " + std::to_string(c.ccx_allocs) +
                    " ccxAllocMem calls in " + std::to_string(n) + " calls");
  }
}

void ModuleSend(benchmark::State& state) {
  Conversation conv(true);
  const std::vector<unsigned char> data = Segment(kSendLength);
  uint32_t failed = 0;
  counts = HeapCounts{};
  for (auto _ : state) {
    Counting on;
    benchmark::DoNotOptimize(
        cciLu62Send(&conv.env, &conv.block, kSendLength, data.data(), &failed));
  }
  if (failed != 0) Fail(state, "cciLu62Send failed");
  Report(state, counts, 0, 0, 0);
}

void DirectSend(benchmark::State& state) {
  Conversation conv(true);
  std::vector<unsigned char> data = Segment(kSendLength);
  counts = HeapCounts{};
  for (auto _ : state) {
    Counting on;
    CM_INT32 length = kSendLength;
    CM_INT32 request_to_send = 0;
    CM_INT32 rc = 0;
    CmSendProc(conv.block.ConversationId, data.data(), &length, &request_to_send, &rc);
    benchmark::DoNotOptimize(rc);
  }
  Report(state, counts, 0, 0, 0);
}

void ModuleReceive(benchmark::State& state, int32_t pieces) {
  Conversation conv(true);
  const std::vector<unsigned char> segment = Segment(kMaxReceiveLength);
  bmemSetSegment(segment.data(), static_cast<int32_t>(segment.size()), pieces);
  uint32_t failed = 0;
  counts = HeapCounts{};
  for (auto _ : state) {
    uint32_t length = 0;
    void* data = nullptr;
    {
      Counting on;
      benchmark::DoNotOptimize(cciLu62Receive(&conv.env, &conv.block, &length, &data, &failed));
    }
    // The caller's part, outside the count: the buffer goes back to the host.
    ccxFreeMem(&conv.env, &conv.block, data);
  }
  if (failed != 0) Fail(state, "cciLu62Receive failed");
  Report(state, counts, 0, 1, kMaxReceiveLength);
}

void RegisterAll() {
  benchmark::RegisterBenchmark("heap/send/baseline", DirectSend)->Iterations(1000);
  benchmark::RegisterBenchmark("heap/send/module", ModuleSend)->Iterations(1000);
  for (const int32_t pieces : {1, 4}) {
    benchmark::RegisterBenchmark(("heap/receive/module/pieces:" + std::to_string(pieces)).c_str(),
                                 ModuleReceive, pieces)
        ->Iterations(1000);
  }
}

}  // namespace
}  // namespace zepbench

namespace zepbench {
namespace {

// Zeros prove nothing unless the count sees allocations at all: one through malloc, one through
// operator new, neither of them inside a host service.
bool CountingWorks() {
  {
    Counting on;
    void* block = std::malloc(16);
    benchmark::DoNotOptimize(block);
    std::free(block);
    std::vector<int> vector(1000);
    benchmark::DoNotOptimize(vector.data());
  }
  const bool works = counts.module == 2 && counts.frees == 2 && counts.host == 0;
  if (!works) std::fprintf(stderr, "the counting allocator is not in use\n");
  counts = HeapCounts{};
  return works;
}

}  // namespace
}  // namespace zepbench

int main(int argc, char** argv) {
  if (!zepbench::FindHostCalls() || !zepbench::CountingWorks()) return 1;
  return zepbench::Main(argc, argv, zepbench::kMemoryLibrary, zepbench::RegisterAll);
}
