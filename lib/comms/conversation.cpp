#include "conversation.h"

#include <algorithm>
#include <cstring>

#include "record_layout.h"

namespace zep {

PartnerNameBuffer::PartnerNameBuffer() {
  std::memset(text, ' ', CCI_PARTNER_NAME_LENGTH);
  text[CCI_PARTNER_NAME_LENGTH] = '\0';
}

void StorePartnerName(cciConvBlock* conv_block, const PartnerNameBuffer& buffer, int32_t length) {
  std::memset(conv_block->PartnerLuName, ' ', CCI_PARTNER_NAME_LENGTH);
  conv_block->PartnerLuName[CCI_PARTNER_NAME_LENGTH] = '\0';
  const int32_t count = std::clamp<int32_t>(length, 0, CCI_PARTNER_NAME_LENGTH);
  std::memcpy(conv_block->PartnerLuName, buffer.text, static_cast<size_t>(count));
}

void NotifyFailure(cciCallEnv* call_env, cciConvBlock* conv_block) {
  conv_block->StateMark = kFailedMark;
  // The module reads nothing back from the scratch word; it starts at zero so that the host's
  // routine never sees stale stack contents.
  int32_t scratch = 0;
  if (conv_block->FailureNotify != nullptr) {
    conv_block->FailureNotify(call_env, conv_block, &scratch, kFailureNotifyCode);
  }
}

}  // namespace zep
