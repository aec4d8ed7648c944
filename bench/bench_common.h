// bench_common.h: what the module benchmarks share. The module is bound through its real loader
// to one of the benchmark providers, and each benchmark drives one conversation block set up as a
// channel would leave it after allocation: the send right held, no flush pending, no comms trace,
// the receive buffer size of allocation.
#ifndef ZEP_BENCH_COMMON_H
#define ZEP_BENCH_COMMON_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../tools/tsh_header.h"
#include "support/channel.h"
#include "support/segment.h"
#include "xcs_host.h"
#include "zepcc62a.h"
#include "zepcmema.h"

namespace zepbench {

inline constexpr char kNopLibrary[] = "libcpicnop.so";
inline constexpr char kMemoryLibrary[] = "libcpicmem.so";

// What allocation and acceptance leave in MaxReceiveLength: the largest segment.
inline constexpr uint32_t kMaxReceiveLength = CCI_MAX_RECEIVE_LENGTH;
inline constexpr uint32_t kHeaderLength = zeptsh::kHeaderLength;

// One conversation as a channel holds it. Non-copyable: the block points at its own inserts.
struct Conversation {
  explicit Conversation(bool with_thread_area) {
    std::memset(&block, 0, sizeof block);
    std::memset(&inserts, 0, sizeof inserts);
    block.ErrorInserts = &inserts;
    block.MaxReceiveLength = kMaxReceiveLength;
    block.InSendState = 1;
    block.FlushPending = 0;
    block.CommsTraceOn = 0;
    std::memcpy(block.ConversationId, "BENCHCNV", CCI_CONVERSATION_ID_LENGTH);
    std::memset(block.PartnerLuName, ' ', CCI_PARTNER_NAME_LENGTH);
    block.PartnerLuName[CCI_PARTNER_NAME_LENGTH] = '\0';
    if (with_thread_area) {
      // The host's area for this thread, tracing off: the frame's common case.
      env.ThreadArea = xihThreadArea();
      std::memset(env.ThreadArea, 0, sizeof *env.ThreadArea);
    }
  }
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  cciCallEnv env{};
  cciConvBlock block{};
  cciErrorInserts inserts{};
};

// Binds the module to `library` through cciLu62LoadDLLs, as a host would. Prints why and returns
// false when it cannot.
inline bool BindProvider(const char* library) {
  cciChannelDef def = zeptest::ChannelDefinition(library);
  Conversation conv(false);
  const uint32_t rc = cciLu62LoadDLLs(&conv.env, &def, &conv.block);
  if (rc != CCI_RC_OK) {
    std::fprintf(stderr, "cciLu62LoadDLLs(%s) failed: 0x%08x %s %s\n", library, rc,
                 conv.inserts.Text1, conv.inserts.Text2);
    return false;
  }
  return true;
}

// A segment of `length` bytes, the tests' usual one, as the bytes a benchmark sends or serves.
inline std::vector<unsigned char> Segment(uint32_t length) {
  const std::string bytes = zeptest::Segment(length);
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// A benchmark that found the module misbehaving (a failed call, a wrong count) stops with an
// error, and the program then exits nonzero: the smoke test fails on a fault, never on a time.
inline bool& AnyFailure() {
  static bool failed = false;
  return failed;
}
inline void Fail(benchmark::State& state, const std::string& why) {
  AnyFailure() = true;
  state.SkipWithError(why.c_str());
}

// The benchmark main: binds the provider first, so that every benchmark measures a bound module.
inline int Main(int argc, char** argv, const char* library, void (*register_all)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!BindProvider(library)) return 1;
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return AnyFailure() ? 1 : 0;
}

}  // namespace zepbench

#endif  // ZEP_BENCH_COMMON_H
