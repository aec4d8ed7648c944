// channel_fuzzer: arbitrary bytes in every field of the channel definition, given to the loader,
// to outbound allocation and to inbound acceptance, with provider answers from the input.
//
// Input, front to back (fuzz_input.h reads what is missing as zeros):
//   the cciChannelDef, byte for byte (a short input leaves the rest blank)
//   u8  flags: 0x01 no ThreadArea, 0x02 tracing on, 0x04 TraceForced, 0x08 TraceOptions 0xC0000,
//       0x10 no FailureNotify routine
//   u8  StackDepth on entry (mod 80); u8 HistoryIndex on entry (mod 250)
//   then the provider's answers in call order: a return-code selector per verb (Input::ReturnCode;
//   20 is followed by a u16 errno); cmepln adds a length selector (below 0xF0 the length itself,
//   else an i32) and that many name bytes; cmwait adds the conversation return code.
//
// The records lie in heap blocks of exactly their size, so ASan reports any read or write beyond
// them; the provider checks that every text it is handed lies within its own field. Checked on
// every call: the frame is balanced, the result is one the entry point may return, a failure has
// exactly one report (carrying the errno where the provider gave one) and sets fail_flag, success
// has none and leaves fail_flag alone, and FailureNotify runs at most once, on a block marked "?".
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

constexpr uint16_t kAllocConvId = zep::fid::kAllocConv;
constexpr uint16_t kAcceptConvId = zep::fid::kAcceptConv;
constexpr uint16_t kLoadDllsId = zep::fid::kLoadDLLs;
constexpr uint32_t kUntouchedFlag = 0x55AA55AAu;
constexpr uint32_t kMaxSegment = CCI_MAX_RECEIVE_LENGTH;
constexpr char kFailedMark = '?';

void Discard(void*, const char*) {}

template <typename T>
T* ExactlySized() {
  T* record = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (record == nullptr) std::abort();
  return record;
}

struct Notified {
  int calls = 0;
  bool marked = true;
} notified;

int32_t CountNotify(cciCallEnv*, cciConvBlock* block, int32_t* scratch, int32_t code) {
  ++notified.calls;
  if (scratch == nullptr || code != 6) Fail("FailureNotify called with the wrong arguments");
  notified.marked = notified.marked && block->StateMark == kFailedMark;
  return 0;
}

// Unbinds every procedure variable, so that the loader has all 18 to find again.
void Unbind() {
  StartUpProc = nullptr;
  CmInitProc = nullptr;
  CmAllcProc = nullptr;
  CmEplnProc = nullptr;
  CmSltpProc = nullptr;
  CmAccpProc = nullptr;
  CmWaitProc = nullptr;
  CmSdtProc = nullptr;
  CmDealProc = nullptr;
  CmRcvProc = nullptr;
  CmSendProc = nullptr;
  CmFlusProc = nullptr;
  CmStpnProc = nullptr;
  CmSplnProc = nullptr;
  CmSmnProc = nullptr;
  CmScspProc = nullptr;
  CmScstProc = nullptr;
  CmScsuProc = nullptr;
}

bool AllBound() {
  return StartUpProc && CmInitProc && CmAllcProc && CmEplnProc && CmSltpProc && CmAccpProc &&
         CmWaitProc && CmSdtProc && CmDealProc && CmRcvProc && CmSendProc && CmFlusProc &&
         CmStpnProc && CmSplnProc && CmSmnProc && CmScspProc && CmScstProc && CmScsuProc;
}

void BindAll() {
  cciChannelDef def = zeptest::ChannelDefinition("libfzcpic.so");
  cciCallEnv env{};
  cciConvBlock block{};
  cciErrorInserts inserts{};
  block.ErrorInserts = &inserts;
  if (cciLu62LoadDLLs(&env, &def, &block) != 0 || !AllBound()) Fail("cannot bind the provider");
}

// One call of an entry point on fresh records, and the checks every entry point shares.
class Call {
 public:
  Call(ThreadDiagArea* area, bool use_area, int32_t depth, int32_t index, bool notify)
      : area_(area), depth_(depth), index_(index) {
    std::memset(area_, 0, sizeof *area_);
    area_->StackDepth = depth;
    area_->HistoryIndex = index;
    area_->TraceActive = xtrTraceIsOn != 0 ? 1 : 0;
    env_.ThreadArea = use_area ? area : nullptr;
    block_ = ExactlySized<cciConvBlock>();
    inserts_ = ExactlySized<cciErrorInserts>();
    block_->ErrorInserts = inserts_;
    block_->FailureNotify = notify ? &CountNotify : nullptr;
    notified = Notified{};
    cmemReset();
    xcsReset();
  }
  ~Call() {
    std::free(inserts_);
    std::free(block_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  cciCallEnv* env() { return &env_; }
  cciConvBlock* block() { return block_; }

  // Frame balance and records, the report count, the errno of a product-specific error.
  void Check(uint16_t id, uint32_t result, bool failure) const {
    const uint32_t frames = 1 + zepfuzz::Log().bracketed_calls;
    if (env_.ThreadArea != nullptr) {
      if (area_->StackDepth != depth_) Fail("StackDepth is not back to its entry value");
      if (area_->HistoryIndex !=
          static_cast<int32_t>((index_ + 2 * frames) % CCI_FUNC_HISTORY_SIZE)) {
        Fail("HistoryIndex did not grow by two per frame");
      }
      const int32_t last =
          (area_->HistoryIndex + CCI_FUNC_HISTORY_SIZE - 1) % CCI_FUNC_HISTORY_SIZE;
      if (area_->FuncHistory[last] != (result << 16) + id) Fail("wrong exit record");
      if (area_->FuncHistory[index_] != (CCI_ENTRY_MARK | id)) Fail("wrong entry record");
    } else if (area_->StackDepth != depth_ || area_->HistoryIndex != index_) {
      Fail("a frame was written without a ThreadArea");
    }

    cmemCounters counters;
    cmemGetCounters(&counters);
    if (counters.ReportCalls != (failure ? 1u : 0u)) {
      Fail(failure ? "a failure without exactly one report" : "a report on success");
    }
    if (failure) {
      cmemReport report;
      if (cmemGetReport(0, &report) == 0 || report.Reason != result) {
        Fail("the report does not carry the result");
      }
      if ((result == CCI_RC_SYSTEM_ERROR || result == CCI_RC_INIT_SYSTEM_ERROR) &&
          report.Number2 != zepfuzz::Log().last_errno) {
        Fail("a product-specific error reported without its errno");
      }
    }
    if (notified.calls > 1) Fail("FailureNotify called more than once");
    if (notified.calls == 1 && (!notified.marked || !failure)) {
      Fail("FailureNotify without a failure and the block marked");
    }
    if (counters.AllocCalls != 0 || counters.CommsTraceCalls != 0) {
      Fail("a receive buffer or comms trace outside receiving");
    }
  }

 private:
  ThreadDiagArea* area_;
  int32_t depth_;
  int32_t index_;
  cciCallEnv env_{};
  cciConvBlock* block_ = nullptr;
  cciErrorInserts* inserts_ = nullptr;
};

// The provider answers the call's verbs from the input, and checks that every verb is given the
// call's block and texts from within the definition.
void BeginScript(zepfuzz::Input* input, const cciChannelDef* def, Call& call) {
  zepfuzz::ProviderScript script;
  script.plan = input;
  script.chan_def = def;
  script.conv_block = call.block();
  zepfuzz::BeginScript(script);
}

bool IsAllocationResult(uint32_t result) {
  switch (result) {
    case 0:
    case CCI_RC_ALLOC_FAILED:
    case CCI_RC_ALLOC_RETRY:
    case CCI_RC_ALLOC_BAD_PARAMETER:
    case CCI_RC_CONN_REJECTED:
    case CCI_RC_COMMS_ERROR:
    case CCI_RC_INIT_SYSTEM_ERROR:
    case CCI_RC_SYSTEM_ERROR:
      return true;
    default:
      return false;
  }
}

bool IsAcceptanceResult(uint32_t result) {
  return result == 0 || result == CCI_RC_NO_TP_NAME || result == CCI_RC_COMMS_ERROR ||
         result == CCI_RC_SYSTEM_ERROR;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xcsSetSink(&Discard, nullptr);
  cmemSetSink(&Discard, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cciChannelDef* def = ExactlySized<cciChannelDef>();
  const size_t record_bytes = size < sizeof *def ? size : sizeof *def;
  std::memset(def, ' ', sizeof *def);
  std::memcpy(def, data, record_bytes);
  zepfuzz::Input input(data + record_bytes, size - record_bytes);

  const uint8_t flags = input.Byte();
  const int32_t depth = input.Byte() % 80;
  const int32_t index = input.Byte() % CCI_FUNC_HISTORY_SIZE;
  const bool use_area = (flags & 0x01) == 0;
  const bool notify = (flags & 0x10) == 0;
  xtrTraceIsOn = (flags & 0x02) != 0 ? 1 : 0;
  xihProcess.TraceForced = (flags & 0x04) != 0 ? 1 : 0;
  xihProcess.TraceOptions = (flags & 0x08) != 0 ? CCI_TRACE_OPTIONS_PARAMETERS : 0;
  ThreadDiagArea* area = xihThreadArea();

  // The loader, with every variable to find.
  {
    Unbind();
    Call call(area, use_area, depth, index, notify);
    BeginScript(&input, def, call);
    const uint32_t result = cciLu62LoadDLLs(call.env(), def, call.block());
    if (result != 0 && result != CCI_RC_LOAD_FAILED) Fail("the loader returned a stray result");
    if (result == 0 && !AllBound()) Fail("the loader succeeded with a variable unbound");
    call.Check(kLoadDllsId, result, result != 0);
    BindAll();
  }

  // Outbound allocation.
  {
    Call call(area, use_area, depth, index, notify);
    BeginScript(&input, def, call);
    uint32_t fail_flag = kUntouchedFlag;
    const uint32_t result = cciLu62AllocConv(call.env(), def, call.block(), &fail_flag);
    if (!IsAllocationResult(result)) Fail("allocation returned a stray result");
    call.Check(kAllocConvId, result, result != 0);
    if (result != 0 && fail_flag != 1) Fail("fail_flag not set on failure");
    if (result == 0) {
      const cciConvBlock& block = *call.block();
      if (fail_flag != kUntouchedFlag) Fail("fail_flag written on success");
      if (block.MaxReceiveLength != kMaxSegment || block.InSendState != 1 ||
          block.FlushPending != 0 || block.PartnerLuName[CCI_PARTNER_NAME_LENGTH] != '\0') {
        Fail("an allocated block not ready for use");
      }
    }
  }

  // Inbound acceptance.
  {
    Call call(area, use_area, depth, index, notify);
    BeginScript(&input, def, call);
    const uint32_t result = cciLu62AcceptConv(call.env(), def, call.block());
    if (!IsAcceptanceResult(result)) Fail("acceptance returned a stray result");
    call.Check(kAcceptConvId, result, result != 0);
    if (result == 0 && (call.block()->MaxReceiveLength != kMaxSegment ||
                        call.block()->PartnerLuName[CCI_PARTNER_NAME_LENGTH] != '\0')) {
      Fail("an accepted block not ready for use");
    }
  }

  std::free(def);
  return 0;
}
