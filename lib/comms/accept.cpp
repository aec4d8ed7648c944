// Inbound acceptance: takes the conversation a partner started for the channel's TP name, or
// adopts one the host already accepted.
#include <cstring>

#include "conversation.h"
#include "frame.h"
#include "provider.h"
#include "rc.h"
#include "zepcc62a.h"
#include "zepcmema.h"

namespace zep {
namespace {

constexpr uint16_t kFunction = FunctionNumber(fid::kAcceptConv);
constexpr unsigned char kNoConversationIdByte = 0xFF;
constexpr unsigned char kUnsetByte = 0xFF;

bool ConversationIdGiven(const cciChannelDef* chan_def) {
  for (const unsigned char byte : chan_def->GivenConversationId) {
    if (byte != kNoConversationIdByte) return true;
  }
  return false;
}

struct Acceptance {
  cciCallEnv* call_env;
  const cciChannelDef* chan_def;
  cciConvBlock* conv_block;

  unsigned char* Id() { return conv_block->ConversationId; }

  // Reports through `report`, then marks the block and tells the host.
  template <typename Report>
  uint32_t FailAndNotify(Report report) {
    const uint32_t reason = report();
    NotifyFailure(call_env, conv_block);
    return reason;
  }

  uint32_t AcceptNew();
  uint32_t ExtractPartner();
  uint32_t Run();
};

uint32_t Acceptance::AcceptNew() {
  WCPICDATA start_up_data;
  StartUpProc(kCpicVersion, &start_up_data);

  const unsigned char first = static_cast<unsigned char>(chan_def->TpName[0]);
  if (first == ' ' || first == kUnsetByte) {
    return FailAndNotify([&] {
      cciReportError(conv_block, CCI_RC_NO_TP_NAME, 0, 0, "TpName", "", "");
      return CCI_RC_NO_TP_NAME;
    });
  }

  // The TP name runs to its NUL; a name filling all 64 characters is taken whole.
  const void* nul = std::memchr(chan_def->TpName, '\0', CCI_TP_NAME_LENGTH);
  const size_t length = nul == nullptr
                            ? CCI_TP_NAME_LENGTH
                            : static_cast<size_t>(static_cast<const char*>(nul) - chan_def->TpName);
  std::memcpy(conv_block->LocalTpName, chan_def->TpName, length);
  conv_block->LocalTpName[length] = '\0';
  CM_INT32 tp_length = static_cast<CM_INT32>(length);

  VerbResult result = CallVerb(
      call_env, kCmSltpProc, reinterpret_cast<unsigned char*>(conv_block->LocalTpName), &tp_length);
  if (result.rc != CM_OK) {
    return FailAndNotify(
        [&] { return ReportUnclassified(conv_block, kCmSltpProc, result, false); });
  }

  conv_block->InSendState = 0;
  conv_block->FlushPending = 0;
  result = CallVerb(call_env, kCmAccpProc, Id());
  if (result.rc == CM_OK) return 0;
  if (result.rc != CM_OPERATION_INCOMPLETE) {
    // Acceptance has no allocation to classify: every code but 20 is a comms error.
    return FailAndNotify(
        [&] { return ReportUnclassified(conv_block, kCmAccpProc, result, false); });
  }

  // The provider completes the accept in the background; wait once for it.
  CM_INT32 conversation_rc = 0;
  result = CallVerb(call_env, kCmWaitProc, Id(), &conversation_rc);
  if (result.rc == CM_OK && conversation_rc == CM_OK) return 0;
  return FailAndNotify([&] {
    cciReportError(conv_block, CCI_RC_COMMS_ERROR, conversation_rc, result.rc, kAcceptWaitText,
                   kCpicText, nullptr);
    return CCI_RC_COMMS_ERROR;
  });
}

uint32_t Acceptance::ExtractPartner() {
  PartnerNameBuffer partner;
  CM_INT32 partner_length = 0;
  const VerbResult result = CallVerb(call_env, kCmEplnProc, Id(), partner.text, &partner_length);
  if (result.rc != CM_OK) {
    return ReportUnclassified(conv_block, kCmEplnProc, result, false);
  }
  ParameterTrace(kFunction, "PLU Name = %20.20s", reinterpret_cast<const char*>(partner.text));
  StorePartnerName(conv_block, partner, partner_length);
  conv_block->MaxReceiveLength = kMaxSegmentLength;
  return 0;
}

uint32_t Acceptance::Run() {
  call_env->Flags |= CCI_ENV_LU62_CALLED;
  if (const uint32_t reason = RequireProviders(conv_block)) return reason;
  if (ConversationIdGiven(chan_def)) {
    std::memcpy(conv_block->ConversationId, chan_def->GivenConversationId,
                CCI_CONVERSATION_ID_LENGTH);
  } else if (const uint32_t reason = AcceptNew()) {
    return reason;
  }
  return ExtractPartner();
}

}  // namespace
}  // namespace zep

extern "C" CCI_API uint32_t cciLu62AcceptConv(cciCallEnv* call_env, const cciChannelDef* chan_def,
                                              cciConvBlock* conv_block) {
  return zep::Framed(call_env, zep::fid::kAcceptConv, [&] {
    zep::Acceptance acceptance{call_env, chan_def, conv_block};
    return acceptance.Run();
  });
}
