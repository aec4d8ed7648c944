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

bool ConversationIdGiven(const cciChannelDef* chanDef) {
  for (const unsigned char byte : chanDef->GivenConversationId) {
    if (byte != kNoConversationIdByte) return true;
  }
  return false;
}

struct Acceptance {
  cciCallEnv* callEnv;
  const cciChannelDef* chanDef;
  cciConvBlock* convBlock;

  unsigned char* Id() { return convBlock->ConversationId; }

  // Reports through `report`, then marks the block and tells the host.
  template <typename Report>
  uint32_t FailAndNotify(Report report) {
    const uint32_t reason = report();
    NotifyFailure(callEnv, convBlock);
    return reason;
  }

  uint32_t AcceptNew();
  uint32_t ExtractPartner();
  uint32_t Run();
};

uint32_t Acceptance::AcceptNew() {
  WCPICDATA start_up_data;
  StartUpProc(kCpicVersion, &start_up_data);

  const unsigned char first = static_cast<unsigned char>(chanDef->TpName[0]);
  if (first == ' ' || first == kUnsetByte) {
    return FailAndNotify([&] {
      cciReportError(convBlock, CCI_RC_NO_TP_NAME, 0, 0, "TpName", "", "");
      return CCI_RC_NO_TP_NAME;
    });
  }

  // The TP name runs to its NUL; a name filling all 64 characters is taken whole.
  const void* nul = std::memchr(chanDef->TpName, '\0', CCI_TP_NAME_LENGTH);
  const size_t length = nul == nullptr
                            ? CCI_TP_NAME_LENGTH
                            : static_cast<size_t>(static_cast<const char*>(nul) - chanDef->TpName);
  std::memcpy(convBlock->LocalTpName, chanDef->TpName, length);
  convBlock->LocalTpName[length] = '\0';
  CM_INT32 tp_length = static_cast<CM_INT32>(length);

  VerbResult result = CallVerb(
      callEnv, kCmSltpProc, reinterpret_cast<unsigned char*>(convBlock->LocalTpName), &tp_length);
  if (result.rc != CM_OK) {
    return FailAndNotify([&] { return ReportUnclassified(convBlock, kCmSltpProc, result, false); });
  }

  convBlock->InSendState = 0;
  convBlock->FlushPending = 0;
  result = CallVerb(callEnv, kCmAccpProc, Id());
  if (result.rc == CM_OK) return 0;
  if (result.rc != CM_OPERATION_INCOMPLETE) {
    // Acceptance has no allocation to classify: every code but 20 is a comms error.
    return FailAndNotify([&] { return ReportUnclassified(convBlock, kCmAccpProc, result, false); });
  }

  // The provider completes the accept in the background; wait once for it.
  CM_INT32 conversation_rc = 0;
  result = CallVerb(callEnv, kCmWaitProc, Id(), &conversation_rc);
  if (result.rc == CM_OK && conversation_rc == CM_OK) return 0;
  return FailAndNotify([&] {
    cciReportError(convBlock, CCI_RC_COMMS_ERROR, conversation_rc, result.rc, kAcceptWaitText,
                   kCpicText, nullptr);
    return CCI_RC_COMMS_ERROR;
  });
}

uint32_t Acceptance::ExtractPartner() {
  PartnerNameBuffer partner;
  CM_INT32 partner_length = 0;
  const VerbResult result = CallVerb(callEnv, kCmEplnProc, Id(), partner.text, &partner_length);
  if (result.rc != CM_OK) {
    return ReportUnclassified(convBlock, kCmEplnProc, result, false);
  }
  ParameterTrace(kFunction, "PLU Name = %20.20s", reinterpret_cast<const char*>(partner.text));
  StorePartnerName(convBlock, partner, partner_length);
  convBlock->MaxReceiveLength = kMaxSegmentLength;
  return 0;
}

uint32_t Acceptance::Run() {
  callEnv->Flags |= CCI_ENV_LU62_CALLED;
  if (const uint32_t reason = RequireProviders(convBlock)) return reason;
  if (ConversationIdGiven(chanDef)) {
    std::memcpy(convBlock->ConversationId, chanDef->GivenConversationId,
                CCI_CONVERSATION_ID_LENGTH);
  } else if (const uint32_t reason = AcceptNew()) {
    return reason;
  }
  return ExtractPartner();
}

}  // namespace
}  // namespace zep

extern "C" CCI_API uint32_t cciLu62AcceptConv(cciCallEnv* callEnv, const cciChannelDef* chanDef,
                                              cciConvBlock* convBlock) {
  return zep::Framed(callEnv, zep::fid::kAcceptConv, [&] {
    zep::Acceptance acceptance{callEnv, chanDef, convBlock};
    return acceptance.Run();
  });
}
