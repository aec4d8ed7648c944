/*
 * Builds channel definitions by filling them with blanks first and then overwriting the fields
 * that need other bytes.
 */
#include "support/channel.h"

namespace zeptest {

void SetSlot(char (&slot)[CCI_PROVIDER_LIBRARY_LENGTH], const char* name) {
  std::memset(slot, 0, CCI_PROVIDER_LIBRARY_LENGTH);
  if (name == nullptr) {
    slot[0] = static_cast<char>(CCI_PROVIDER_SLOT_UNSET);
  } else {
    // The copy stops one short, so the zeroed last byte still ends a name that is too long.
    std::strncpy(slot, name, CCI_PROVIDER_LIBRARY_LENGTH - 1);
  }
}

cciChannelDef ChannelDefinition(const char* library) {
  cciChannelDef def;
  std::memset(&def, ' ', sizeof def);
  SetSlot(def.ProviderLibrary[0], library);
  SetSlot(def.ProviderLibrary[1], nullptr);
  std::memset(def.GivenConversationId, 0xFF, sizeof def.GivenConversationId);
  return def;
}

}  // namespace zeptest
