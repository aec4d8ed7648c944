// The 18 calls of the TCP/IP provider: argument checks and the state each call needs; the
// work is the engine's (tcp_engine.h).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "cpictcp.h"
#include "tcp_config.h"
#include "tcp_diag.h"
#include "tcp_engine.h"

using namespace cpictcp;

#include "../provider_forms.h"

namespace {

// No text argument of these calls is anywhere near this long; a larger length is a bad call.
constexpr CM_INT32 kMaxTextArgument = 1024;
constexpr char kDescription[] = "cpictcp TCP/IP CPI-C provider over TCP";

// Text of a fixed-width argument without its trailing blanks, up to its first NUL.
std::string Trimmed(const unsigned char* text, std::size_t length) {
  std::size_t end = 0;
  while (end < length && text[end] != '\0') ++end;
  while (end > 0 && text[end - 1] == ' ') --end;
  return std::string(reinterpret_cast<const char*>(text), end);
}

unsigned long long IdForTrace(const unsigned char* id) {
  return static_cast<unsigned long long>(DecodeConversationId(id));
}

// Stores the return code, with errno last so that nothing after it can overwrite the detail.
void Finish(const char* verb, const unsigned char* id, CM_INT32* rc, int32_t code,
            int sys_error = 0) {
  if (TraceOn()) {
    if (id != nullptr) {
      internal::TraceLine("%s %016llx: rc %d", verb, IdForTrace(id), code);
    } else {
      internal::TraceLine("%s: rc %d", verb, code);
    }
  }
  *rc = code;
  if (code == CM_PRODUCT_SPECIFIC_ERROR) errno = sys_error;
}

// What every verb on a conversation does first: the identifier given and found. False, with
// the verb finished, when it is not.
bool Lookup(const char* verb, unsigned char* id, CM_INT32* rc, Conversation** conv) {
  const int32_t found = id != nullptr ? FindConversation(id, conv) : CM_PROGRAM_PARAMETER_CHECK;
  if (found == CM_OK) return true;
  Finish(verb, id, rc, found);
  return false;
}

// The text setters: Initialize state, a length within bounds once trailing blanks are dropped.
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
  if (!Lookup(verb, id, rc, &conv)) return;
  if (conv->state != ConvState::kInitialize) {
    Finish(verb, id, rc, CM_PROGRAM_STATE_CHECK);
    return;
  }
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

// No exception crosses the C interface: one that escapes a call's work (memory ran out) ends
// the call with CM_PRODUCT_SPECIFIC_ERROR and errno ENOMEM.
void Escaped(CM_INT32* rc) noexcept {
  if (rc != nullptr) *rc = CM_PRODUCT_SPECIFIC_ERROR;
  errno = ENOMEM;
}

}  // namespace

extern "C" {

int CM_ENTRY WinCPICStartup(uint16_t version_requested, WCPICDATA* data) {
  (void)version_requested;
  if (data != nullptr) {
    data->wVersion = 0x0001;
    std::memset(data->szDescription, 0, sizeof data->szDescription);
    std::memcpy(data->szDescription, kDescription, sizeof kDescription);
  }
  return 0;
}

void CM_ENTRY cminit(unsigned char* conversation_id, unsigned char* sym_dest_name,
                     CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (conversation_id == nullptr || sym_dest_name == nullptr) {
    Finish("cminit", nullptr, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  StartTrace();
  int error = 0;
  std::string why;
  const std::shared_ptr<const Config> config = CurrentConfig(&error, &why);
  if (config == nullptr) {
    Complain("%s", why.c_str());
    Finish("cminit", nullptr, rc, CM_PRODUCT_SPECIFIC_ERROR, error);
    return;
  }
  // Eight blanks: the partner is set explicitly with the calls that follow.
  const std::string name = Trimmed(sym_dest_name, kMaxSymDest);
  const SideInfo* side = nullptr;
  if (!name.empty()) {
    side = config->FindSide(name);
    if (side == nullptr) {
      LogAbout(name, "cminit: symbolic destination %s refused: %s has no sidest statement for it",
               name.c_str(), config->path.c_str());
      Finish("cminit", nullptr, rc, CM_PROGRAM_PARAMETER_CHECK);
      return;
    }
  }
  ConversationPtr conv = NewConversation();
  if (conv == nullptr) {
    Finish("cminit", nullptr, rc, CM_PRODUCT_SPECIFIC_ERROR, ENOMEM);
    return;
  }
  if (side != nullptr) {
    conv->partner_lu = side->partner_lu;
    conv->mode = side->mode;
    conv->tp_name = side->tp_name;
  }
  EncodeConversationId(conv->id, conversation_id);
  Finish("cminit", conversation_id, rc, CM_OK);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmallc(unsigned char* conversation_id, CM_INT32* rc) try {
  if (rc == nullptr) return;
  Conversation* conv = nullptr;
  if (!Lookup("cmallc", conversation_id, rc, &conv)) return;
  int sys_error = 0;
  const int32_t code = Allocate(*conv, &sys_error);
  Finish("cmallc", conversation_id, rc, code, sys_error);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmepln(unsigned char* conversation_id, unsigned char* partner_name,
                     CM_INT32* partner_name_length, CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (partner_name == nullptr || partner_name_length == nullptr) {
    Finish("cmepln", conversation_id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  Conversation* conv = nullptr;
  if (!Lookup("cmepln", conversation_id, rc, &conv)) return;
  const std::size_t length = std::min(conv->partner_lu.size(), kMaxLuName);
  // CPI-C gives names with their length, unterminated: no NUL belongs after the name.
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  std::memcpy(partner_name, conv->partner_lu.data(), length);
  *partner_name_length = static_cast<CM_INT32>(length);
  Finish("cmepln", conversation_id, rc, CM_OK);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmsltp(unsigned char* tp_name, CM_INT32* tp_name_length, CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (tp_name == nullptr || tp_name_length == nullptr || *tp_name_length < 1 ||
      *tp_name_length > kMaxTextArgument) {
    Finish("cmsltp", nullptr, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  // A TP name from a fixed-width field arrives with its padding; the blanks are not part of it.
  const std::string name = Trimmed(tp_name, static_cast<std::size_t>(*tp_name_length));
  if (!FitsField(NameField::kTpName, name)) {
    Finish("cmsltp", nullptr, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  StartTrace();
  int sys_error = 0;
  const int32_t code = SpecifyLocalTp(name, &sys_error);
  Finish("cmsltp", nullptr, rc, code, sys_error);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmaccp(unsigned char* conversation_id, CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (conversation_id == nullptr) {
    Finish("cmaccp", nullptr, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  StartTrace();
  ConversationPtr conv;
  int sys_error = 0;
  const int32_t code = AcceptConversation(&conv, &sys_error);
  if (code != CM_OK) {
    Finish("cmaccp", nullptr, rc, code, sys_error);
    return;
  }
  EncodeConversationId(conv->id, conversation_id);
  Finish("cmaccp", conversation_id, rc, CM_OK);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmwait(unsigned char* conversation_id, CM_INT32* conversation_rc, CM_INT32* rc) try {
  (void)conversation_id;
  (void)conversation_rc;
  if (rc == nullptr) return;
  // cmaccp completes before it returns, so no operation is ever outstanding.
  Finish("cmwait", nullptr, rc, CM_PROGRAM_STATE_CHECK);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmsdt(unsigned char* conversation_id, CM_INT32* deallocate_type, CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (deallocate_type == nullptr) {
    Finish("cmsdt", conversation_id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  Conversation* conv = nullptr;
  if (!Lookup("cmsdt", conversation_id, rc, &conv)) return;
  // CM_DEALLOCATE_SYNC_LEVEL (0) means flush at sync level none; confirm is not offered.
  constexpr CM_INT32 kDeallocateSyncLevel = 0;
  if (*deallocate_type == kDeallocateSyncLevel || *deallocate_type == CM_DEALLOCATE_FLUSH) {
    conv->deallocate_type = CM_DEALLOCATE_FLUSH;
  } else if (*deallocate_type == CM_DEALLOCATE_ABEND) {
    conv->deallocate_type = CM_DEALLOCATE_ABEND;
  } else {
    Finish("cmsdt", conversation_id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  Finish("cmsdt", conversation_id, rc, CM_OK);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmdeal(unsigned char* conversation_id, CM_INT32* rc) try {
  if (rc == nullptr) return;
  Conversation* conv = nullptr;
  if (!Lookup("cmdeal", conversation_id, rc, &conv)) return;
  Finish("cmdeal", conversation_id, rc, Deallocate(*conv));
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmrcv(unsigned char* conversation_id, unsigned char* buffer,
                    CM_INT32* requested_length, CM_INT32* data_received, CM_INT32* received_length,
                    CM_INT32* status_received, CM_INT32* request_to_send_received,
                    CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (conversation_id == nullptr || requested_length == nullptr || data_received == nullptr ||
      received_length == nullptr || status_received == nullptr ||
      request_to_send_received == nullptr) {
    Finish("cmrcv", conversation_id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  // The outputs say "nothing" whatever the outcome, so that no caller reads a stale length.
  *data_received = CM_NO_DATA_RECEIVED;
  *received_length = 0;
  *status_received = CM_NO_STATUS_RECEIVED;
  *request_to_send_received = 0;
  Conversation* conv = nullptr;
  if (!Lookup("cmrcv", conversation_id, rc, &conv)) return;
  const int32_t code = ReceiveRecord(*conv, buffer, *requested_length, data_received,
                                     received_length, status_received);
  TCP_TRACE("cmrcv %016llx: %d bytes, data %d, status %d", IdForTrace(conversation_id),
            *received_length, *data_received, *status_received);
  Finish("cmrcv", conversation_id, rc, code);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmsend(unsigned char* conversation_id, unsigned char* data, CM_INT32* send_length,
                     CM_INT32* request_to_send_received, CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (conversation_id == nullptr || send_length == nullptr || request_to_send_received == nullptr) {
    Finish("cmsend", conversation_id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  *request_to_send_received = 0;
  Conversation* conv = nullptr;
  if (!Lookup("cmsend", conversation_id, rc, &conv)) return;
  Finish("cmsend", conversation_id, rc, SendRecord(*conv, data, *send_length));
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmflus(unsigned char* conversation_id, CM_INT32* rc) try {
  if (rc == nullptr) return;
  Conversation* conv = nullptr;
  if (!Lookup("cmflus", conversation_id, rc, &conv)) return;
  Finish("cmflus", conversation_id, rc, Flush(*conv));
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmstpn(unsigned char* conversation_id, unsigned char* tp_name,
                     CM_INT32* tp_name_length, CM_INT32* rc) try {
  SetText("cmstpn", TextField::kTpName, conversation_id, tp_name, tp_name_length, rc);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmspln(unsigned char* conversation_id, unsigned char* partner_lu_name,
                     CM_INT32* partner_lu_name_length, CM_INT32* rc) try {
  SetText("cmspln", TextField::kPartnerLu, conversation_id, partner_lu_name, partner_lu_name_length,
          rc);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmsmn(unsigned char* conversation_id, unsigned char* mode_name,
                    CM_INT32* mode_name_length, CM_INT32* rc) try {
  SetText("cmsmn", TextField::kMode, conversation_id, mode_name, mode_name_length, rc);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY xcscsp(unsigned char* conversation_id, unsigned char* password,
                     CM_INT32* password_length, CM_INT32* rc) try {
  SetText("xcscsp", TextField::kPassword, conversation_id, password, password_length, rc);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY xcscst(unsigned char* conversation_id, CM_INT32* security_type, CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (security_type == nullptr ||
      (*security_type != XC_SECURITY_NONE && *security_type != XC_SECURITY_PROGRAM)) {
    Finish("xcscst", conversation_id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  Conversation* conv = nullptr;
  if (!Lookup("xcscst", conversation_id, rc, &conv)) return;
  if (conv->state != ConvState::kInitialize) {
    Finish("xcscst", conversation_id, rc, CM_PROGRAM_STATE_CHECK);
    return;
  }
  conv->security_type = static_cast<uint8_t>(*security_type);
  Finish("xcscst", conversation_id, rc, CM_OK);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY xcscsu(unsigned char* conversation_id, unsigned char* user_id,
                     CM_INT32* user_id_length, CM_INT32* rc) try {
  SetText("xcscsu", TextField::kUserId, conversation_id, user_id, user_id_length, rc);
} catch (...) {
  Escaped(rc);
}

}  // extern "C"
