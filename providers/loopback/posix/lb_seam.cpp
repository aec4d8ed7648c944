// POSIX side of the seam: BSD sockets and OpenSSL's libcrypto.
#include "lb_seam.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

namespace cpiclb {
namespace {

constexpr int kListenBacklog = 64;

// getaddrinfo has its own error numbers; a name that does not resolve reads as "no such host".
int ResolveError(int gaiError) {
  // With EAI_SYSTEM the real reason is in errno, which must be read before another call changes
  // it.
  if (gaiError == EAI_SYSTEM) return errno;
  if (gaiError == EAI_MEMORY) return ENOMEM;
  return EHOSTUNREACH;
}

// Owns the list from getaddrinfo and frees it on every return path of SeamListen and SeamConnect.
// A copy would free the list twice, so it is passed by pointer.
struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

int Resolve(const std::string& host, uint16_t port, bool passive, AddressList* list) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as decimal digits, and AI_NUMERICSERV keeps it from being looked up as a
  // service name.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list->head);
  return rc == 0 ? 0 : ResolveError(rc);
}

void SetNoDelay(int fd) {
  // The provider gathers each flush into whole writes itself; Nagle would only add latency to
  // the turn that follows.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Returns a positive number when the descriptor is ready, 0 on timeout and -1 with errno set on
// failure.
int WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int rc = poll(&p, 1, timeoutMs);
    if (rc >= 0) return rc;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

// Uses the first resolved address that can be bound and listened on. With port 0 the system picks
// a free port, which boundPort reports.
Socket SeamListen(const std::string& host, uint16_t port, uint16_t* boundPort, int* error) {
  AddressList list;
  if (int rc = Resolve(host, port, true, &list); rc != 0) {
    *error = rc;
    return kNoSocket;
  }
  int lastError = EADDRNOTAVAIL;
  for (addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    int on = 1;
    // Has to precede bind; it lets a restarted program take its port again while old connections
    // linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, kListenBacklog) != 0) {
      // Saved before close, which may change errno.
      lastError = errno;
      close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
      lastError = errno;
      close(fd);
      continue;
    }
    if (bound.ss_family == AF_INET6) {
      *boundPort = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    } else {
      *boundPort = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    return fd;
  }
  *error = lastError;
  return kNoSocket;
}

Socket SeamAccept(Socket listener, int* error) {
  for (;;) {
    // SOCK_CLOEXEC keeps the connection from being inherited by programs this process starts.
    const int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      SetNoDelay(fd);
      return fd;
    }
    if (errno != EINTR) {
      *error = errno;
      return kNoSocket;
    }
  }
}

// Tries the addresses in order until one connects. The timeout applies to each address: two silent
// ones at 5000 ms take about 10 seconds.
Socket SeamConnect(const std::string& host, uint16_t port, int timeoutMs, int* error) {
  AddressList list;
  if (int rc = Resolve(host, port, false, &list); rc != 0) {
    *error = rc;
    return kNoSocket;
  }
  int lastError = ECONNREFUSED;
  for (addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    // The socket is non-blocking, so a connect under way shows as EINPROGRESS. It becomes writable
    // on success and on failure alike; only SO_ERROR tells which.
    if (rc != 0 && errno == EINPROGRESS) {
      rc = WaitFor(fd, POLLOUT, timeoutMs);
      if (rc == 0) {
        lastError = ETIMEDOUT;
        close(fd);
        continue;
      }
      int soError = 0;
      socklen_t soLength = sizeof soError;
      if (rc < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLength) != 0) {
        soError = errno;
      }
      rc = soError == 0 ? 0 : -1;
      // Puts the outcome where a direct connect failure leaves it, so the test below handles both:
      // a refusal gives rc -1 and errno ECONNREFUSED.
      errno = soError;
    }
    if (rc != 0) {
      lastError = errno;
      close(fd);
      continue;
    }
    const int flags = fcntl(fd, F_GETFL);
    // Back to blocking mode: SeamSendAll and an unlimited SeamRecvAll would otherwise take EAGAIN
    // for an error.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    SetNoDelay(fd);
    return fd;
  }
  *error = lastError;
  return kNoSocket;
}

// Separates a partner that cannot be reached from local trouble such as ENOMEM. Failed name
// lookups count too, since ResolveError maps them to EHOSTUNREACH.
bool SeamPartnerUnreachable(int error) {
  switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case EADDRNOTAVAIL:
      return true;
    default:
      return false;
  }
}

// send may take only part of the data, hence the loop. After false, some bytes may already have
// gone out.
bool SeamSendAll(Socket socket, const void* data, std::size_t length, int* error) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    // MSG_NOSIGNAL: a partner that went away must give an error code, not kill the process.
    const ssize_t n = send(static_cast<int>(socket), p, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// One deadline covers the whole read: with 1000 ms and the first part arriving after 600, 400
// remain for the rest. Length 0 returns kOk without touching the socket. On any other result the
// buffer may be partly filled.
RecvResult SeamRecvAll(Socket socket, void* data, std::size_t length, int timeoutMs, int* error) {
  auto* p = static_cast<unsigned char*>(data);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const int fd = static_cast<int>(socket);
  while (length > 0) {
    if (timeoutMs != kWaitForever) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return RecvResult::kTimeout;
      const int rc = WaitFor(fd, POLLIN, static_cast<int>(left < INT_MAX ? left : INT_MAX));
      if (rc == 0) return RecvResult::kTimeout;
      if (rc < 0) {
        *error = errno;
        return RecvResult::kError;
      }
    }
    const ssize_t n = recv(fd, p, length, 0);
    // The length asked for is above 0 here, so 0 can only mean that the partner closed, possibly
    // in the middle of the data.
    if (n == 0) return RecvResult::kClosed;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return RecvResult::kClosed;
      *error = errno;
      return RecvResult::kError;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return RecvResult::kOk;
}

bool SeamReadable(Socket socket) {
  // A closed connection also reads as ready, and a failed poll (-1) counts as true, so the next
  // receive is what reports the condition.
  return WaitFor(static_cast<int>(socket), POLLIN, 0) != 0;
}

void SeamClose(Socket socket) {
  if (socket == kNoSocket) return;
  const int fd = static_cast<int>(socket);
  shutdown(fd, SHUT_WR);
  close(fd);
}

// Closing a TCP socket with unread input can send a reset, which may cost the partner data it has
// not read yet; emptying the input first avoids that. The limit is 64 reads of 16 KiB, 1 MiB in
// all.
void SeamDiscardPending(Socket socket) {
  if (socket == kNoSocket) return;
  // Bounded, so that a partner that keeps sending cannot hold the caller here.
  constexpr int kMaxReads = 64;
  unsigned char scratch[16 * 1024];
  for (int i = 0; i < kMaxReads; ++i) {
    const ssize_t n = recv(static_cast<int>(socket), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // Reached at end of stream, on an error, or when MSG_DONTWAIT finds nothing more to read.
    return;
  }
}

int SeamReplaceFile(const std::string& from, const std::string& to) {
  // rename replaces an existing target in one step, but works only within one file system;
  // otherwise EXDEV comes back.
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool SeamRandom(void* data, std::size_t length) {
  // RAND_bytes takes an int, so the length is tested before the cast.
  return length <= INT_MAX &&
         RAND_bytes(static_cast<unsigned char*>(data), static_cast<int>(length)) == 1;
}

bool SeamPbkdf2Sha256(const void* password, std::size_t passwordLength, const void* salt,
                      std::size_t saltLength, uint32_t iterations, void* out,
                      std::size_t outLength) {
  // OpenSSL takes these four as int; a larger value would change in the casts below.
  if (passwordLength > INT_MAX || saltLength > INT_MAX || outLength > INT_MAX ||
      iterations > INT_MAX) {
    return false;
  }
  return PKCS5_PBKDF2_HMAC(static_cast<const char*>(password), static_cast<int>(passwordLength),
                           static_cast<const unsigned char*>(salt), static_cast<int>(saltLength),
                           static_cast<int>(iterations), EVP_sha256(), static_cast<int>(outLength),
                           static_cast<unsigned char*>(out)) == 1;
}

bool SeamEqualConstantTime(const void* a, const void* b, std::size_t length) {
  // The time taken does not depend on where the first difference lies, as it could with memcmp.
  return CRYPTO_memcmp(a, b, length) == 0;
}

void SeamCleanse(void* data, std::size_t length) {
  // A plain memset on a buffer that is not read again may be optimized away; this call is not.
  OPENSSL_cleanse(data, length);
}

}  // namespace cpiclb
