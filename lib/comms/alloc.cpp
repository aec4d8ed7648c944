// Outbound allocation: opens an LU 6.2 conversation for a channel, from side information or from
// the channel's explicit partner LU, mode and TP names, with conversation security.
#include <cstring>

#include "conversation.h"
#include "frame.h"
#include "provider.h"
#include "rc.h"
#include "zepcc62a.h"
#include "zepcmema.h"

namespace zep {
namespace {

constexpr uint16_t kFunction = FunctionNumber(fid::kAllocConv);
constexpr size_t kModeNameWidth = sizeof(cciChannelDef::ModeName);
constexpr size_t kUserIdWidth = sizeof(cciChannelDef::UserId);
constexpr size_t kPasswordWidth = sizeof(cciChannelDef::Password);
// The password trace states that one was given and nothing more: no character, no length.
constexpr char kPasswordTraceFormat[] = "%s";
constexpr char kPasswordTraceText[] = "SNA password supplied";

bool Absent(char first) {
  return first == '\0' || first == ' ';
}

unsigned char* Text(const char* field) {
  // CPI-C takes its text arguments without const; it does not write them.
  return reinterpret_cast<unsigned char*>(const_cast<char*>(field));
}

struct Allocation {
  cciCallEnv* call_env;
  const cciChannelDef* chan_def;
  cciConvBlock* conv_block;
  // The channel's connection name, NUL terminated: symbolic destination on the side-information
  // path and the partner name of the allocation reports on both paths.
  char connection[CCI_PARTNER_NAME_LENGTH + 1];

  unsigned char* Id() { return conv_block->ConversationId; }

  uint32_t Run();
  template <typename Verb>
  uint32_t SetPartner(const char* field, size_t width, const Verb& verb);
  uint32_t SetSecurityType(CM_INT32 type);
  uint32_t SetSecurity();
};

template <typename Verb>
uint32_t Allocation::SetPartner(const char* field, size_t width, const Verb& verb) {
  CM_INT32 length = LengthToFirstBlank(field, width);
  if (length == 0) return 0;
  const VerbResult result = CallVerb(call_env, verb, Id(), Text(field), &length);
  if (result.rc == CM_OK) return 0;
  return ReportUnclassified(conv_block, verb, result, /*verb_first=*/true);
}

uint32_t Allocation::SetSecurityType(CM_INT32 type) {
  const VerbResult result = CallVerb(call_env, kCmScstProc, Id(), &type);
  if (result.rc == CM_OK) return 0;
  return ReportUnclassified(conv_block, kCmScstProc, result, /*verb_first=*/false);
}

uint32_t Allocation::SetSecurity() {
  if (const uint32_t reason = SetSecurityType(XC_SECURITY_PROGRAM)) return reason;

  CM_INT32 length = LengthToFirstBlank(chan_def->UserId, kUserIdWidth);
  char user_id[kUserIdWidth + 1];
  std::memcpy(user_id, chan_def->UserId, static_cast<size_t>(length));
  user_id[length] = '\0';
  ParameterTrace(kFunction, "SNA userid is %s", user_id);

  VerbResult result = CallVerb(call_env, kCmScsuProc, Id(), Text(chan_def->UserId), &length);
  if (result.rc != CM_OK) {
    return ReportUnclassified(conv_block, kCmScsuProc, result, /*verb_first=*/false);
  }

  if (chan_def->Password[0] == '\0') return 0;
  length = LengthToFirstBlank(chan_def->Password, kPasswordWidth);
  if (length == 0) return 0;
  ParameterTrace(kFunction, kPasswordTraceFormat, kPasswordTraceText);
  result = CallVerb(call_env, kCmScspProc, Id(), Text(chan_def->Password), &length);
  if (result.rc != CM_OK) {
    return ReportUnclassified(conv_block, kCmScspProc, result, /*verb_first=*/false);
  }
  return 0;
}

uint32_t Allocation::Run() {
  call_env->Flags |= CCI_ENV_LU62_CALLED;
  // Checked before the start-up, so that a later, bound allocation still performs it.
  if (const uint32_t reason = RequireProviders(conv_block)) return reason;
  StartUpOnce();

  std::strncpy(connection, chan_def->ConnectionName, CCI_PARTNER_NAME_LENGTH);
  connection[CCI_PARTNER_NAME_LENGTH] = '\0';
  conv_block->InSendState = 1;
  conv_block->FlushPending = 0;

  // Without a TP name the connection name is a symbolic destination whose side information
  // supplies partner, mode and TP; otherwise the partner is named explicitly below.
  const bool side_information = Absent(chan_def->TpName[0]);
  char blank_destination[] = "        ";
  char* destination = side_information ? connection : blank_destination;

  VerbResult result = CallVerb(call_env, kCmInitProc, Id(), Text(destination));
  if (result.rc == CM_PRODUCT_SPECIFIC_ERROR) {
    return ReportSystemError(conv_block, CCI_RC_INIT_SYSTEM_ERROR, result.error_number,
                             destination);
  }
  if (result.rc != CM_OK) {
    cciReportError(conv_block, CCI_RC_ALLOC_BAD_PARAMETER, result.rc, result.rc, destination,
                   kCpicText, kCmInitProc.text);
    return CCI_RC_ALLOC_BAD_PARAMETER;
  }

  const bool has_user_id = !Absent(chan_def->UserId[0]);
  if (!side_information) {
    if (const uint32_t reason = SetPartner(chan_def->ModeName, kModeNameWidth, kCmSmnProc)) {
      return reason;
    }
    if (const uint32_t reason =
            SetPartner(chan_def->ConnectionName, CCI_PARTNER_NAME_LENGTH, kCmSplnProc)) {
      return reason;
    }
    if (const uint32_t reason = SetPartner(chan_def->TpName, CCI_TP_NAME_LENGTH, kCmStpnProc)) {
      return reason;
    }
    if (!has_user_id) {
      if (const uint32_t reason = SetSecurityType(XC_SECURITY_NONE)) return reason;
    }
  }
  if (has_user_id) {
    if (const uint32_t reason = SetSecurity()) return reason;
  }

  result = CallVerb(call_env, kCmAllcProc, Id());
  if (result.rc != CM_OK) {
    return ReportClassified(conv_block, kCmAllcProc, result, /*sending=*/1, kAllocateRules,
                            connection);
  }
  conv_block->MaxReceiveLength = kMaxSegmentLength;

  PartnerNameBuffer partner;
  CM_INT32 partner_length = 0;
  result = CallVerb(call_env, kCmEplnProc, Id(), partner.text, &partner_length);
  if (result.rc != CM_OK) {
    const uint32_t reason =
        ReportUnclassified(conv_block, kCmEplnProc, result, /*verb_first=*/false);
    // The conversation is allocated but unusable without its partner name; the host decides
    // what becomes of it.
    NotifyFailure(call_env, conv_block);
    return reason;
  }
  ParameterTrace(kFunction, "PLU Name = %20.20s", reinterpret_cast<const char*>(partner.text));
  StorePartnerName(conv_block, partner, partner_length);
  return 0;
}

}  // namespace
}  // namespace zep

extern "C" CCI_API uint32_t cciLu62AllocConv(cciCallEnv* call_env, const cciChannelDef* chan_def,
                                             cciConvBlock* conv_block, uint32_t* fail_flag) {
  return zep::Framed(call_env, zep::fid::kAllocConv, [&] {
    zep::Allocation allocation{call_env, chan_def, conv_block, {}};
    const uint32_t reason = allocation.Run();
    if (reason != 0) *fail_flag = 1;
    return reason;
  });
}
