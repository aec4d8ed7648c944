// How a conversation ends: the rule of tcp_engine.h, and the normal end that may keep the
// connection as a session.
#include <cstdlib>

#include "tcp_engine.h"
#include "tcp_session.h"
#include "zepcc62a.h"

namespace cpictcp {
namespace {

// Runs as the program ends normally, on the thread that ends it; the program's own threads no
// longer call the provider by then. Registered after the first connection was made, so that it
// runs before the TLS library's own clean-up at exit, which was registered when TLS first ran.
void AbendAtExit() {
  try {
    for (const ConversationPtr& conv : LiveConversations()) {
      if (conv->link == nullptr) continue;
      unsigned char header[kFrameHeaderLength];
      EncodeHeader(FrameType::kAbend, 0, 0, header);
      int error = 0;
      // A partner already gone changes nothing here.
      (void)conv->link->Write(header, sizeof header, &error);
      conv->link->DiscardPending();
      EndConversation(*conv);
    }
  } catch (...) {
    // Out of memory at exit: the connections close as the process ends, which the partners see
    // as broken.
  }
}

}  // namespace

void WatchProgramEnd() {
  static const bool registered = std::atexit(AbendAtExit) == 0;
  (void)registered;
}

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
