// The 18 calls of the loopback provider: argument checks and the state each call needs; the
// work is in lb_engine.cpp.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "cpiclb.h"
#include "lb_config.h"
#include "lb_diag.h"
#include "lb_engine.h"

using namespace cpiclb;

#include "../provider_forms.h"

namespace {

// cminit gets no length for the symbolic destination name, so it reads exactly this many bytes
// from the caller.
constexpr std::size_t kSymDestLength = 8;
// No text argument of these calls is anywhere near this long; a larger length is a bad call.
constexpr CM_INT32 kMaxTextArgument = 1024;
constexpr char kDescription[] = "cpiclb loopback CPI-C provider over TCP";

// Text of a fixed-width argument without its trailing blanks, up to its first NUL.
std::string Trimmed(const unsigned char* text, std::size_t length) {
  // The NUL is looked for first and the blanks are stripped from what precedes it: "PAYROLL " of
  // length 8 gives 7 characters, and eight blanks give an empty string.
  std::size_t end = 0;
  while (end < length && text[end] != '\0') ++end;
  while (end > 0 && text[end - 1] == ' ') --end;
  return std::string(reinterpret_cast<const char*>(text), end);
}

// Accepts '!' to '~'. Bytes from 0x80 up fail either way: as a signed char they are negative and
// below the blank, as an unsigned one they are above 0x7F. An empty string passes, so callers test
// for it themselves.
bool Printable(const std::string& text) {
  for (char c : text) {
    if (c <= ' ' || c >= 0x7F) return false;
  }
  return true;
}

// The first byte ends up highest, so the hex number in the trace reads in the order of the bytes:
// 01 02 becomes 0x0102.
unsigned long long IdForTrace(const unsigned char* id) {
  unsigned long long value = 0;
  for (std::size_t i = 0; i < kConversationIdLength; ++i) value = value << 8 | id[i];
  return value;
}

// Stores the return code, with errno last so that nothing after it can overwrite the detail.
void Finish(const char* verb, const unsigned char* id, CM_INT32* rc, int32_t code,
            int sysError = 0) {
  if (TraceOn()) {
    // A null id means there is no conversation to name yet; cminit and cmaccp pass theirs only
    // after it has been filled in.
    if (id != nullptr) {
      internal::TraceLine("%s %016llx: rc %d", verb, IdForTrace(id), code);
    } else {
      internal::TraceLine("%s: rc %d", verb, code);
    }
  }
  *rc = code;
  // sysError is dropped for every other code, so a caller may read errno only after
  // CM_PRODUCT_SPECIFIC_ERROR.
  if (code == CM_PRODUCT_SPECIFIC_ERROR) errno = sysError;
}

// What every verb on a conversation does first: the identifier given and found. False, with
// the verb finished, when it is not.
bool Lookup(const char* verb, unsigned char* id, CM_INT32* rc, Conversation** conv) {
  // A null id is answered here without a search. The caller may use *conv only when this function
  // returns true.
  const int32_t found = id != nullptr ? FindConversation(id, conv) : CM_PROGRAM_PARAMETER_CHECK;
  if (found == CM_OK) return true;
  Finish(verb, id, rc, found);
  return false;
}

// The text setters: Initialize state, a length within bounds once trailing blanks are dropped.
enum class TextField { kTpName, kPartnerLu, kMode, kUserId, kPassword };

// The checks run in a fixed order: arguments, identifier, state, then the value itself. A bad
// value in the wrong state therefore reports the state check. The field is assigned after the last
// check, so a refused value leaves the earlier one in place.
void SetText(const char* verb, TextField field, unsigned char* id, unsigned char* text,
             CM_INT32* length, CM_INT32* rc) {
  if (rc == nullptr) return;
  // The negative length must be refused before the cast to size_t below, where it would turn into
  // a huge number. A null text is accepted only with length 0.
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
  // This branch must come before Trimmed and Printable, which would alter or refuse a password
  // with blanks in it. Assign alone decides whether the bytes are kept.
  if (field == TextField::kPassword) {
    // A password is taken as given: blanks may belong to it, and it is never echoed anywhere.
    const bool kept = conv->password.Assign(text, size);
    Finish(verb, id, rc, kept ? CM_OK : CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  // With length 0 the text may be null, so it is not handed to Trimmed.
  std::string value = size > 0 ? Trimmed(text, size) : std::string();
  // Minimum 1 with maximum 0 refuses every value, so a field that sets no limits in the switch
  // cannot get as far as the null target.
  std::size_t minimum = 1, maximum = 0;
  std::string* target = nullptr;
  switch (field) {
    case TextField::kTpName:
      maximum = kMaxTpName;
      target = &conv->tpName;
      break;
    case TextField::kPartnerLu:
      maximum = kMaxLuName;
      target = &conv->partnerLu;
      break;
    // Mode is the one field that may be empty: eight blanks trim to nothing and clear the mode,
    // while the same input as a TP name is a parameter check.
    case TextField::kMode:
      minimum = 0;
      maximum = kMaxModeName;
      target = &conv->mode;
      break;
    case TextField::kUserId:
      maximum = kMaxUserId;
      target = &conv->userId;
      break;
    // Handled above; the case is here so that the switch names every enumerator.
    case TextField::kPassword:
      break;
  }
  // The limits apply to the trimmed text, so a padded field longer than the maximum is fine as
  // long as its content fits.
  if (value.size() < minimum || value.size() > maximum || !Printable(value)) {
    Finish(verb, id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  *target = std::move(value);
  Finish(verb, id, rc, CM_OK);
}

// No exception crosses the C interface: one that escapes a call's work (memory ran out) ends
// the call with CM_PRODUCT_SPECIFIC_ERROR and errno ENOMEM.
void Escaped(CM_INT32* rc) noexcept {
  // Written directly rather than through Finish: tracing could throw again, and an exception
  // leaving a noexcept function ends the process.
  if (rc != nullptr) *rc = CM_PRODUCT_SPECIFIC_ERROR;
  errno = ENOMEM;
}

}  // namespace

extern "C" {

// Any requested version is accepted, and a null data pointer only means that nothing is filled in.
int CM_ENTRY WinCPICStartup(uint16_t versionRequested, WCPICDATA* data) {
  (void)versionRequested;
  if (data != nullptr) {
    data->wVersion = 0x0001;
    std::memset(data->szDescription, 0, sizeof data->szDescription);
    // sizeof counts the closing NUL too, so the text arrives terminated; szDescription must have
    // room for all of it.
    std::memcpy(data->szDescription, kDescription, sizeof kDescription);
  }
  return 0;
}

// The body is a function try block, as in the other conversation calls: parameters are still in
// scope in its handler, so Escaped can reach rc. On failure before the last steps the caller's
// identifier is not written.
void CM_ENTRY cminit(unsigned char* conversationId, unsigned char* symDestName, CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (conversationId == nullptr || symDestName == nullptr) {
    Finish("cminit", nullptr, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  // cminit, cmsltp and cmaccp each call this because any of them can be a program's first call; it
  // therefore runs many times in one process.
  StartTrace();
  int error = 0;
  std::string why;
  // The shared pointer keeps this configuration alive until the call ends, so the side entry found
  // in it can be copied from below.
  const std::shared_ptr<const Config> config = CurrentConfig(&error, &why);
  if (config == nullptr) {
    // The message goes through "%s" because it may hold percent signs, from a path for instance.
    Complain("%s", why.c_str());
    Finish("cminit", nullptr, rc, CM_PRODUCT_SPECIFIC_ERROR, error);
    return;
  }
  // Eight blanks: the partner is set explicitly with the calls that follow.
  const std::string name = Trimmed(symDestName, kSymDestLength);
  const SideInfo* side = nullptr;
  if (!name.empty()) {
    side = config->FindSide(name);
    // An unknown name is the caller's mistake and not a product error, so errno is not set for it.
    if (side == nullptr) {
      LB_TRACE("cminit: symbolic destination %s not configured", name.c_str());
      Finish("cminit", nullptr, rc, CM_PROGRAM_PARAMETER_CHECK);
      return;
    }
  }
  ConversationPtr conv = NewConversation();
  if (conv == nullptr) {
    Finish("cminit", nullptr, rc, CM_PRODUCT_SPECIFIC_ERROR, ENOMEM);
    return;
  }
  // These are starting values: cmspln, cmsmn and cmstpn can still replace them while the
  // conversation is in Initialize state.
  if (side != nullptr) {
    conv->partnerLu = side->partnerLu;
    conv->mode = side->mode;
    conv->tpName = side->tpName;
  }
  // The identifier must be encoded before Finish, which reads those bytes for the trace line.
  EncodeConversationId(conv->id, conversationId);
  Finish("cminit", conversationId, rc, CM_OK);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmallc(unsigned char* conversationId, CM_INT32* rc) try {
  if (rc == nullptr) return;
  Conversation* conv = nullptr;
  if (!Lookup("cmallc", conversationId, rc, &conv)) return;
  int sysError = 0;
  // sysError reaches the caller as errno only if Allocate answers CM_PRODUCT_SPECIFIC_ERROR.
  const int32_t code = Allocate(*conv, &sysError);
  Finish("cmallc", conversationId, rc, code, sysError);
} catch (...) {
  Escaped(rc);
}

// partnerNameLength is output only; its value on entry is not read. The caller's buffer must hold
// kMaxLuName bytes, since nothing tells this call how large it is.
void CM_ENTRY cmepln(unsigned char* conversationId, unsigned char* partnerName,
                     CM_INT32* partnerNameLength, CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (partnerName == nullptr || partnerNameLength == nullptr) {
    Finish("cmepln", conversationId, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  Conversation* conv = nullptr;
  if (!Lookup("cmepln", conversationId, rc, &conv)) return;
  const std::size_t length = std::min(conv->partnerLu.size(), kMaxLuName);
  // No NUL is added: the caller has to go by the length returned.
  std::memcpy(partnerName, conv->partnerLu.data(), length);
  *partnerNameLength = static_cast<CM_INT32>(length);
  Finish("cmepln", conversationId, rc, CM_OK);
} catch (...) {
  Escaped(rc);
}

// Acts on the program and not on a conversation, so SetText cannot serve here; the TP name rules
// are the same, 1 to kMaxTpName printable characters after trimming.
void CM_ENTRY cmsltp(unsigned char* tpName, CM_INT32* tpNameLength, CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (tpName == nullptr || tpNameLength == nullptr || *tpNameLength < 1 ||
      *tpNameLength > kMaxTextArgument) {
    Finish("cmsltp", nullptr, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  // A TP name from a fixed-width field arrives with its padding; the blanks are not part of it.
  const std::string name = Trimmed(tpName, static_cast<std::size_t>(*tpNameLength));
  // "PAY" padded to 8 is taken as 3 characters, while a field of blanks only passed the length
  // test above and is refused here.
  if (name.empty() || name.size() > kMaxTpName || !Printable(name)) {
    Finish("cmsltp", nullptr, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  StartTrace();
  int sysError = 0;
  const int32_t code = SpecifyLocalTp(name, &sysError);
  Finish("cmsltp", nullptr, rc, code, sysError);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmaccp(unsigned char* conversationId, CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (conversationId == nullptr) {
    Finish("cmaccp", nullptr, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  StartTrace();
  ConversationPtr conv;
  int sysError = 0;
  // conv is used only after CM_OK; on any other code the caller's identifier stays unwritten.
  const int32_t code = AcceptConversation(&conv, &sysError);
  if (code != CM_OK) {
    Finish("cmaccp", nullptr, rc, code, sysError);
    return;
  }
  EncodeConversationId(conv->id, conversationId);
  Finish("cmaccp", conversationId, rc, CM_OK);
} catch (...) {
  Escaped(rc);
}

// Neither the identifier nor conversationRc is read or written; rc is the only output.
void CM_ENTRY cmwait(unsigned char* conversationId, CM_INT32* conversationRc, CM_INT32* rc) try {
  (void)conversationId;
  (void)conversationRc;
  if (rc == nullptr) return;
  // cmaccp completes before it returns, so no operation is ever outstanding.
  Finish("cmwait", nullptr, rc, CM_PROGRAM_STATE_CHECK);
} catch (...) {
  Escaped(rc);
}

// Unlike the setters that go through SetText, this one has no state test: the type can be changed
// for as long as the identifier is found.
void CM_ENTRY cmsdt(unsigned char* conversationId, CM_INT32* deallocateType, CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (deallocateType == nullptr) {
    Finish("cmsdt", conversationId, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  Conversation* conv = nullptr;
  if (!Lookup("cmsdt", conversationId, rc, &conv)) return;
  // CM_DEALLOCATE_SYNC_LEVEL (0) means flush at sync level none; confirm is not offered.
  constexpr CM_INT32 kDeallocateSyncLevel = 0;
  // Both flush forms are stored as CM_DEALLOCATE_FLUSH, so this call leaves only two possible
  // values in the conversation.
  if (*deallocateType == kDeallocateSyncLevel || *deallocateType == CM_DEALLOCATE_FLUSH) {
    conv->deallocateType = CM_DEALLOCATE_FLUSH;
  } else if (*deallocateType == CM_DEALLOCATE_ABEND) {
    conv->deallocateType = CM_DEALLOCATE_ABEND;
  } else {
    Finish("cmsdt", conversationId, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  Finish("cmsdt", conversationId, rc, CM_OK);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmdeal(unsigned char* conversationId, CM_INT32* rc) try {
  if (rc == nullptr) return;
  Conversation* conv = nullptr;
  if (!Lookup("cmdeal", conversationId, rc, &conv)) return;
  // Deallocate runs first, as an argument. Finish then reads only the caller's identifier bytes,
  // so it does not depend on the conversation still existing.
  Finish("cmdeal", conversationId, rc, Deallocate(*conv));
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmrcv(unsigned char* conversationId, unsigned char* buffer, CM_INT32* requestedLength,
                    CM_INT32* dataReceived, CM_INT32* receivedLength, CM_INT32* statusReceived,
                    CM_INT32* requestToSendReceived, CM_INT32* rc) try {
  if (rc == nullptr) return;
  // All output pointers are tested before the first is written. The data buffer is left to
  // ReceiveRecord, which gets it together with the requested length.
  if (conversationId == nullptr || requestedLength == nullptr || dataReceived == nullptr ||
      receivedLength == nullptr || statusReceived == nullptr || requestToSendReceived == nullptr) {
    Finish("cmrcv", conversationId, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  // The outputs say "nothing" whatever the outcome, so that no caller reads a stale length.
  *dataReceived = CM_NO_DATA_RECEIVED;
  *receivedLength = 0;
  *statusReceived = CM_NO_STATUS_RECEIVED;
  *requestToSendReceived = 0;
  Conversation* conv = nullptr;
  if (!Lookup("cmrcv", conversationId, rc, &conv)) return;
  const int32_t code =
      ReceiveRecord(*conv, buffer, *requestedLength, dataReceived, receivedLength, statusReceived);
  // Traced before Finish, because errno has to be the last thing set.
  LB_TRACE("cmrcv %016llx: %d bytes, data %d, status %d", IdForTrace(conversationId),
           *receivedLength, *dataReceived, *statusReceived);
  Finish("cmrcv", conversationId, rc, code);
} catch (...) {
  Escaped(rc);
}

// As in cmrcv, the data pointer is passed on with its length, here to SendRecord. Requests to send
// are always reported as none.
void CM_ENTRY cmsend(unsigned char* conversationId, unsigned char* data, CM_INT32* sendLength,
                     CM_INT32* requestToSendReceived, CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (conversationId == nullptr || sendLength == nullptr || requestToSendReceived == nullptr) {
    Finish("cmsend", conversationId, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  *requestToSendReceived = 0;
  Conversation* conv = nullptr;
  if (!Lookup("cmsend", conversationId, rc, &conv)) return;
  Finish("cmsend", conversationId, rc, SendRecord(*conv, data, *sendLength));
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmflus(unsigned char* conversationId, CM_INT32* rc) try {
  if (rc == nullptr) return;
  Conversation* conv = nullptr;
  if (!Lookup("cmflus", conversationId, rc, &conv)) return;
  Finish("cmflus", conversationId, rc, Flush(*conv));
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmstpn(unsigned char* conversationId, unsigned char* tpName, CM_INT32* tpNameLength,
                     CM_INT32* rc) try {
  // SetText tests rc for null itself, so the wrappers around it need no test of their own.
  SetText("cmstpn", TextField::kTpName, conversationId, tpName, tpNameLength, rc);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmspln(unsigned char* conversationId, unsigned char* partnerLuName,
                     CM_INT32* partnerLuNameLength, CM_INT32* rc) try {
  SetText("cmspln", TextField::kPartnerLu, conversationId, partnerLuName, partnerLuNameLength, rc);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmsmn(unsigned char* conversationId, unsigned char* modeName,
                    CM_INT32* modeNameLength, CM_INT32* rc) try {
  SetText("cmsmn", TextField::kMode, conversationId, modeName, modeNameLength, rc);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY xcscsp(unsigned char* conversationId, unsigned char* password,
                     CM_INT32* passwordLength, CM_INT32* rc) try {
  SetText("xcscsp", TextField::kPassword, conversationId, password, passwordLength, rc);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY xcscst(unsigned char* conversationId, CM_INT32* securityType, CM_INT32* rc) try {
  if (rc == nullptr) return;
  // The value is limited to the two known types before it is narrowed to uint8_t below; a larger
  // number could otherwise wrap into a valid one.
  if (securityType == nullptr ||
      (*securityType != XC_SECURITY_NONE && *securityType != XC_SECURITY_PROGRAM)) {
    Finish("xcscst", conversationId, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  Conversation* conv = nullptr;
  if (!Lookup("xcscst", conversationId, rc, &conv)) return;
  // Same rule as in SetText: security settings are fixed once the conversation has left Initialize
  // state.
  if (conv->state != ConvState::kInitialize) {
    Finish("xcscst", conversationId, rc, CM_PROGRAM_STATE_CHECK);
    return;
  }
  conv->securityType = static_cast<uint8_t>(*securityType);
  Finish("xcscst", conversationId, rc, CM_OK);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY xcscsu(unsigned char* conversationId, unsigned char* userId, CM_INT32* userIdLength,
                     CM_INT32* rc) try {
  SetText("xcscsu", TextField::kUserId, conversationId, userId, userIdLength, rc);
} catch (...) {
  Escaped(rc);
}

}  // extern "C"
