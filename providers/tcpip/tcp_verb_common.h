// tcp_verb_common.h: what the exported calls share: the return code and its trace, the lookup
// of a conversation with the state check, and fixed-width text arguments.
#ifndef CPICTCP_TCP_VERB_COMMON_H
#define CPICTCP_TCP_VERB_COMMON_H

#include <cerrno>
#include <cstddef>
#include <string>

#include "cpictcp.h"
#include "tcp_diag.h"
#include "tcp_engine.h"

namespace cpictcp {

// No text argument of these calls is anywhere near this long; a larger length is a bad call.
inline constexpr CM_INT32 kMaxTextArgument = 1024;

// Text of a fixed-width argument without its trailing blanks, up to its first NUL.
inline std::string Trimmed(const unsigned char* text, std::size_t length) {
  std::size_t end = 0;
  while (end < length && text[end] != '\0') ++end;
  while (end > 0 && text[end - 1] == ' ') --end;
  return std::string(reinterpret_cast<const char*>(text), end);
}

inline unsigned long long IdForTrace(const unsigned char* id) {
  return static_cast<unsigned long long>(DecodeConversationId(id));
}

// Stores the return code, with errno last so that nothing after it can overwrite the detail.
inline void Finish(const char* verb, const unsigned char* id, CM_INT32* rc, int32_t code,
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

// What every verb on a conversation does first: the identifier given and found, and the state
// allowing the call. False, with the verb finished, when either is not so.
inline bool Lookup(const char* verb, unsigned char* id, CM_INT32* rc, Call call,
                   Conversation** conv) {
  int32_t found = id != nullptr ? FindConversation(id, conv) : CM_PROGRAM_PARAMETER_CHECK;
  if (found == CM_OK && !StateAllows(call, (*conv)->state)) found = CM_PROGRAM_STATE_CHECK;
  if (found == CM_OK) return true;
  Finish(verb, id, rc, found);
  return false;
}

// The request-to-send indicator for a call that reports it; reported once.
inline CM_INT32 TakeRequestToSend(Conversation& conv) {
  const bool received = conv.request_to_send;
  conv.request_to_send = false;
  return received ? CM_REQ_TO_SEND_RECEIVED : CM_REQ_TO_SEND_NOT_RECEIVED;
}

// No exception crosses the C interface: one that escapes a call's work (memory ran out) ends
// the call with CM_PRODUCT_SPECIFIC_ERROR and errno ENOMEM.
inline void Escaped(CM_INT32* rc) noexcept {
  if (rc != nullptr) *rc = CM_PRODUCT_SPECIFIC_ERROR;
  errno = ENOMEM;
}

}  // namespace cpictcp

#endif  // CPICTCP_TCP_VERB_COMMON_H
