// tcp_accept.h: the accepting side: the listener of the local LU, a thread per connection that
// reads and judges its attach, and the queue of accepted conversations that cmaccp takes from.
// The verbs' own calls (SpecifyLocalTp, AcceptConversation) are declared in tcp_engine.h.
#ifndef CPICTCP_TCP_ACCEPT_H
#define CPICTCP_TCP_ACCEPT_H

#include <memory>

#include "tcp_config.h"
#include "tcp_link.h"

namespace cpictcp {

// The configuration now, or the one loaded before when the file has since become unreadable:
// a listener goes on serving with what it had.
std::shared_ptr<const Config> ConfigForAttach();

// Reads and judges one attach on a link whose TLS handshake (if any) is done, answers it, and
// queues an accepted one for cmaccp: the first on a new connection (kept false), or the next on
// a kept session, which waits up to first_wait_ms for it and ends quietly when none comes.
// Whichever, the attach is judged alike, its claimed LU against the certificate of the
// connection's handshake. The link is closed unless a conversation takes it.
void ServeAttach(std::unique_ptr<Link> link, const Config& config, const char* peer, bool kept,
                 int first_wait_ms);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_ACCEPT_H
