// Sending: hands one block of the caller's data to cmsend unchanged, taking the send right first
// when this side lacks it and flushing when the caller asked for it.
#include "frame.h"
#include "rc.h"
#include "zepcc62a.h"
#include "zepcmema.h"
#include "zepxcs2.h"

namespace zep {
namespace {

// The paths a send takes only now and then stay out of line, so that the common one (send right
// held, no flush) keeps to few registers.

// A status-only receive takes the turn from the partner; whether or not it brings the send right,
// the data goes out after it.
[[gnu::noinline]] uint32_t TakeTurn(cciCallEnv* callEnv, cciConvBlock* convBlock) {
  unsigned char work_area[8];
  CM_INT32 requested = 0;
  CM_INT32 data_received = 0;
  CM_INT32 received_length = 0;
  CM_INT32 status = 0;
  CM_INT32 request_to_send = 0;
  const VerbResult result =
      CallVerb(callEnv, kCmRcvProc, convBlock->ConversationId, work_area, &requested,
               &data_received, &received_length, &status, &request_to_send);
  if (result.rc != CM_OK) {
    return ReportClassified(convBlock, kCmRcvProc, result, /*sending=*/0, kReceiveRules,
                            convBlock->PartnerLuName);
  }
  if (status == CM_SEND_RECEIVED) convBlock->InSendState = 1;
  return 0;
}

[[gnu::noinline]] uint32_t Flush(cciCallEnv* callEnv, cciConvBlock* convBlock) {
  const VerbResult flushed = CallVerb(callEnv, kCmFlusProc, convBlock->ConversationId);
  convBlock->FlushPending = 0;
  if (flushed.rc != CM_OK) {
    return ReportClassified(convBlock, kCmFlusProc, flushed, /*sending=*/1, kFlushRules,
                            convBlock->PartnerLuName);
  }
  return 0;
}

uint32_t Send(cciCallEnv* callEnv, cciConvBlock* convBlock, int32_t dataLength, const void* data) {
  callEnv->Flags |= CCI_ENV_LU62_CALLED;
  if (convBlock->InSendState == 0) {
    if (const uint32_t reason = TakeTurn(callEnv, convBlock)) return reason;
  }

  CM_INT32 send_length = dataLength;
  CM_INT32 request_to_send = 0;
  unsigned char* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  const VerbResult sent = CallVerb(callEnv, kCmSendProc, convBlock->ConversationId, bytes,
                                   &send_length, &request_to_send);
  if (sent.rc != CM_OK) {
    return ReportClassified(convBlock, kCmSendProc, sent, /*sending=*/1, kSendRules,
                            convBlock->PartnerLuName);
  }

  xtr_comm(XTR_COMM_SENT, data, send_length, &convBlock->CommsTraceArea);
  if (convBlock->CommsTraceOn != 0) {
    if (const uint32_t reason =
            cciCommsTrace(callEnv, convBlock, XTR_COMM_SENT, data, send_length)) {
      return reason;
    }
  }

  if (convBlock->FlushPending != 0) return Flush(callEnv, convBlock);
  return 0;
}

}  // namespace
}  // namespace zep

extern "C" CCI_API uint32_t cciLu62Send(cciCallEnv* callEnv, cciConvBlock* convBlock,
                                        int32_t dataLength, const void* data, uint32_t* failFlag) {
  return zep::Framed(callEnv, zep::fid::kSend, [&] {
    const uint32_t reason = zep::Send(callEnv, convBlock, dataLength, data);
    if (reason != 0) *failFlag = 1;
    return reason;
  });
}
