// Sockets on Windows: Winsock 2 and select.
//
// Errors are given as the C runtime's errno numbers (ECONNREFUSED and the like, which msvcrt and
// its headers define alike), not as Winsock's own, so that the engine and a host reading errno
// after CM_PRODUCT_SPECIFIC_ERROR see the same numbers as from any other C library call.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// Winsock 2 must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include <cerrno>
#include <cstring>
#include <vector>

#include "tcp_net.h"
#include "tcp_sys.h"

namespace cpictcp {
namespace {

static_assert(sizeof(sockaddr_storage) <= sizeof(sys::Address::bytes));

// A chunk of one send or recv call, whose length is an int.
constexpr std::size_t kMaxChunk = 1 << 30;

int ErrnoFromWsa(int code) {
  switch (code) {
    case WSAEINTR:
      return EINTR;
    case WSAEBADF:
      return EBADF;
    case WSAEACCES:
      return EACCES;
    case WSAEFAULT:
      return EFAULT;
    case WSAEINVAL:
      return EINVAL;
    case WSAEMFILE:
      return EMFILE;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEALREADY:
      return EALREADY;
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAEPROTONOSUPPORT:
      return EPROTONOSUPPORT;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAENETRESET:
      return ENETRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEISCONN:
      return EISCONN;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    // The C runtime has no "host is down"; to the engine it means the same as unreachable.
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSA_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

int LastSocketError() {
  return ErrnoFromWsa(WSAGetLastError());
}

SOCKET AsSocket(Socket socket) {
  return static_cast<SOCKET>(socket);
}

Socket AsHandle(SOCKET s) {
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

const sockaddr* AddressOf(const sys::Address& address) {
  return reinterpret_cast<const sockaddr*>(address.bytes);
}

// A socket that no program started later inherits, so that a child cannot keep a conversation
// open: one that would be inherited is not used.
bool NotInherited(SOCKET s, int* error) {
  if (SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0) != 0) return true;
  *error = EACCES;
  return false;
}

bool SetBlocking(SOCKET s, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

// select on one socket, for reading or writing: > 0 ready, 0 timed out, < 0 failed.
// kWaitForever waits without limit.
int Wait(SOCKET s, bool write, int timeout_ms) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(s, &ready);
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  timeval* until = timeout_ms == kWaitForever ? nullptr : &limit;
  return write ? select(0, nullptr, &ready, nullptr, until)
               : select(0, &ready, nullptr, nullptr, until);
}

Socket Fail(SOCKET s, int code, int* error) {
  *error = code;
  closesocket(s);
  return kNoSocket;
}

}  // namespace

namespace sys {

// Winsock is started once per process and stays up: detached listener threads may use it until
// the process ends.
int StartNet() {
  static const int result = [] {
    WSADATA data;
    const int rc = WSAStartup(MAKEWORD(2, 2), &data);
    return rc == 0 ? 0 : ErrnoFromWsa(rc);
  }();
  return result;
}

int Resolve(const std::string& host, uint16_t port, bool passive, std::vector<Address>* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  const std::string service = std::to_string(port);
  addrinfo* head = nullptr;
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &head);
  // A name that does not resolve reads as "no such host", as on other systems.
  if (rc != 0) return rc == WSA_NOT_ENOUGH_MEMORY || rc == EAI_MEMORY ? ENOMEM : EHOSTUNREACH;
  for (const addrinfo* a = head; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(Address::bytes)) continue;
    Address address;
    address.family = a->ai_family;
    address.socktype = a->ai_socktype;
    address.protocol = a->ai_protocol;
    address.length = a->ai_addrlen;
    std::memcpy(address.bytes, a->ai_addr, a->ai_addrlen);
    out->push_back(address);
  }
  freeaddrinfo(head);
  return 0;
}

Socket ListenOn(const Address& address, int backlog, uint16_t* bound_port, int* error) {
  const SOCKET s = socket(address.family, address.socktype, address.protocol);
  if (s == INVALID_SOCKET) {
    *error = LastSocketError();
    return kNoSocket;
  }
  if (!NotInherited(s, error)) return Fail(s, *error, error);
  // Windows lets a second socket bind a port in use unless the first claims it alone: a
  // listener that cannot claim its port does not listen on it.
  BOOL on = TRUE;
  sockaddr_storage bound{};
  int bound_length = sizeof bound;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0 ||
      bind(s, AddressOf(address), static_cast<int>(address.length)) != 0 ||
      listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    return Fail(s, LastSocketError(), error);
  }
  if (bound.ss_family == AF_INET6) {
    *bound_port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  } else {
    *bound_port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  return AsHandle(s);
}

Socket ConnectTo(const Address& address, int timeout_ms, int* error) {
  const SOCKET s = socket(address.family, address.socktype, address.protocol);
  if (s == INVALID_SOCKET) {
    *error = LastSocketError();
    return kNoSocket;
  }
  if (!NotInherited(s, error)) return Fail(s, *error, error);
  // Non-blocking while it connects, so that the time-out is ours and not the system's.
  if (!SetBlocking(s, false)) return Fail(s, LastSocketError(), error);
  if (connect(s, AddressOf(address), static_cast<int>(address.length)) != 0) {
    const int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK) return Fail(s, ErrnoFromWsa(code), error);
    // Writable: connected; in the exception set: refused or failed.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int rc =
        select(0, nullptr, &writable, &failed, timeout_ms == kWaitForever ? nullptr : &limit);
    if (rc == 0) return Fail(s, ETIMEDOUT, error);
    if (rc < 0) return Fail(s, LastSocketError(), error);
    int so_error = 0;
    int so_length = sizeof so_error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_length) != 0) {
      return Fail(s, LastSocketError(), error);
    }
    if (so_error != 0) return Fail(s, ErrnoFromWsa(so_error), error);
    if (FD_ISSET(s, &failed)) return Fail(s, ECONNREFUSED, error);
  }
  if (!SetBlocking(s, true)) return Fail(s, LastSocketError(), error);
  return AsHandle(s);
}

Socket AcceptNext(Socket listener, bool non_blocking, std::string* host, std::string* port,
                  bool* v6, int* error) {
  for (;;) {
    sockaddr_storage from{};
    int from_length = sizeof from;
    const SOCKET s = accept(AsSocket(listener), reinterpret_cast<sockaddr*>(&from), &from_length);
    if (s == INVALID_SOCKET) {
      const int code = WSAGetLastError();
      if (code == WSAEINTR) continue;
      *error = ErrnoFromWsa(code);
      return kNoSocket;
    }
    if (!NotInherited(s, error)) return Fail(s, *error, error);
    if (!SetBlocking(s, !non_blocking)) return Fail(s, LastSocketError(), error);
    char host_text[NI_MAXHOST];
    char port_text[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&from), from_length, host_text, sizeof host_text,
                    port_text, sizeof port_text, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      *host = host_text;
      *port = port_text;
    } else {
      host->assign(1, '?');
      port->assign(1, '?');
    }
    *v6 = from.ss_family == AF_INET6;
    return AsHandle(s);
  }
}

// Which options an accepted socket takes from its listening socket is not something Winsock
// promises for keep-alive's values: each connection has its own set.
bool ListenerOptionsPassOn() {
  return false;
}

bool SetNoDelay(Socket socket, int* error) {
  BOOL on = TRUE;
  if (setsockopt(AsSocket(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof on) == 0) {
    return true;
  }
  *error = LastSocketError();
  return false;
}

long RecvNow(Socket socket, void* data, std::size_t length, int* error) {
  // Winsock has no receive flag that does not wait: only what select says has arrived is read.
  const SOCKET s = AsSocket(socket);
  const int ready = Wait(s, false, 0);
  if (ready <= 0) {
    *error = ready == 0 ? EWOULDBLOCK : LastSocketError();
    return -1;
  }
  const int chunk = static_cast<int>(length < kMaxChunk ? length : kMaxChunk);
  const int n = recv(s, static_cast<char*>(data), chunk, 0);
  if (n >= 0) return n;
  *error = LastSocketError();
  return -1;
}

}  // namespace sys

std::string SeamErrorText(int code) {
  // msvcrt keeps strerror's text in a buffer of the calling thread: safe on any thread, unlike
  // the glibc one the check's list describes.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  return std::strerror(code);
}

long SeamSendSome(Socket socket, const void* data, std::size_t length, int* error) {
  const int chunk = static_cast<int>(length < kMaxChunk ? length : kMaxChunk);
  for (;;) {
    const int n = send(AsSocket(socket), static_cast<const char*>(data), chunk, 0);
    if (n >= 0) return n;
    const int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (code == WSAEWOULDBLOCK) return 0;
    *error = ErrnoFromWsa(code);
    return -1;
  }
}

long SeamRecvSome(Socket socket, void* data, std::size_t length, int* error) {
  const int chunk = static_cast<int>(length < kMaxChunk ? length : kMaxChunk);
  for (;;) {
    const int n = recv(AsSocket(socket), static_cast<char*>(data), chunk, 0);
    if (n >= 0) return n;
    const int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    // A partner that closed with unread bytes, or whose system dropped the connection.
    if (code == WSAECONNRESET || code == WSAECONNABORTED) return 0;
    *error = ErrnoFromWsa(code);
    return -1;
  }
}

int SeamWaitReadable(Socket socket, int timeout_ms, int* error) {
  const int rc = Wait(AsSocket(socket), false, timeout_ms);
  if (rc < 0) *error = LastSocketError();
  return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

int SeamWaitWritable(Socket socket, int timeout_ms, int* error) {
  const int rc = Wait(AsSocket(socket), true, timeout_ms);
  if (rc < 0) *error = LastSocketError();
  return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

bool SeamSetBlocking(Socket socket, bool blocking, int* error) {
  if (SetBlocking(AsSocket(socket), blocking)) return true;
  *error = LastSocketError();
  return false;
}

int SeamPoll(PollEntry* entries, std::size_t count, int timeout_ms, int* error) {
  // Most waits are for a few sockets, which fit here; more take an array of their own. Not one
  // kept in a thread-local object from wait to wait (see SeamThreadValue in tcp_thread.h).
  constexpr std::size_t kOnStack = 64;
  WSAPOLLFD few[kOnStack];
  std::vector<WSAPOLLFD> many;
  WSAPOLLFD* fds = few;
  if (count > kOnStack) {
    many.resize(count);
    fds = many.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    fds[i].fd = AsSocket(entries[i].socket);
    fds[i].events = static_cast<SHORT>((entries[i].want_read ? POLLRDNORM : 0) |
                                       (entries[i].want_write ? POLLWRNORM : 0));
    fds[i].revents = 0;
  }
  const int rc = WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
  if (rc == SOCKET_ERROR) {
    *error = LastSocketError();
    return -1;
  }
  for (std::size_t i = 0; i < count; ++i) entries[i].ready = fds[i].revents != 0;
  return rc;
}

int SeamSetKeepAlive(Socket socket, int seconds) {
  // Probes start after half the time, one a second after that (Windows sends ten).
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(seconds > 1 ? seconds / 2 : 1) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(seconds > 20 ? seconds / 20 : 1) * 1000;
  DWORD returned = 0;
  // A partner that acknowledges every probe but never reads: a send that can hand it nothing for
  // the whole time gives up.
  const DWORD send_limit = static_cast<DWORD>(seconds) * 1000;
  if (WSAIoctl(AsSocket(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
               nullptr, nullptr) == 0 &&
      setsockopt(AsSocket(socket), SOL_SOCKET, SO_SNDTIMEO,
                 reinterpret_cast<const char*>(&send_limit), sizeof send_limit) == 0) {
    return 0;
  }
  return LastSocketError();
}

void SeamClose(Socket socket) {
  if (socket == kNoSocket) return;
  const SOCKET s = AsSocket(socket);
  // The end of stream follows the last byte queued; closesocket alone could drop it. Neither
  // call has anything left to report: the socket is gone whatever they return.
  (void)shutdown(s, SD_SEND);
  (void)closesocket(s);
}

}  // namespace cpictcp
