// conversation.h: pieces shared by allocation and acceptance.
#ifndef ZEP_CONVERSATION_H
#define ZEP_CONVERSATION_H

#include <cstdint>

#include "zepcc62a.h"

namespace zep {

// Code handed to the host's FailureNotify routine.
inline constexpr int32_t kFailureNotifyCode = 6;
inline constexpr uint32_t kMaxSegmentLength = CCI_MAX_RECEIVE_LENGTH;
inline constexpr char kFailedMark = '?';

// A partner-name buffer as cmepln gets it: 264 blanks and a NUL.
struct PartnerNameBuffer {
  unsigned char text[CCI_PARTNER_NAME_LENGTH + 1];
  PartnerNameBuffer();
};

// Fills PartnerLuName with blanks and its NUL, then copies the name cmepln extracted. A length
// outside 0..264 copies nothing below 0 and never more than the field holds.
void StorePartnerName(cciConvBlock* conv_block, const PartnerNameBuffer& buffer, int32_t length);

// Marks the block failed and tells the host, as the failures that leave the host in charge do.
void NotifyFailure(cciCallEnv* call_env, cciConvBlock* conv_block);

}  // namespace zep

#endif  // ZEP_CONVERSATION_H
