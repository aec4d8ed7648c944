// tcp_preauth.h: connections that have not yet proved who they are. The listener's one thread
// accepts them and drives every one, non-blocking, through its TLS handshake and its attach;
// none holds a thread, a place in the connections limit or one in the conversations limit of
// its own until its attach is judged. They count against a limit of their own (`limit
// handshakes`) with a cap per source address (`limit handshakes-per-address`): when either is
// reached, the oldest such connection of the address that holds the most makes room for the new
// one, so that a partner from another address always gets in, whatever one address sends.
//
// An attach that needs a password check goes to the checks' pool (tcp_password.h) and is
// answered there; every other verdict is answered on the listener's thread. An accepted attach
// takes its connection's place then, its link made blocking again, and is queued for cmaccp.
#ifndef CPICTCP_TCP_PREAUTH_H
#define CPICTCP_TCP_PREAUTH_H

#include <string>

#include "tcp_seam.h"

namespace cpictcp {

// Runs the listener of local_lu on its listening socket until that socket fails for good; on the
// listener's own thread. passed_keepalive: the keep-alive time that SeamSetListenerOptions set on
// the listening socket, which its connections take from it (then TCP_NODELAY too), or -1 when
// each connection has its options set on its own.
void RunListener(Socket listening, const std::string& local_lu, int passed_keepalive);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_PREAUTH_H
