// tcp_net.h: the provider's sockets. The resolving, trying each address and the meaning of an
// error are written once (tcp_net.cpp); the socket calls themselves are each system's
// (posix/net.cpp: BSD sockets, winnt/net.cpp: Winsock 2).
//
// Failures come back as an errno-style number, the detail the provider leaves in errno when a
// verb returns CM_PRODUCT_SPECIFIC_ERROR; both systems give the same numbers for the same
// failures.
#ifndef CPICTCP_TCP_NET_H
#define CPICTCP_TCP_NET_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace cpictcp {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// The system's text for an errno-style number, safe on any thread (strerror is not, on POSIX).
std::string SeamErrorText(int code);

// Waits at most this long; kWaitForever blocks.
inline constexpr int kWaitForever = -1;

// A listening TCP socket on host:port (port 0: any free port, which *bound_port then holds).
Socket SeamListen(const std::string& host, uint16_t port, uint16_t* bound_port, int* error);
// The next connection on a listening socket, and the partner's address as text (host:port,
// [host]:port for IPv6); kNoSocket and *error on failure.
Socket SeamAccept(Socket listener, std::string* peer, int* error);
// The same, non-blocking; TCP_NODELAY set on it unless it has that from the listening socket
// (nodelay_passed_on, after SeamSetListenerOptions).
Socket SeamAcceptPending(Socket listener, bool nodelay_passed_on, std::string* peer, int* error);
// Sets TCP_NODELAY and the keep-alive of SeamSetKeepAlive on a listening socket, where the system
// passes them on to the connections it accepts: each one accepted once they are set has them
// from the start, without calls of its own. 0; ENOTSUP where the system does not pass them on
// (nothing set: each connection needs its own); or the error that left them unset.
int SeamSetListenerOptions(Socket listening, int keepalive_seconds);
// An address as text, as SeamAccept gives the partner's: host:port, [host]:port for IPv6.
void SetPeerText(const char* host, const char* port, bool v6, std::string* peer);
// A connection to host:port, each of its addresses tried in turn, each given up after
// timeout_ms.
Socket SeamConnect(const std::string& host, uint16_t port, int timeout_ms, int* error);
// True when a connection error means that the partner is not there now (refused, timed out,
// unreachable) rather than a failure of this system.
bool SeamPartnerUnreachable(int error);

// What a read of a connection came to. kClosed: the partner closed the connection first (also
// in the middle of the bytes); kTimeout: nothing complete within the time; kError sets *error.
enum class RecvResult { kOk, kClosed, kTimeout, kError };

// Writes all length bytes, waiting for the partner to take them; false and *error when the
// connection failed.
bool SeamSendAll(Socket socket, const void* data, std::size_t length, int* error);
// One send of at most length bytes: the count sent, 0 when a non-blocking socket takes nothing
// now, or -1 and *error when the connection failed.
long SeamSendSome(Socket socket, const void* data, std::size_t length, int* error);
// Reads what has arrived, at most length bytes, blocking until something has: > 0 bytes, 0
// when the partner closed (or reset) the connection, < 0 and *error on failure (EWOULDBLOCK on a
// non-blocking socket with nothing to read).
long SeamRecvSome(Socket socket, void* data, std::size_t length, int* error);
// Reads what has arrived without waiting: > 0 bytes, 0 when the partner closed (or reset) the
// connection, < 0 and *error on failure (EWOULDBLOCK when nothing has arrived).
long SeamRecvNow(Socket socket, void* data, std::size_t length, int* error);
// Waits for the partner's bytes: 1 readable (bytes, end of stream or an error), 0 nothing
// within timeout_ms, -1 and *error on failure. kWaitForever waits without limit.
int SeamWaitReadable(Socket socket, int timeout_ms, int* error);
// Waits until a send would take bytes (or fail): 1, 0 after timeout_ms, -1 and *error.
int SeamWaitWritable(Socket socket, int timeout_ms, int* error);
// Makes the socket's sends and receives wait (blocking) or not; false and *error when the system
// refused.
bool SeamSetBlocking(Socket socket, bool blocking, int* error);
// One socket of a wait for several: what it waits for, and afterwards what it found. A socket
// with an error or at end of stream is ready (its next read or write says which).
struct PollEntry {
  Socket socket = kNoSocket;
  bool want_read = false;
  bool want_write = false;
  bool ready = false;
};
// Waits until one of the sockets is ready as its entry wants, at most timeout_ms (kWaitForever:
// no limit): how many are, 0 after the time, -1 and *error on failure.
int SeamPoll(PollEntry* entries, std::size_t count, int timeout_ms, int* error);
// TCP keep-alive, so that a partner whose machine or process died is given up within about
// seconds, also while bytes to it are still unacknowledged; and a send that the partner takes no
// byte of for that long (a partner that is there but never reads) fails with EWOULDBLOCK. 0, or
// the error that left it unset.
[[nodiscard]] int SeamSetKeepAlive(Socket socket, int seconds);
// Sends what is queued, then closes; the partner reads end of stream after the last byte.
void SeamClose(Socket socket);
// Reads and drops whatever has already arrived, without waiting. Closing a connection with
// unread bytes would reset it, and a reset can cost the partner the last frame sent to it.
void SeamDiscardPending(Socket socket);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_NET_H
