// receive_fuzzer: cciLu62Receive against a partner and a provider that the input controls.
//
// Input, front to back (fuzz_input.h reads what is missing as zeros):
//   u8  flags: 0x01 no ThreadArea, 0x02 tracing on, 0x04 CommsTraceOn, 0x08 ccxAllocMem fails,
//       0x10 InSendState 1 on entry, 0x20 the provider may misreport received lengths
//   u16 MaxReceiveLength
//   u8  n: the nth cciCommsTrace call fails (0: none); u16 low half of its code
//   u8  StackDepth on entry (mod 80, so frames beyond the 70-entry stack occur)
//   u8  HistoryIndex on entry (mod 250)
//   then one record per cmrcv: return-code selector (Input::ReturnCode; 20 is followed by a u16
//   errno), u8 status received, u16 piece length, the piece's bytes; with 0x20, a u8 that from
//   0x80 up is followed by the i32 received length the provider claims.
//
// Checked on every input: the frame is balanced and its records are the entry point's; at most
// one error report, exactly one for every failure the module detects itself; on success the
// segment is delivered whole and in place, with a valid header, between 8 and MaxReceiveLength
// bytes; on failure fail_flag is 1, a buffer obtained was marked "?" and released, *received_data
// is null (untouched when no buffer was obtained) and *received_length untouched; no buffer is
// left outstanding.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cmem_host.h"
#include "frame.h"
#include "fuzz_input.h"
#include "fuzz_provider.h"
#include "support/channel.h"
#include "xcs_host.h"
#include "zepcc62a.h"

namespace {

using zepfuzz::Fail;

constexpr uint16_t kReceiveId = zep::fid::kReceive;
constexpr uint32_t kEntryMark = CCI_ENTRY_MARK;
constexpr uint32_t kAllocFailure = 0x3000A000u;  // outside every reason code of the module
constexpr uint32_t kTraceFailure = 0x30010000u;  // plus the input's u16
constexpr uint32_t kUntouchedLength = 0xDEADBEEFu;
constexpr uint32_t kUntouchedFlag = 0x55AA55AAu;
constexpr unsigned char kDiscardedMark = '?';
constexpr size_t kHeaderLength = 8;

void Discard(void*, const char*) {}

bool GoodEyecatcher(const unsigned char* header) {
  static const unsigned char kAscii[4] = {0x54, 0x53, 0x48, 0x20};
  static const unsigned char kEbcdic[4] = {0xE3, 0xE2, 0xC8, 0x40};
  return std::memcmp(header, kAscii, 4) == 0 || std::memcmp(header, kEbcdic, 4) == 0;
}

uint32_t DeclaredLength(const unsigned char* header) {
  return (uint32_t{header[4]} << 24) | (uint32_t{header[5]} << 16) | (uint32_t{header[6]} << 8) |
         uint32_t{header[7]};
}

bool IsReceiveReason(uint32_t result) {
  switch (result) {
    case CCI_RC_ALLOC_FAILED:
    case CCI_RC_ALLOC_RETRY:
    case CCI_RC_RECEIVE_FAILED:
    case CCI_RC_COMMS_ERROR:
    case CCI_RC_SYSTEM_ERROR:
    case CCI_RC_BAD_SEGMENT:
      return true;
    default:
      return false;
  }
}

template <typename T>
T* ExactlySized() {
  // Exactly the record's size on the heap, so that ASan sees every byte beyond it.
  T* record = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (record == nullptr) std::abort();
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xcsSetSink(&Discard, nullptr);
  cmemSetSink(&Discard, nullptr);
  cciCallEnv env{};
  cciChannelDef def = zeptest::ChannelDefinition("libfzcpic.so");
  cciConvBlock block{};
  cciErrorInserts inserts{};
  block.ErrorInserts = &inserts;
  if (cciLu62LoadDLLs(&env, &def, &block) != 0) Fail("the fuzz provider did not load");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zepfuzz::Input input(data, size);
  const uint8_t flags = input.Byte();
  const uint32_t max_length = input.U16();
  const uint8_t trace_failure_at = input.Byte();
  const uint32_t trace_failure = kTraceFailure | input.U16();
  const int32_t entry_depth = input.Byte() % 80;
  const int32_t entry_index = input.Byte() % CCI_FUNC_HISTORY_SIZE;

  ThreadDiagArea* area = xihThreadArea();
  std::memset(area, 0, sizeof *area);
  area->StackDepth = entry_depth;
  area->HistoryIndex = entry_index;
  const bool tracing = (flags & 0x02) != 0;
  area->TraceActive = tracing ? 1 : 0;
  xtrTraceIsOn = tracing ? 1 : 0;

  cciCallEnv env{};
  env.ThreadArea = (flags & 0x01) != 0 ? nullptr : area;
  cciConvBlock* block = ExactlySized<cciConvBlock>();
  cciErrorInserts* inserts = ExactlySized<cciErrorInserts>();
  block->ErrorInserts = inserts;
  std::memset(block->PartnerLuName, ' ', CCI_PARTNER_NAME_LENGTH);
  std::memcpy(block->PartnerLuName, "FUZZPART", 8);
  block->MaxReceiveLength = max_length;
  block->CommsTraceOn = (flags & 0x04) != 0 ? 1 : 0;
  block->InSendState = (flags & 0x10) != 0 ? 1 : 0;
  std::memcpy(block->ConversationId, "FUZZCONV", CCI_CONVERSATION_ID_LENGTH);

  cmemReset();
  xcsReset();
  if ((flags & 0x08) != 0) cmemFailAllocAt(1, kAllocFailure);
  if (trace_failure_at != 0) cmemFailCommsTraceAt(trace_failure_at, trace_failure);

  zepfuzz::ProviderScript script;
  script.plan = &input;
  script.conv_block = block;
  script.receive_buffer_size = max_length;
  script.misreport_lengths = (flags & 0x20) != 0;
  zepfuzz::BeginScript(script);

  uint32_t received_length = kUntouchedLength;
  unsigned char untouched_data;
  void* received_data = &untouched_data;
  uint32_t fail_flag = kUntouchedFlag;
  const uint32_t result = cciLu62Receive(&env, block, &received_length, &received_data, &fail_flag);

  const zepfuzz::ProviderLog& log = zepfuzz::Log();
  cmemCounters counters;
  cmemGetCounters(&counters);

  // The frame: balanced, one pair of records per frame, the entry point's own records outermost.
  if (env.ThreadArea != nullptr) {
    if (area->StackDepth != entry_depth) Fail("StackDepth is not back to its entry value");
    const uint32_t records = 2 * (1 + log.bracketed_calls);
    if (area->HistoryIndex !=
        static_cast<int32_t>((entry_index + records) % CCI_FUNC_HISTORY_SIZE)) {
      Fail("HistoryIndex did not grow by two per frame");
    }
    const int32_t last = (area->HistoryIndex + CCI_FUNC_HISTORY_SIZE - 1) % CCI_FUNC_HISTORY_SIZE;
    if (area->FuncHistory[last] != (result << 16) + kReceiveId) Fail("wrong exit record");
    if (records <= CCI_FUNC_HISTORY_SIZE &&
        area->FuncHistory[entry_index] != (kEntryMark | kReceiveId)) {
      Fail("wrong entry record");
    }
  } else if (area->HistoryIndex != entry_index || area->StackDepth != entry_depth) {
    Fail("a frame was written without a ThreadArea");
  }

  if (counters.ReportCalls > 1) Fail("more than one error report");
  if (counters.AllocCalls > 1) Fail("more than one buffer asked for");
  const bool obtained = counters.AllocCalls == 1 && counters.AllocFailures == 0;

  if (result == 0) {
    if (log.impossible) Fail("a received length beyond the room given was taken");
    if (fail_flag != kUntouchedFlag) Fail("fail_flag written on success");
    if (counters.ReportCalls != 0) Fail("a report on success");
    if (!obtained || received_data != log.receive_base || received_data == nullptr) {
      Fail("the segment is not delivered in the buffer it was received into");
    }
    if (received_length < kHeaderLength || received_length > max_length) {
      Fail("delivered length outside 8 to MaxReceiveLength");
    }
    const auto* segment = static_cast<const unsigned char*>(received_data);
    if (!GoodEyecatcher(segment)) Fail("delivered with a bad eyecatcher");
    const uint32_t declared = DeclaredLength(segment);
    if (declared > max_length || declared > received_length) {
      Fail("delivered before the declared segment was complete, or larger than the buffer");
    }
    if (received_length != log.claimed) Fail("the delivered length is not what was received");
    if (!log.misreported) {
      if (received_length != log.given.size() ||
          std::memcmp(segment, log.given.data(), log.given.size()) != 0) {
        Fail("the delivered bytes are not those the provider gave");
      }
    }
    if (block->InSendState != (log.last_status == CM_SEND_RECEIVED ? 1u : 0u)) {
      Fail("InSendState does not follow the last receive's status");
    }
    if (counters.Outstanding != 1) Fail("the delivered buffer is not the only one out");
    ccxFreeMem(&env, block, received_data);
  } else {
    if (fail_flag != 1) Fail("fail_flag not set on failure");
    if (received_length != kUntouchedLength) Fail("*received_length written on failure");
    const bool host_code = (result == kAllocFailure && (flags & 0x08) != 0) ||
                           (result == trace_failure && trace_failure_at != 0);
    if (host_code) {
      if (counters.ReportCalls != 0) Fail("a host service's failure was reported again");
    } else {
      if (!IsReceiveReason(result)) Fail("a result that receiving never returns");
      if (counters.ReportCalls != 1) Fail("a failure without its one report");
      cmemReport report;
      if (cmemGetReport(0, &report) == 0 || report.Reason != result) {
        Fail("the report does not carry the result");
      }
      if (result == CCI_RC_SYSTEM_ERROR &&
          (report.Number1 != CM_PRODUCT_SPECIFIC_ERROR || report.Number2 != log.last_errno)) {
        Fail("a product-specific error reported without its errno");
      }
    }
    if (obtained) {
      if (counters.FreeCalls != 1 || counters.LastFreedFirstByte != kDiscardedMark) {
        Fail("the buffer was not marked and released");
      }
      if (received_data != nullptr) Fail("*received_data not cleared after a failure");
    } else {
      if (counters.FreeCalls != 0) Fail("a buffer released that was never obtained");
      if (received_data != &untouched_data) Fail("*received_data written without a buffer");
      if (log.receive_calls != 0) Fail("a receive without a buffer");
    }
    if (counters.Outstanding != 0) Fail("a buffer left outstanding after a failure");
  }
  if (log.deallocated_normal && block->PartnerDeallocated != 1) {
    Fail("CM_DEALLOCATED_NORMAL did not mark the conversation");
  }

  std::free(inserts);
  std::free(block);
  return 0;
}
