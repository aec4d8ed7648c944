#include "conversation.h"

#include <algorithm>
#include <cstring>

#include "record_layout.h"

namespace zep {

PartnerNameBuffer::PartnerNameBuffer() {
  std::memset(text, ' ', CCI_PARTNER_NAME_LENGTH);
  text[CCI_PARTNER_NAME_LENGTH] = '\0';
}

void StorePartnerName(cciConvBlock* convBlock, const PartnerNameBuffer& buffer, int32_t length) {
  std::memset(convBlock->PartnerLuName, ' ', CCI_PARTNER_NAME_LENGTH);
  convBlock->PartnerLuName[CCI_PARTNER_NAME_LENGTH] = '\0';
  const int32_t count = std::clamp<int32_t>(length, 0, CCI_PARTNER_NAME_LENGTH);
  std::memcpy(convBlock->PartnerLuName, buffer.text, static_cast<size_t>(count));
}

void NotifyFailure(cciCallEnv* callEnv, cciConvBlock* convBlock) {
  convBlock->StateMark = kFailedMark;
  // The module reads nothing back from the scratch word; it starts at zero so that the host's
  // routine never sees stale stack contents.
  int32_t scratch = 0;
  if (convBlock->FailureNotify != nullptr) {
    convBlock->FailureNotify(callEnv, convBlock, &scratch, kFailureNotifyCode);
  }
}

}  // namespace zep
