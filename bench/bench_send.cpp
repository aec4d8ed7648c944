// bench_send.cpp: what cciLu62Send adds to the provider's cmsend. The module is bound to the
// no-op provider, the send right is held, no flush is pending and the comms trace is off, so a
// call makes exactly one verb call; the baseline makes that same call through CmSendProc
// directly. The host's data trace (xtr_comm), which every send calls, is measured on its own so
// that its share of the difference shows.
#include "bench_common.h"
#include "zepxcs2.h"

namespace zepbench {
namespace {

constexpr int32_t kSendLength = 4096;

const std::vector<unsigned char>& SendData() {
  static const std::vector<unsigned char> data = Segment(kSendLength);
  return data;
}

void ModuleSend(benchmark::State& state, bool with_thread_area) {
  Conversation conv(with_thread_area);
  const unsigned char* data = SendData().data();
  uint32_t failed = 0;
  uint32_t results = 0;
  for (auto _ : state) {
    const uint32_t rc = cciLu62Send(&conv.env, &conv.block, kSendLength, data, &failed);
    results |= rc;
    benchmark::DoNotOptimize(rc);
  }
  if (results != 0 || failed != 0) Fail(state, "cciLu62Send failed");
  if (with_thread_area && conv.env.ThreadArea->StackDepth != 0) Fail(state, "frame left open");
  state.SetItemsProcessed(state.iterations());
}

void DirectSend(benchmark::State& state) {
  Conversation conv(false);
  unsigned char* data = const_cast<unsigned char*>(SendData().data());
  CM_INT32 results = 0;
  for (auto _ : state) {
    CM_INT32 length = kSendLength;
    CM_INT32 request_to_send = 0;
    CM_INT32 rc = 0;
    CmSendProc(conv.block.ConversationId, data, &length, &request_to_send, &rc);
    results |= rc;
    benchmark::DoNotOptimize(rc);
  }
  if (results != CM_OK) Fail(state, "cmsend failed");
  state.SetItemsProcessed(state.iterations());
}

void DataTraceOnly(benchmark::State& state) {
  Conversation conv(false);
  const unsigned char* data = SendData().data();
  for (auto _ : state) {
    xtr_comm(XTR_COMM_SENT, data, kSendLength, &conv.block.CommsTraceArea);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void RegisterAll() {
  benchmark::RegisterBenchmark("send/baseline", DirectSend);
  benchmark::RegisterBenchmark("send/module/area:null", ModuleSend, false);
  benchmark::RegisterBenchmark("send/module/area:set", ModuleSend, true);
  benchmark::RegisterBenchmark("send/host_xtr_comm", DataTraceOnly);
}

}  // namespace
}  // namespace zepbench

int main(int argc, char** argv) {
  return zepbench::Main(argc, argv, zepbench::kNopLibrary, zepbench::RegisterAll);
}
