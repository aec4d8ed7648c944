// Sockets on POSIX: BSD sockets and poll.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tcp_net.h"
#include "tcp_sys.h"

namespace cpictcp {
namespace {

static_assert(sizeof(sockaddr_storage) <= sizeof(sys::Address::bytes));

// strerror_r has two forms: the GNU one returns the text (not always in the buffer), the POSIX one
// fills the buffer and returns 0.
[[maybe_unused]] const char* ErrorTextOf(const char* text, const char*) {
  return text;
}
[[maybe_unused]] const char* ErrorTextOf(int rc, const char* buffer) {
  return rc == 0 ? buffer : "unknown error";
}

int Fd(Socket socket) {
  return static_cast<int>(socket);
}

const sockaddr* AddressOf(const sys::Address& address) {
  return reinterpret_cast<const sockaddr*>(address.bytes);
}

// getaddrinfo has its own error numbers; a name that does not resolve reads as "no such host".
int ResolveError(int gai_error) {
  if (gai_error == EAI_SYSTEM) return errno;
  if (gai_error == EAI_MEMORY) return ENOMEM;
  return EHOSTUNREACH;
}

// The system's "host is down" is, to the provider, the partner being unreachable, as on
// systems that have no such number.
int ConnectError(int code) {
  return code == EHOSTDOWN ? EHOSTUNREACH : code;
}

int WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int rc = poll(&p, 1, timeout_ms);
    if (rc >= 0) return rc;
    if (errno != EINTR) return -1;
  }
}

int Fail(int fd, int* error) {
  *error = errno;
  close(fd);
  return -1;
}

}  // namespace

namespace sys {

int StartNet() {
  return 0;
}

int Resolve(const std::string& host, uint16_t port, bool passive, std::vector<Address>* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  const std::string service = std::to_string(port);
  addrinfo* head = nullptr;
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &head);
  if (rc != 0) return ResolveError(rc);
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
  const int fd = socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  if (fd < 0) {
    *error = errno;
    return kNoSocket;
  }
  // A listener started again soon after its last run takes its port back at once.
  int on = 1;
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, AddressOf(address), static_cast<socklen_t>(address.length)) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    return Fail(fd, error);
  }
  if (bound.ss_family == AF_INET6) {
    *bound_port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  } else {
    *bound_port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  return fd;
}

Socket ConnectTo(const Address& address, int timeout_ms, int* error) {
  // Non-blocking while it connects, so that the time-out is ours and not the system's.
  const int fd =
      socket(address.family, address.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.protocol);
  if (fd < 0) {
    *error = errno;
    return kNoSocket;
  }
  if (connect(fd, AddressOf(address), static_cast<socklen_t>(address.length)) != 0) {
    if (errno != EINPROGRESS) {
      *error = ConnectError(errno);
      close(fd);
      return kNoSocket;
    }
    const int ready = WaitFor(fd, POLLOUT, timeout_ms);
    if (ready < 0) return Fail(fd, error);
    int so_error = ready == 0 ? ETIMEDOUT : 0;
    socklen_t so_length = sizeof so_error;
    if (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_length) != 0) {
      return Fail(fd, error);
    }
    if (so_error != 0) {
      *error = ConnectError(so_error);
      close(fd);
      return kNoSocket;
    }
  }
  if (!SeamSetBlocking(fd, true, error)) {
    close(fd);
    return kNoSocket;
  }
  return fd;
}

Socket AcceptNext(Socket listener, bool non_blocking, std::string* host, std::string* port,
                  bool* v6, int* error) {
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const int fd = accept4(Fd(listener), reinterpret_cast<sockaddr*>(&from), &from_length,
                           SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0));
    if (fd < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return kNoSocket;
    }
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
    return fd;
  }
}

// Linux copies a listening socket's options, TCP's among them, into each connection it accepts.
bool ListenerOptionsPassOn() {
  return true;
}

bool SetNoDelay(Socket socket, int* error) {
  int on = 1;
  if (setsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) return true;
  *error = errno;
  return false;
}

long RecvNow(Socket socket, void* data, std::size_t length, int* error) {
  for (;;) {
    const ssize_t n = recv(Fd(socket), data, length, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    *error = errno == EAGAIN ? EWOULDBLOCK : errno;
    return -1;
  }
}

}  // namespace sys

std::string SeamErrorText(int code) {
  char buffer[256] = "";
  return ErrorTextOf(strerror_r(code, buffer, sizeof buffer), buffer);
}

long SeamSendSome(Socket socket, const void* data, std::size_t length, int* error) {
  for (;;) {
    // MSG_NOSIGNAL: a partner that went away must give an error code, not kill the process.
    const ssize_t n = send(Fd(socket), data, length, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    *error = errno;
    return -1;
  }
}

long SeamRecvSome(Socket socket, void* data, std::size_t length, int* error) {
  for (;;) {
    const ssize_t n = recv(Fd(socket), data, length, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return 0;
    *error = errno == EAGAIN ? EWOULDBLOCK : errno;
    return -1;
  }
}

int SeamWaitReadable(Socket socket, int timeout_ms, int* error) {
  const int rc = WaitFor(Fd(socket), POLLIN, timeout_ms);
  if (rc < 0) *error = errno;
  return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

int SeamWaitWritable(Socket socket, int timeout_ms, int* error) {
  const int rc = WaitFor(Fd(socket), POLLOUT, timeout_ms);
  if (rc < 0) *error = errno;
  return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

bool SeamSetBlocking(Socket socket, bool blocking, int* error) {
  // The provider's sockets have no other status flag (no O_ASYNC), so the flags are set whole,
  // without reading them first.
  if (fcntl(Fd(socket), F_SETFL, blocking ? 0 : O_NONBLOCK) != 0) {
    *error = errno;
    return false;
  }
  return true;
}

int SeamPoll(PollEntry* entries, std::size_t count, int timeout_ms, int* error) {
  // One thread drives many connections: the descriptors' array is kept from wait to wait.
  thread_local std::vector<pollfd> fds;
  fds.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    fds[i].fd = static_cast<int>(entries[i].socket);
    fds[i].events = static_cast<short>((entries[i].want_read ? POLLIN : 0) |
                                       (entries[i].want_write ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  int rc = 0;
  do {
    rc = poll(fds.data(), static_cast<nfds_t>(count), timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    *error = errno;
    return -1;
  }
  for (std::size_t i = 0; i < count; ++i) entries[i].ready = fds[i].revents != 0;
  return rc;
}

int SeamSetKeepAlive(Socket socket, int seconds) {
  // Probes start after half the time, three of them in the other half; unacknowledged bytes are
  // given up after the whole time.
  const int fd = Fd(socket);
  int on = 1;
  int idle = seconds / 2 > 0 ? seconds / 2 : 1;
  int interval = seconds / 6 > 0 ? seconds / 6 : 1;
  int count = 3;
  unsigned int user_timeout = static_cast<unsigned int>(seconds) * 1000u;
  // A partner whose system acknowledges every probe but whose program never reads is found by
  // none of those: a blocking send that can hand it nothing for the whole time gives up.
  const timeval send_limit{seconds, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) != 0) {
    return errno;
  }
  return 0;
}

void SeamClose(Socket socket) {
  if (socket == kNoSocket) return;
  // The end of stream follows the last byte queued. Neither call has anything left to report:
  // a connection already reset has no end of stream to send, and the descriptor is gone
  // whatever close returns.
  (void)shutdown(Fd(socket), SHUT_WR);
  (void)close(Fd(socket));
}

}  // namespace cpictcp
