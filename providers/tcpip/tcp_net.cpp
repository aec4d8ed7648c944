// The sockets' portable half: each address of a name tried in turn, the partner's address as
// text, what an error means, and sending or discarding in a loop over single calls.
#include "tcp_net.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "tcp_diag.h"
#include "tcp_sys.h"

namespace cpictcp {
namespace {

constexpr int kListenBacklog = 64;

// The provider gathers each flush into whole writes itself; Nagle would only add latency to the
// turn that follows. Without it a connection still works, only slower: told, not refused.
void NoDelay(Socket socket) {
  int error = 0;
  if (!sys::SetNoDelay(socket, &error)) {
    Log("cannot send small writes at once on a connection: %s", SeamErrorText(error).c_str());
  }
}

}  // namespace

Socket SeamListen(const std::string& host, uint16_t port, uint16_t* bound_port, int* error) {
  std::vector<sys::Address> addresses;
  if (int rc = sys::StartNet(); rc != 0 || (rc = sys::Resolve(host, port, true, &addresses)) != 0) {
    *error = rc;
    return kNoSocket;
  }
  int last_error = EADDRNOTAVAIL;
  for (const sys::Address& address : addresses) {
    const Socket socket = sys::ListenOn(address, kListenBacklog, bound_port, &last_error);
    if (socket != kNoSocket) return socket;
  }
  *error = last_error;
  return kNoSocket;
}

namespace {

Socket Accept(Socket listener, bool non_blocking, bool nodelay, std::string* peer, int* error) {
  std::string host, port;
  bool v6 = false;
  const Socket socket = sys::AcceptNext(listener, non_blocking, &host, &port, &v6, error);
  if (socket == kNoSocket) return kNoSocket;
  if (nodelay) NoDelay(socket);
  SetPeerText(host.c_str(), port.c_str(), v6, peer);
  return socket;
}

}  // namespace

Socket SeamAccept(Socket listener, std::string* peer, int* error) {
  return Accept(listener, false, true, peer, error);
}

Socket SeamAcceptPending(Socket listener, bool nodelay_passed_on, std::string* peer, int* error) {
  return Accept(listener, true, !nodelay_passed_on, peer, error);
}

int SeamSetListenerOptions(Socket listening, int keepalive_seconds) {
  if (!sys::ListenerOptionsPassOn()) return ENOTSUP;
  int error = 0;
  if (!sys::SetNoDelay(listening, &error)) return error;
  return SeamSetKeepAlive(listening, keepalive_seconds);
}

void SetPeerText(const char* host, const char* port, bool v6, std::string* peer) {
  peer->clear();
  if (v6) peer->push_back('[');
  peer->append(host);
  peer->append(v6 ? "]:" : ":");
  peer->append(port);
}

Socket SeamConnect(const std::string& host, uint16_t port, int timeout_ms, int* error) {
  std::vector<sys::Address> addresses;
  if (int rc = sys::StartNet();
      rc != 0 || (rc = sys::Resolve(host, port, false, &addresses)) != 0) {
    *error = rc;
    return kNoSocket;
  }
  int last_error = ECONNREFUSED;
  for (const sys::Address& address : addresses) {
    const Socket socket = sys::ConnectTo(address, timeout_ms, &last_error);
    if (socket == kNoSocket) continue;
    NoDelay(socket);
    return socket;
  }
  *error = last_error;
  return kNoSocket;
}

bool SeamPartnerUnreachable(int error) {
  switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EADDRNOTAVAIL:
      return true;
    default:
      return false;
  }
}

bool SeamSendAll(Socket socket, const void* data, std::size_t length, int* error) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const long n = SeamSendSome(socket, p, length, error);
    if (n < 0) return false;
    if (n == 0) {
      // A socket made non-blocking takes nothing for now: wait until it does.
      if (SeamWaitWritable(socket, kWaitForever, error) < 0) return false;
      continue;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

long SeamRecvNow(Socket socket, void* data, std::size_t length, int* error) {
  const long n = sys::RecvNow(socket, data, length, error);
  return n < 0 && *error == ECONNRESET ? 0 : n;
}

void SeamDiscardPending(Socket socket) {
  if (socket == kNoSocket) return;
  // Bounded, so that a partner that keeps sending cannot hold the caller here.
  constexpr int kMaxReads = 64;
  unsigned char scratch[16 * 1024];
  for (int i = 0; i < kMaxReads; ++i) {
    int error = 0;
    if (sys::RecvNow(socket, scratch, sizeof scratch, &error) <= 0) return;
  }
}

}  // namespace cpictcp
