// bench_receive.cpp: what cciLu62Receive adds to the provider's cmrcv. The module is bound to the
// memory-copy provider, which delivers one 32762-byte segment in a chosen number of pieces, one
// piece per cmrcv. The baseline does what a caller would have to do without the module: get the
// buffer with ccxAllocMem, call cmrcv through CmRcvProc until the segment is in, and give the
// buffer back with ccxFreeMem; the module's rows free the delivered buffer with the same call.
// Both copy the same bytes once, inside the provider.
//
// The pieces run from 1 to 4096 so that the cost per piece shows: the total grows with the pieces
// while what the module adds per piece stays the same.
#include "bench_common.h"
#include "bench_provider.h"
#include "zepxcs2.h"

namespace zepbench {
namespace {

constexpr uint32_t kSegmentLength = kMaxReceiveLength;

const std::vector<unsigned char>& SegmentData() {
  static const std::vector<unsigned char> data = Segment(kSegmentLength);
  return data;
}

void SetPieces(int64_t pieces) {
  bmemSetSegment(SegmentData().data(), static_cast<int32_t>(kSegmentLength),
                 static_cast<int32_t>(pieces));
}

// Every iteration must have asked the provider for exactly one cmrcv per piece.
void CheckReceives(benchmark::State& state, int64_t pieces) {
  const uint64_t expected = static_cast<uint64_t>(state.iterations()) * pieces;
  if (bmemReceiveCalls() != expected) {
    Fail(state, "cmrcv calls " + std::to_string(bmemReceiveCalls()) + ", expected " +
                    std::to_string(expected));
  }
  state.counters["pieces"] = static_cast<double>(pieces);
  state.SetBytesProcessed(state.iterations() * kSegmentLength);
  state.SetItemsProcessed(state.iterations());
}

void ModuleReceive(benchmark::State& state, int64_t pieces) {
  Conversation conv(true);
  SetPieces(pieces);
  uint32_t failed = 0;
  bool good = true;
  for (auto _ : state) {
    uint32_t length = 0;
    void* data = nullptr;
    const uint32_t rc = cciLu62Receive(&conv.env, &conv.block, &length, &data, &failed);
    good &= rc == 0 && length == kSegmentLength;
    ccxFreeMem(&conv.env, &conv.block, data);
  }
  if (!good || failed != 0) Fail(state, "cciLu62Receive failed");
  if (conv.env.ThreadArea->StackDepth != 0) Fail(state, "frame left open");
  CheckReceives(state, pieces);
}

void DirectReceive(benchmark::State& state, int64_t pieces) {
  Conversation conv(true);
  SetPieces(pieces);
  bool good = true;
  for (auto _ : state) {
    void* buffer = nullptr;
    good &= ccxAllocMem(&conv.env, &conv.block, 0, kMaxReceiveLength, &buffer) == 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    uint32_t total = 0;
    while (total < kSegmentLength) {
      CM_INT32 requested = static_cast<CM_INT32>(kMaxReceiveLength - total);
      CM_INT32 data_received = 0;
      CM_INT32 received_length = 0;
      CM_INT32 status = 0;
      CM_INT32 request_to_send = 0;
      CM_INT32 rc = 0;
      CmRcvProc(conv.block.ConversationId, bytes + total, &requested, &data_received,
                &received_length, &status, &request_to_send, &rc);
      if (rc != CM_OK) {
        good = false;
        break;
      }
      total += static_cast<uint32_t>(received_length);
    }
    benchmark::DoNotOptimize(bytes);
    ccxFreeMem(&conv.env, &conv.block, buffer);
  }
  if (!good) Fail(state, "cmrcv failed");
  CheckReceives(state, pieces);
}

// The host's share of the module's work per piece: the data trace of each receive.
void DataTraceOnly(benchmark::State& state) {
  Conversation conv(false);
  const unsigned char* data = SegmentData().data();
  for (auto _ : state) {
    xtr_comm(XTR_COMM_RECEIVED, data, 8, &conv.block.CommsTraceArea);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void RegisterAll() {
  for (const int64_t pieces : {1, 4, 64, 4096}) {
    const std::string suffix = "/pieces:" + std::to_string(pieces);
    benchmark::RegisterBenchmark(("receive/baseline" + suffix).c_str(), DirectReceive, pieces);
    benchmark::RegisterBenchmark(("receive/module" + suffix).c_str(), ModuleReceive, pieces);
  }
  benchmark::RegisterBenchmark("receive/host_xtr_comm", DataTraceOnly);
}

}  // namespace
}  // namespace zepbench

int main(int argc, char** argv) {
  return zepbench::Main(argc, argv, zepbench::kMemoryLibrary, zepbench::RegisterAll);
}
