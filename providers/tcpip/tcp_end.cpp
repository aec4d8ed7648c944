// How a conversation ends: the rule of tcp_engine.h, and the normal end that may keep the
// connection as a session.
#include "tcp_engine.h"
#include "tcp_session.h"
#include "zepcc62a.h"

namespace cpictcp {

void EndConversationNormally(Conversation& conv) {
  if (conv.link != nullptr && conv.session_limit > 0) {
    // The connection keeps its place in the connections limit; the conversation gives its own
    // back.
    std::unique_ptr<Link> link = std::move(conv.link);
    conv.place.reset();
    if (conv.accepted) {
      AwaitNextAttach(std::move(link), conv.partner_lu, conv.mode, conv.session_limit,
                      conv.session_idle_ms);
    } else {
      KeepSession(conv.session_key, conv.session_host, conv.session_port, std::move(link),
                  conv.session_limit);
    }
  }
  EndConversation(conv);
}

int32_t Conclude(Conversation& conv, int32_t rc) {
  if (rc == CM_DEALLOCATED_NORMAL) {
    EndConversationNormally(conv);
  } else if (rc != CM_OK && rc != CM_PROGRAM_ERROR_PURGING && rc != CM_PROGRAM_ERROR_NO_TRUNC &&
             rc != CM_PROGRAM_ERROR_TRUNC) {
    EndConversation(conv);
  }
  return rc;
}

}  // namespace cpictcp
