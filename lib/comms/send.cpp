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
[[gnu::noinline]] uint32_t TakeTurn(cciCallEnv* call_env, cciConvBlock* conv_block) {
  unsigned char work_area[8];
  CM_INT32 requested = 0;
  CM_INT32 data_received = 0;
  CM_INT32 received_length = 0;
  CM_INT32 status = 0;
  CM_INT32 request_to_send = 0;
  const VerbResult result =
      CallVerb(call_env, kCmRcvProc, conv_block->ConversationId, work_area, &requested,
               &data_received, &received_length, &status, &request_to_send);
  if (result.rc != CM_OK) {
    return ReportClassified(conv_block, kCmRcvProc, result, /*sending=*/0, kReceiveRules,
                            conv_block->PartnerLuName);
  }
  if (status == CM_SEND_RECEIVED) conv_block->InSendState = 1;
  return 0;
}

[[gnu::noinline]] uint32_t Flush(cciCallEnv* call_env, cciConvBlock* conv_block) {
  const VerbResult flushed = CallVerb(call_env, kCmFlusProc, conv_block->ConversationId);
  conv_block->FlushPending = 0;
  if (flushed.rc != CM_OK) {
    return ReportClassified(conv_block, kCmFlusProc, flushed, /*sending=*/1, kFlushRules,
                            conv_block->PartnerLuName);
  }
  return 0;
}

uint32_t Send(cciCallEnv* call_env, cciConvBlock* conv_block, int32_t data_length,
              const void* data) {
  call_env->Flags |= CCI_ENV_LU62_CALLED;
  if (conv_block->InSendState == 0) {
    if (const uint32_t reason = TakeTurn(call_env, conv_block)) return reason;
  }

  CM_INT32 send_length = data_length;
  CM_INT32 request_to_send = 0;
  unsigned char* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  const VerbResult sent = CallVerb(call_env, kCmSendProc, conv_block->ConversationId, bytes,
                                   &send_length, &request_to_send);
  if (sent.rc != CM_OK) {
    return ReportClassified(conv_block, kCmSendProc, sent, /*sending=*/1, kSendRules,
                            conv_block->PartnerLuName);
  }

  xtr_comm(XTR_COMM_SENT, data, send_length, &conv_block->CommsTraceArea);
  if (conv_block->CommsTraceOn != 0) {
    if (const uint32_t reason =
            cciCommsTrace(call_env, conv_block, XTR_COMM_SENT, data, send_length)) {
      return reason;
    }
  }

  if (conv_block->FlushPending != 0) return Flush(call_env, conv_block);
  return 0;
}

}  // namespace
}  // namespace zep

extern "C" CCI_API uint32_t cciLu62Send(cciCallEnv* call_env, cciConvBlock* conv_block,
                                        int32_t data_length, const void* data,
                                        uint32_t* fail_flag) {
  return zep::Framed(call_env, zep::fid::kSend, [&] {
    const uint32_t reason = zep::Send(call_env, conv_block, data_length, data);
    if (reason != 0) *fail_flag = 1;
    return reason;
  });
}
