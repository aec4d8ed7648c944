// tcp_session.h: kept sessions. With `limit sessions` above 0, a connection whose conversation
// ended normally on both sides is kept for a later conversation between the same partner LU and
// mode (tcp_wire.h says how the two sides agree on that). The allocating side keeps it in a list
// and takes it for its next allocation; the accepting side waits on it, on a thread of its own,
// for the next attach. Each side holds at most `limit sessions` per partner LU and mode,
// counted by one key, and a kept connection still holds its place among the connections.
#ifndef CPICTCP_TCP_SESSION_H
#define CPICTCP_TCP_SESSION_H

#include <cstdint>
#include <memory>
#include <string>

#include "tcp_link.h"

namespace cpictcp {

// The key of a partner LU and mode, alike on both sides: the LU's name in upper case, since LU
// names compare without regard to case, a blank and the mode.
std::string SessionKey(const std::string& lu, const std::string& mode);

// The allocating side. TakeSession gives a kept connection to the partner at host:port whose
// partner has said its side of the last conversation is over (kFree), and that is neither
// broken nor older than max_idle_ms, or null. KeepSession keeps the connection of a conversation
// that ended normally, or closes it when the key already has limit sessions.
std::unique_ptr<Link> TakeSession(const std::string& key, const std::string& host, uint16_t port,
                                  bool secure, int max_idle_ms);
void KeepSession(const std::string& key, const std::string& host, uint16_t port,
                 std::unique_ptr<Link> link, uint32_t limit);

// The accepting side: tells the partner this side is free and waits, on a thread of its own,
// for the next attach on the connection, judged as a first one (ServeAttach); closes the
// connection instead when partner_lu and mode already have limit sessions waiting or it cannot
// be done. A session waits until something comes, or for idle_ms.
void AwaitNextAttach(std::unique_ptr<Link> link, const std::string& partner_lu,
                     const std::string& mode, uint32_t limit, int idle_ms);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_SESSION_H
