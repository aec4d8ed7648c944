// The set and extract calls of the TCP/IP provider: the characteristics of a conversation that
// a program sets, and what it can read back of them and of what the partner decided.
#include <algorithm>
#include <cstring>
#include <string>

#include "cpictcp.h"
#include "tcp_config.h"
#include "tcp_engine.h"
#include "tcp_verb_common.h"

using namespace cpictcp;

namespace {

// The text setters: a length within bounds once trailing blanks are dropped.
enum class TextField { kTpName, kPartnerLu, kMode, kUserId, kPassword };

void SetText(const char* verb, TextField field, unsigned char* id, unsigned char* text,
             CM_INT32* length, CM_INT32* rc) {
  if (rc == nullptr) return;
  if (length == nullptr || *length < 0 || *length > kMaxTextArgument ||
      (*length > 0 && text == nullptr)) {
    Finish(verb, id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  Conversation* conv = nullptr;
  if (!Lookup(verb, id, rc, Call::kSetForAllocation, &conv)) return;
  const std::size_t size = static_cast<std::size_t>(*length);
  if (field == TextField::kPassword) {
    // A password is taken as given: blanks may belong to it, and it is never echoed anywhere.
    const bool kept = conv->password.Assign(text, size);
    Finish(verb, id, rc, kept ? CM_OK : CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  std::string value = size > 0 ? Trimmed(text, size) : std::string();
  NameField name = NameField::kTpName;
  std::string* target = nullptr;
  switch (field) {
    case TextField::kTpName:
      name = NameField::kTpName;
      target = &conv->tp_name;
      break;
    case TextField::kPartnerLu:
      name = NameField::kLu;
      target = &conv->partner_lu;
      break;
    case TextField::kMode:
      name = NameField::kMode;
      target = &conv->mode;
      break;
    case TextField::kUserId:
      name = NameField::kUserId;
      target = &conv->user_id;
      break;
    case TextField::kPassword:
      break;
  }
  if (target == nullptr || !FitsField(name, value)) {
    Finish(verb, id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  *target = std::move(value);
  Finish(verb, id, rc, CM_OK);
}

// The integer characteristics. Each row names the values the provider takes; a value outside
// them is a parameter check, as is one that needs sync level confirm on a conversation at none.
enum class Characteristic {
  kConversationType,
  kSyncLevel,
  kSendType,
  kPrepareToReceiveType,
  kDeallocateType,
  kReceiveType,
  kReturnControl,
  kErrorDirection,
  kFill,
  kSecurityType,
};

struct CharacteristicRule {
  Call call;
  int32_t Conversation::*field;
  int32_t low, high;      // the values taken
  int32_t needs_confirm;  // the value that takes sync level confirm, or -1
};

CharacteristicRule RuleFor(Characteristic which) {
  switch (which) {
    case Characteristic::kConversationType:
      return {Call::kSetForAllocation, &Conversation::conversation_type, CM_BASIC_CONVERSATION,
              CM_MAPPED_CONVERSATION, -1};
    case Characteristic::kSyncLevel:
      return {Call::kSetForAllocation, &Conversation::sync_level, CM_NONE, CM_CONFIRM, -1};
    case Characteristic::kSendType:
      return {Call::kSetAnyTime, &Conversation::send_type, CM_BUFFER_DATA, CM_SEND_AND_DEALLOCATE,
              CM_SEND_AND_CONFIRM};
    case Characteristic::kPrepareToReceiveType:
      return {Call::kSetAnyTime, &Conversation::prepare_to_receive_type,
              CM_PREP_TO_RECEIVE_SYNC_LEVEL, CM_PREP_TO_RECEIVE_CONFIRM,
              CM_PREP_TO_RECEIVE_CONFIRM};
    case Characteristic::kDeallocateType:
      return {Call::kSetAnyTime, &Conversation::deallocate_type, CM_DEALLOCATE_SYNC_LEVEL,
              CM_DEALLOCATE_ABEND, CM_DEALLOCATE_CONFIRM};
    case Characteristic::kReceiveType:
      // Every call completes before it returns: receive and wait only.
      return {Call::kSetAnyTime, &Conversation::receive_type, CM_RECEIVE_AND_WAIT,
              CM_RECEIVE_AND_WAIT, -1};
    case Characteristic::kReturnControl:
      return {Call::kSetForAllocation, &Conversation::return_control, CM_WHEN_SESSION_ALLOCATED,
              CM_IMMEDIATE, -1};
    case Characteristic::kErrorDirection:
      return {Call::kSetAnyTime, &Conversation::error_direction, CM_RECEIVE_ERROR, CM_SEND_ERROR,
              -1};
    case Characteristic::kFill:
      // Fill matters to basic conversations only (a mapped receive gets one record a call);
      // both values are taken.
      return {Call::kSetAnyTime, &Conversation::fill, CM_FILL_LL, CM_FILL_BUFFER, -1};
    case Characteristic::kSecurityType:
      // Kept in security_type, which the attach carries.
      return {Call::kSetForAllocation, nullptr, CM_SECURITY_NONE, CM_SECURITY_PROGRAM, -1};
  }
  return {Call::kSetAnyTime, nullptr, 0, -1, -1};
}

void SetValue(const char* verb, Characteristic which, unsigned char* id, CM_INT32* value,
              CM_INT32* rc) {
  if (rc == nullptr) return;
  if (value == nullptr) {
    Finish(verb, id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  const CharacteristicRule rule = RuleFor(which);
  Conversation* conv = nullptr;
  if (!Lookup(verb, id, rc, rule.call, &conv)) return;
  // Security "same" (1) lies between the two types taken and is not one of them.
  const bool in_range = *value >= rule.low && *value <= rule.high &&
                        (which != Characteristic::kSecurityType || *value != 1);
  if (!in_range || (*value == rule.needs_confirm && conv->sync_level != CM_CONFIRM)) {
    Finish(verb, id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  if (rule.field != nullptr) {
    conv->*rule.field = *value;
  } else {
    conv->security_type = static_cast<uint8_t>(*value);
  }
  Finish(verb, id, rc, CM_OK);
}

void ExtractValue(const char* verb, unsigned char* id, CM_INT32* out, CM_INT32* rc,
                  int32_t (*read)(const Conversation&)) {
  if (rc == nullptr) return;
  if (out == nullptr) {
    Finish(verb, id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  Conversation* conv = nullptr;
  if (!Lookup(verb, id, rc, Call::kExtract, &conv)) return;
  *out = read(*conv);
  Finish(verb, id, rc, CM_OK);
}

void ExtractText(const char* verb, unsigned char* id, unsigned char* text, CM_INT32* length,
                 CM_INT32* rc, const std::string Conversation::*field, std::size_t maximum) {
  if (rc == nullptr) return;
  if (text == nullptr || length == nullptr) {
    Finish(verb, id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  Conversation* conv = nullptr;
  if (!Lookup(verb, id, rc, Call::kExtract, &conv)) return;
  const std::string& value = conv->*field;
  const std::size_t size = std::min(value.size(), maximum);
  // CPI-C gives names with their length, unterminated: no NUL belongs after the name.
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  std::memcpy(text, value.data(), size);
  *length = static_cast<CM_INT32>(size);
  Finish(verb, id, rc, CM_OK);
}

}  // namespace

extern "C" {

#define CPICTCP_SET_CALL(name, which)                                                     \
  void CM_ENTRY name(unsigned char* conversation_id, CM_INT32* value, CM_INT32* rc) try { \
    SetValue(#name, Characteristic::which, conversation_id, value, rc);                   \
  } catch (...) {                                                                         \
    Escaped(rc);                                                                          \
  }
CPICTCP_SET_CALL(cmsct, kConversationType)
CPICTCP_SET_CALL(cmssl, kSyncLevel)
CPICTCP_SET_CALL(cmsst, kSendType)
CPICTCP_SET_CALL(cmsptr, kPrepareToReceiveType)
CPICTCP_SET_CALL(cmsdt, kDeallocateType)
CPICTCP_SET_CALL(cmsrt, kReceiveType)
CPICTCP_SET_CALL(cmsrc, kReturnControl)
CPICTCP_SET_CALL(cmsed, kErrorDirection)
CPICTCP_SET_CALL(cmsf, kFill)
CPICTCP_SET_CALL(cmscst, kSecurityType)
CPICTCP_SET_CALL(xcscst, kSecurityType)
#undef CPICTCP_SET_CALL

#define CPICTCP_TEXT_CALL(name, field)                                                      \
  void CM_ENTRY name(unsigned char* conversation_id, unsigned char* text, CM_INT32* length, \
                     CM_INT32* rc) try {                                                    \
    SetText(#name, TextField::field, conversation_id, text, length, rc);                    \
  } catch (...) {                                                                           \
    Escaped(rc);                                                                            \
  }
CPICTCP_TEXT_CALL(cmstpn, kTpName)
CPICTCP_TEXT_CALL(cmspln, kPartnerLu)
CPICTCP_TEXT_CALL(cmsmn, kMode)
CPICTCP_TEXT_CALL(cmscsu, kUserId)
CPICTCP_TEXT_CALL(cmscsp, kPassword)
CPICTCP_TEXT_CALL(xcscsu, kUserId)
CPICTCP_TEXT_CALL(xcscsp, kPassword)
#undef CPICTCP_TEXT_CALL

void CM_ENTRY cmecs(unsigned char* conversation_id, CM_INT32* conversation_state,
                    CM_INT32* rc) try {
  ExtractValue("cmecs", conversation_id, conversation_state, rc,
               [](const Conversation& conv) { return StateValue(conv.state); });
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmect(unsigned char* conversation_id, CM_INT32* conversation_type, CM_INT32* rc) try {
  ExtractValue("cmect", conversation_id, conversation_type, rc,
               [](const Conversation& conv) { return conv.conversation_type; });
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmesl(unsigned char* conversation_id, CM_INT32* sync_level, CM_INT32* rc) try {
  ExtractValue("cmesl", conversation_id, sync_level, rc,
               [](const Conversation& conv) { return conv.sync_level; });
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmemn(unsigned char* conversation_id, unsigned char* mode_name,
                    CM_INT32* mode_name_length, CM_INT32* rc) try {
  ExtractText("cmemn", conversation_id, mode_name, mode_name_length, rc, &Conversation::mode,
              kMaxModeName);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmepln(unsigned char* conversation_id, unsigned char* partner_name,
                     CM_INT32* partner_name_length, CM_INT32* rc) try {
  ExtractText("cmepln", conversation_id, partner_name, partner_name_length, rc,
              &Conversation::partner_lu, kMaxLuName);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmetpn(unsigned char* conversation_id, unsigned char* tp_name,
                     CM_INT32* tp_name_length, CM_INT32* rc) try {
  ExtractText("cmetpn", conversation_id, tp_name, tp_name_length, rc, &Conversation::tp_name,
              kMaxTpName);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmesui(unsigned char* conversation_id, unsigned char* user_id,
                     CM_INT32* user_id_length, CM_INT32* rc) try {
  ExtractText("cmesui", conversation_id, user_id, user_id_length, rc, &Conversation::user_id,
              kMaxUserId);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmembs(CM_INT32* maximum_buffer_size, CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (maximum_buffer_size == nullptr) {
    Finish("cmembs", nullptr, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  *maximum_buffer_size = static_cast<CM_INT32>(kMaxRecordLength);
  Finish("cmembs", nullptr, rc, CM_OK);
} catch (...) {
  Escaped(rc);
}

}  // extern "C"
