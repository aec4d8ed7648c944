// POSIX side of the seam: BSD sockets and OpenSSL's libcrypto.
#include "tcp_seam.h"
#include "posix/tcp_openssl.h"
#include "tcp_diag.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

namespace cpictcp {
namespace {

constexpr int kListenBacklog = 64;

// strerror_r has two forms: the GNU one returns the text (not always in the buffer), the POSIX one
// fills the buffer and returns 0.
[[maybe_unused]] const char* ErrorTextOf(const char* text, const char*) {
  return text;
}
[[maybe_unused]] const char* ErrorTextOf(int rc, const char* buffer) {
  return rc == 0 ? buffer : "unknown error";
}

// getaddrinfo has its own error numbers; a name that does not resolve reads as "no such host".
int ResolveError(int gai_error) {
  if (gai_error == EAI_SYSTEM) return errno;
  if (gai_error == EAI_MEMORY) return ENOMEM;
  return EHOSTUNREACH;
}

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
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list->head);
  return rc == 0 ? 0 : ResolveError(rc);
}

void SetNoDelay(int fd) {
  // The provider gathers each flush into whole writes itself; Nagle would only add latency to
  // the turn that follows.
  // Without it the connection still works, only its turns take longer: not worth failing for.
  int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int rc = poll(&p, 1, timeout_ms);
    if (rc >= 0) return rc;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

std::string SeamErrorText(int code) {
  char buffer[256] = "";
  return ErrorTextOf(strerror_r(code, buffer, sizeof buffer), buffer);
}

Socket SeamListen(const std::string& host, uint16_t port, uint16_t* bound_port, int* error) {
  AddressList list;
  if (int rc = Resolve(host, port, true, &list); rc != 0) {
    *error = rc;
    return kNoSocket;
  }
  int last_error = EADDRNOTAVAIL;
  for (addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, kListenBacklog) != 0) {
      last_error = errno;
      close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
      last_error = errno;
      close(fd);
      continue;
    }
    if (bound.ss_family == AF_INET6) {
      *bound_port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    } else {
      *bound_port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    return fd;
  }
  *error = last_error;
  return kNoSocket;
}

Socket SeamAccept(Socket listener, std::string* peer, int* error) {
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const int fd = accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&from),
                           &from_length, SOCK_CLOEXEC);
    if (fd >= 0) {
      SetNoDelay(fd);
      char host[NI_MAXHOST] = "?";
      char port[NI_MAXSERV] = "?";
      getnameinfo(reinterpret_cast<sockaddr*>(&from), from_length, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
      SetPeerText(host, port, from.ss_family == AF_INET6, peer);
      return fd;
    }
    if (errno != EINTR) {
      *error = errno;
      return kNoSocket;
    }
  }
}

Socket SeamConnect(const std::string& host, uint16_t port, int timeout_ms, int* error) {
  AddressList list;
  if (int rc = Resolve(host, port, false, &list); rc != 0) {
    *error = rc;
    return kNoSocket;
  }
  int last_error = ECONNREFUSED;
  for (addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      rc = WaitFor(fd, POLLOUT, timeout_ms);
      if (rc == 0) {
        last_error = ETIMEDOUT;
        close(fd);
        continue;
      }
      int so_error = 0;
      socklen_t so_length = sizeof so_error;
      if (rc < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_length) != 0) {
        so_error = errno;
      }
      rc = so_error == 0 ? 0 : -1;
      errno = so_error;
    }
    if (rc != 0) {
      last_error = errno;
      close(fd);
      continue;
    }
    if (!SeamSetBlocking(fd, true, &last_error)) {
      close(fd);
      continue;
    }
    SetNoDelay(fd);
    return fd;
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
    case EHOSTDOWN:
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

void SeamClose(Socket socket) {
  if (socket == kNoSocket) return;
  const int fd = static_cast<int>(socket);
  shutdown(fd, SHUT_WR);
  close(fd);
}

void SeamDiscardPending(Socket socket) {
  if (socket == kNoSocket) return;
  // Bounded, so that a partner that keeps sending cannot hold the caller here.
  constexpr int kMaxReads = 64;
  unsigned char scratch[16 * 1024];
  for (int i = 0; i < kMaxReads; ++i) {
    const ssize_t n = recv(static_cast<int>(socket), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

int SeamWaitReadable(Socket socket, int timeout_ms, int* error) {
  const int rc = WaitFor(static_cast<int>(socket), POLLIN, timeout_ms);
  if (rc < 0) *error = errno;
  return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

long SeamRecvSome(Socket socket, void* data, std::size_t length, int* error) {
  for (;;) {
    const ssize_t n = recv(static_cast<int>(socket), data, length, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return 0;
    *error = errno;
    return -1;
  }
}

long SeamSendSome(Socket socket, const void* data, std::size_t length, int* error) {
  for (;;) {
    const ssize_t n = send(static_cast<int>(socket), data, length, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    *error = errno;
    return -1;
  }
}

bool SeamSetBlocking(Socket socket, bool blocking, int* error) {
  const int fd = static_cast<int>(socket);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0) {
    *error = errno;
    return false;
  }
  return true;
}

int SeamSetKeepAlive(Socket socket, int seconds) {
  const int fd = static_cast<int>(socket);
  // Probes start after half the time, three of them in the other half; unacknowledged bytes are
  // given up after the whole time.
  int on = 1;
  int idle = seconds / 2 > 0 ? seconds / 2 : 1;
  int interval = seconds / 6 > 0 ? seconds / 6 : 1;
  int count = 3;
  unsigned int user_timeout = static_cast<unsigned int>(seconds) * 1000u;
  const bool set =
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0 &&
      setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) == 0;
  return set ? 0 : errno;
}

int SeamReplaceFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int SeamFileStamp(const std::string& path, FileStamp* stamp) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return errno;
  stamp->size = static_cast<uint64_t>(info.st_size);
  stamp->modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  stamp->identity = static_cast<uint64_t>(info.st_ino) ^ (static_cast<uint64_t>(info.st_dev) << 32);
  stamp->mode = static_cast<uint32_t>(info.st_mode & 07777);
  return 0;
}

namespace {

void OwnershipOf(const struct stat& info, FileOwnership* ownership) {
  ownership->by_self = info.st_uid == geteuid();
  ownership->by_root = info.st_uid == 0;
  ownership->others_read = (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
  ownership->others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  ownership->mode = static_cast<unsigned>(info.st_mode & 07777);
  ownership->owner = "uid " + std::to_string(info.st_uid);
}

}  // namespace

int SeamFileOwnership(const std::string& path, FileOwnership* ownership) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return errno;
  OwnershipOf(info, ownership);
  return 0;
}

int SeamOpenFileOwnership(std::FILE* file, FileOwnership* ownership) {
  struct stat info {};
  if (fstat(fileno(file), &info) != 0) return errno;
  OwnershipOf(info, ownership);
  return 0;
}

int SeamCheckRunFolder(const std::string& path, std::string* why) {
  // Where to go instead: a folder of the user's own, which nobody else can put files in.
  static constexpr char kInstead[] =
      "; name a folder of this user's own in the rundir statement, one that only its owner may "
      "write to (for example one made with mkdir -m 700)";
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    const int code = errno;
    *why = "run folder " + path + ": " + SeamErrorText(code);
    return code;
  }
  if (!S_ISDIR(info.st_mode)) {
    *why = "run folder " + path + " is not a directory";
    return ENOTDIR;
  }
  // Sticky or not: in a folder others may write to, another user can create an address file or
  // a lock before this user does, and the partners or the listener would take hers.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    *why = "run folder " + path + " may be written by other users (mode " + mode +
           "); another user could plant address files or locks there" + kInstead;
    return EPERM;
  }
  if (info.st_uid != geteuid() && info.st_uid != 0) {
    *why = "run folder " + path + " belongs to another user (uid " + std::to_string(info.st_uid) +
           ")" + kInstead;
    return EPERM;
  }
  return 0;
}

int SeamPublishFile(const std::string& path, const std::string& text) {
  StartOpenSsl();
  // A name of our own beside the target; O_EXCL and O_NOFOLLOW refuse anything already there,
  // a planted link included, and rename replaces a link at the target itself, never its target.
  unsigned char tag[8];
  if (RAND_bytes(tag, sizeof tag) != 1) return EIO;
  char suffix[2 * sizeof tag + 1];
  // Two digits and the NUL fit each place exactly.
  for (std::size_t i = 0; i < sizeof tag; ++i)
    (void)std::snprintf(suffix + 2 * i, 3, "%02x", tag[i]);
  const std::string temporary = path + "." + suffix + ".tmp";
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return errno;
  // The mode asked for is subject to the umask; the file is made exactly owner-writable.
  const char* p = text.data();
  std::size_t left = text.size();
  int failure = fchmod(fd, 0640) == 0 ? 0 : errno;
  while (left > 0 && failure == 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno != EINTR) failure = errno;
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  if (close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) unlink(temporary.c_str());
  return failure;
}

int SeamReadSmallFile(const std::string& path, std::size_t max_bytes, std::string* text) {
  // A link at the name is not followed: only the owner of the folder puts a file there.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return errno;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return EINVAL;
  }
  text->clear();
  char chunk[512];
  int failure = 0;
  while (text->size() <= max_bytes) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    text->append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  if (failure == 0 && text->size() > max_bytes) failure = EFBIG;
  return failure;
}

int SeamRemoveFile(const std::string& path) {
  return unlink(path.c_str()) == 0 ? 0 : errno;
}

// A listener holds both kinds of lock: flock, which other openings in this process see too,
// and a record lock on the first byte, which is what a Windows program under Wine takes and
// looks for.
FileLock SeamLockFile(const std::string& path, int* error) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = errno;
    return kNoLock;
  }
  struct flock record {};
  record.l_type = F_WRLCK;
  record.l_whence = SEEK_SET;
  record.l_start = 0;
  record.l_len = 1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fcntl(fd, F_SETLK, &record) != 0) {
    *error = errno == EWOULDBLOCK || errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
    close(fd);
    return kNoLock;
  }
  return fd;
}

void SeamUnlockFile(FileLock lock) {
  if (lock != kNoLock) close(static_cast<int>(lock));
}

bool SeamLockHeld(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared lock is refused only while a listener holds its exclusive one; a listener under
  // Wine shows as a record lock of another process.
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!held) {
    struct flock record {};
    record.l_type = F_WRLCK;
    record.l_whence = SEEK_SET;
    record.l_start = 0;
    record.l_len = 1;
    held = fcntl(fd, F_GETLK, &record) == 0 && record.l_type != F_UNLCK;
  }
  // Closing drops this process's record locks on the file; the caller never asks about a lock
  // it holds itself.
  close(fd);
  return held;
}

std::FILE* SeamOpenPrivateFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "a");
  if (file == nullptr) close(fd);
  return file;
}

namespace {

struct ThreadStart {
  void (*body)(void*);
  void* argument;
};

// Threads whose body has returned wait a while for the next start instead of ending, so that a
// connection's attach costs no thread start and end (a stack mapped and unmapped, which every
// other thread of the process feels). Bounded: beyond kMaxKeptThreads a finished thread ends,
// and a kept one ends after kKeptIdle without work.
constexpr std::size_t kMaxKeptThreads = 16;
constexpr auto kKeptIdle = std::chrono::seconds(30);

struct KeptThreads {
  std::mutex mutex;
  std::condition_variable work;
  // Starts handed over and not yet taken; never more than the threads waiting, so the ring
  // cannot overflow and every start handed over is run.
  ThreadStart starts[kMaxKeptThreads] = {};
  std::size_t first = 0;
  std::size_t handed = 0;
  std::size_t waiting = 0;
};

KeptThreads& TheKeptThreads() {
  // Never destroyed: kept threads may be waiting while the process exits.
  static KeptThreads* kept = new KeptThreads;
  return *kept;
}

// Gives the start to a waiting kept thread; false when none is waiting.
bool HandToKeptThread(const ThreadStart& start) {
  KeptThreads& kept = TheKeptThreads();
  try {
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.waiting <= kept.handed) return false;
    kept.starts[(kept.first + kept.handed) % kMaxKeptThreads] = start;
    ++kept.handed;
  } catch (...) {
    return false;
  }
  kept.work.notify_one();
  return true;
}

// Waits for the next start; false when the thread is to end instead.
bool NextStart(ThreadStart* next) {
  KeptThreads& kept = TheKeptThreads();
  try {
    std::unique_lock<std::mutex> lock(kept.mutex);
    if (kept.waiting >= kMaxKeptThreads) return false;
    ++kept.waiting;
    const bool got = kept.work.wait_for(lock, kKeptIdle, [&] { return kept.handed > 0; });
    --kept.waiting;
    if (!got) return false;
    *next = kept.starts[kept.first];
    kept.first = (kept.first + 1) % kMaxKeptThreads;
    --kept.handed;
    return true;
  } catch (...) {
    return false;
  }
}

void RunBody(const ThreadStart& start) {
  // An exception must not end the host's process: the body's own objects close what it held as
  // it unwinds, and the thread ends.
  try {
    start.body(start.argument);
  } catch (...) {
    try {
      Log("a thread of the provider ended on an unexpected failure (out of memory?)");
    } catch (...) {
    }
  }
}

void* RunThread(void* start) {
  ThreadStart next = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  do {
    RunBody(next);
  } while (NextStart(&next));
  return nullptr;
}

}  // namespace

void SeamAtProcessEnd(void (*cleanup)()) {
  // Kept loaded: a handler for quick_exit is not dropped when its library is closed.
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&SeamAtProcessEnd), &self) != 0 && self.dli_fname != nullptr) {
    dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
  // Registration fails only past the 32 handlers the standard promises; the files are then left
  // behind, as after a crash.
  (void)std::atexit(cleanup);
  (void)std::at_quick_exit(cleanup);
}

bool SeamStartThread(void (*body)(void*), void* argument, int* error) {
  if (InjectedThreadFailure(error)) return false;
  if (HandToKeptThread(ThreadStart{body, argument})) return true;
  auto* start = new (std::nothrow) ThreadStart{body, argument};
  if (start == nullptr) {
    *error = ENOMEM;
    return false;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, RunThread, start);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete start;
    *error = rc;
    return false;
  }
  return true;
}

bool SeamRandom(void* data, std::size_t length) {
  StartOpenSsl();
  return length <= INT_MAX &&
         RAND_bytes(static_cast<unsigned char*>(data), static_cast<int>(length)) == 1;
}

bool SeamPbkdf2Sha256(const void* password, std::size_t password_length, const void* salt,
                      std::size_t salt_length, uint32_t iterations, void* out,
                      std::size_t out_length) {
  StartOpenSsl();
  if (password_length > INT_MAX || salt_length > INT_MAX || out_length > INT_MAX ||
      iterations > INT_MAX) {
    return false;
  }
  return PKCS5_PBKDF2_HMAC(static_cast<const char*>(password), static_cast<int>(password_length),
                           static_cast<const unsigned char*>(salt), static_cast<int>(salt_length),
                           static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out_length),
                           static_cast<unsigned char*>(out)) == 1;
}

bool SeamEqualConstantTime(const void* a, const void* b, std::size_t length) {
  return CRYPTO_memcmp(a, b, length) == 0;
}

void SeamCleanse(void* data, std::size_t length) {
  OPENSSL_cleanse(data, length);
}

}  // namespace cpictcp
