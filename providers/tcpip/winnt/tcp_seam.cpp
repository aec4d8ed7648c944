// Windows side of the seam: Winsock 2 and the system's BCrypt library.
//
// Errors are given as the C runtime's errno numbers (ECONNREFUSED and the like, which msvcrt and
// its headers define alike), not as Winsock's own, so that the engine and a host reading errno
// after CM_PRODUCT_SPECIFIC_ERROR see the same numbers as from any other C library call.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// Winsock 2 must come before windows.h, and bcrypt.h after it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "tcp_diag.h"
#include "tcp_seam.h"

namespace cpictcp {
namespace {

constexpr int kListenBacklog = 64;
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

// Winsock is started once per process and stays up: detached listener threads may use it until
// the process ends.
int StartWinsock() {
  static const int result = [] {
    WSADATA data;
    const int rc = WSAStartup(MAKEWORD(2, 2), &data);
    return rc == 0 ? 0 : ErrnoFromWsa(rc);
  }();
  return result;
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
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list->head);
  if (rc == 0) return 0;
  // A name that does not resolve reads as "no such host", as on other systems.
  return rc == WSA_NOT_ENOUGH_MEMORY || rc == EAI_MEMORY ? ENOMEM : EHOSTUNREACH;
}

// A socket no program started later inherits, so that a child cannot keep a conversation open.
SOCKET NewSocket(const addrinfo& a, int* error) {
  const SOCKET s = socket(a.ai_family, a.ai_socktype, a.ai_protocol);
  if (s == INVALID_SOCKET) {
    *error = LastSocketError();
    return INVALID_SOCKET;
  }
  if (SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0) == 0) {
    *error = LastSocketError();
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

void SetNoDelay(SOCKET s) {
  // The provider gathers each flush into whole writes itself; Nagle would only add latency to
  // the turn that follows.
  // Without it the connection still works, only its turns take longer: not worth failing for.
  BOOL on = TRUE;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

bool SetBlocking(SOCKET s, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

// select on one socket: > 0 ready, 0 timed out, < 0 failed. kWaitForever waits without limit.
int WaitReadable(SOCKET s, int timeout_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return select(0, &readable, nullptr, nullptr, timeout_ms == kWaitForever ? nullptr : &limit);
}

SOCKET AsSocket(Socket socket) {
  return static_cast<SOCKET>(socket);
}

Socket AsHandle(SOCKET s) {
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

}  // namespace

std::string SeamErrorText(int code) {
  // msvcrt keeps strerror's text in a buffer of the calling thread.
  return std::strerror(code);
}

Socket SeamListen(const std::string& host, uint16_t port, uint16_t* bound_port, int* error) {
  if (int rc = StartWinsock(); rc != 0) {
    *error = rc;
    return kNoSocket;
  }
  AddressList list;
  if (int rc = Resolve(host, port, true, &list); rc != 0) {
    *error = rc;
    return kNoSocket;
  }
  int last_error = EADDRNOTAVAIL;
  for (addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    const SOCKET s = NewSocket(*a, &last_error);
    if (s == INVALID_SOCKET) continue;
    // Windows lets a second socket bind a port in use unless the first claims it alone.
    BOOL on = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0 ||
        bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 ||
        listen(s, kListenBacklog) != 0) {
      last_error = LastSocketError();
      closesocket(s);
      continue;
    }
    sockaddr_storage bound{};
    int bound_length = sizeof bound;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
      last_error = LastSocketError();
      closesocket(s);
      continue;
    }
    if (bound.ss_family == AF_INET6) {
      *bound_port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    } else {
      *bound_port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    return AsHandle(s);
  }
  *error = last_error;
  return kNoSocket;
}

Socket SeamAccept(Socket listener, std::string* peer, int* error) {
  for (;;) {
    sockaddr_storage from{};
    int from_length = sizeof from;
    const SOCKET s = accept(AsSocket(listener), reinterpret_cast<sockaddr*>(&from), &from_length);
    if (s != INVALID_SOCKET) {
      // Not inheritable, or not kept: a program started later could hold the conversation open.
      if (SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0) == 0) {
        *error = LastSocketError();
        closesocket(s);
        return kNoSocket;
      }
      SetNoDelay(s);
      char host[NI_MAXHOST] = "?";
      char port[NI_MAXSERV] = "?";
      getnameinfo(reinterpret_cast<sockaddr*>(&from), from_length, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
      SetPeerText(host, port, from.ss_family == AF_INET6, peer);
      return AsHandle(s);
    }
    const int code = WSAGetLastError();
    if (code != WSAEINTR) {
      *error = ErrnoFromWsa(code);
      return kNoSocket;
    }
  }
}

Socket SeamConnect(const std::string& host, uint16_t port, int timeout_ms, int* error) {
  if (int rc = StartWinsock(); rc != 0) {
    *error = rc;
    return kNoSocket;
  }
  AddressList list;
  if (int rc = Resolve(host, port, false, &list); rc != 0) {
    *error = rc;
    return kNoSocket;
  }
  int last_error = ECONNREFUSED;
  for (addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    const SOCKET s = NewSocket(*a, &last_error);
    if (s == INVALID_SOCKET) continue;
    // Non-blocking, so that the time-out is ours and not the system's.
    int failure = 0;
    if (!SetBlocking(s, false)) {
      failure = LastSocketError();
    } else if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      const int code = WSAGetLastError();
      if (code != WSAEWOULDBLOCK) {
        failure = ErrnoFromWsa(code);
      } else {
        // Writable: connected; in the exception set: refused or failed.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        const int rc =
            select(0, nullptr, &writable, &failed, timeout_ms == kWaitForever ? nullptr : &limit);
        if (rc == 0) {
          failure = ETIMEDOUT;
        } else if (rc < 0) {
          failure = LastSocketError();
        } else {
          int so_error = 0;
          int so_length = sizeof so_error;
          if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_length) !=
              0) {
            failure = LastSocketError();
          } else if (so_error != 0) {
            failure = ErrnoFromWsa(so_error);
          } else if (FD_ISSET(s, &failed)) {
            failure = ECONNREFUSED;
          }
        }
      }
    }
    if (failure == 0 && !SetBlocking(s, true)) failure = LastSocketError();
    if (failure != 0) {
      last_error = failure;
      closesocket(s);
      continue;
    }
    SetNoDelay(s);
    return AsHandle(s);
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
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const int chunk = static_cast<int>(length < kMaxChunk ? length : kMaxChunk);
    const int n = send(AsSocket(socket), p, chunk, 0);
    if (n == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      if (code == WSAEINTR) continue;
      *error = ErrnoFromWsa(code);
      return false;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

void SeamClose(Socket socket) {
  if (socket == kNoSocket) return;
  const SOCKET s = AsSocket(socket);
  // The end of stream follows the last byte queued; closesocket alone could drop it.
  shutdown(s, SD_SEND);
  closesocket(s);
}

void SeamDiscardPending(Socket socket) {
  if (socket == kNoSocket) return;
  // Bounded, so that a partner that keeps sending cannot hold the caller here.
  constexpr int kMaxReads = 64;
  char scratch[16 * 1024];
  const SOCKET s = AsSocket(socket);
  for (int i = 0; i < kMaxReads; ++i) {
    if (WaitReadable(s, 0) <= 0) return;
    if (recv(s, scratch, sizeof scratch, 0) <= 0) return;
  }
}

int SeamWaitReadable(Socket socket, int timeout_ms, int* error) {
  const int rc = WaitReadable(AsSocket(socket), timeout_ms);
  if (rc < 0) *error = LastSocketError();
  return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

long SeamRecvSome(Socket socket, void* data, std::size_t length, int* error) {
  const int chunk = static_cast<int>(length < kMaxChunk ? length : kMaxChunk);
  for (;;) {
    const int n = recv(AsSocket(socket), static_cast<char*>(data), chunk, 0);
    if (n >= 0) return n;
    const int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (code == WSAECONNRESET || code == WSAECONNABORTED) return 0;
    *error = ErrnoFromWsa(code);
    return -1;
  }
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

bool SeamSetBlocking(Socket socket, bool blocking, int* error) {
  if (SetBlocking(AsSocket(socket), blocking)) return true;
  *error = LastSocketError();
  return false;
}

int SeamSetKeepAlive(Socket socket, int seconds) {
  // Probes start after half the time, one a second after that (Windows sends ten).
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(seconds > 1 ? seconds / 2 : 1) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(seconds > 20 ? seconds / 20 : 1) * 1000;
  DWORD returned = 0;
  return WSAIoctl(AsSocket(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
                  &returned, nullptr, nullptr) == 0
             ? 0
             : LastSocketError();
}

int SeamFileStamp(const std::string& path, FileStamp* stamp) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) == 0) return ENOENT;
  stamp->size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  stamp->modified = static_cast<int64_t>((uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                         data.ftLastWriteTime.dwLowDateTime);
  stamp->identity = 0;
  return 0;
}

// Owners and modes decide nothing here: a folder's access list keeps a profile's files from
// other users, so every file reads as this user's own and private.
int SeamFileOwnership(const std::string& path, FileOwnership* ownership) {
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return ENOENT;
  *ownership = FileOwnership{};
  return 0;
}

int SeamOpenFileOwnership(std::FILE*, FileOwnership* ownership) {
  *ownership = FileOwnership{};
  return 0;
}

int SeamCheckRunFolder(const std::string& path, std::string* why) {
  // Who may write to a folder is its access list's business on Windows; only that it is a
  // folder is checked here.
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *why = "run folder " + path + " is not a directory";
    return ENOTDIR;
  }
  return 0;
}

int SeamPublishFile(const std::string& path, const std::string& text) {
  unsigned char tag[8];
  if (!SeamRandom(tag, sizeof tag)) return EIO;
  char suffix[2 * sizeof tag + 1];
  for (std::size_t i = 0; i < sizeof tag; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", tag[i]);
  const std::string temporary = path + "." + suffix + ".tmp";
  // CREATE_NEW refuses anything already at the name, a planted link included.
  const HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EACCES;
  DWORD written = 0;
  const bool ok =
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
      written == text.size();
  CloseHandle(file);
  const int failure = ok ? SeamReplaceFile(temporary, path) : EIO;
  if (failure != 0) DeleteFileA(temporary.c_str());
  return failure;
}

int SeamReadSmallFile(const std::string& path, std::size_t max_bytes, std::string* text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return errno != 0 ? errno : ENOENT;
  text->clear();
  char chunk[512];
  std::size_t n = 0;
  while (text->size() <= max_bytes && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    text->append(chunk, n);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return EIO;
  return text->size() > max_bytes ? EFBIG : 0;
}

int SeamRemoveFile(const std::string& path) {
  return DeleteFileA(path.c_str()) != 0 ? 0 : ENOENT;
}

// A lock on the first byte, which Wine makes a record lock that a Linux listener's partners see
// as well.
FileLock SeamLockFile(const std::string& path, int* error) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = EACCES;
    return kNoLock;
  }
  OVERLAPPED at{};
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) == 0) {
    *error = GetLastError() == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : EACCES;
    CloseHandle(file);
    return kNoLock;
  }
  return reinterpret_cast<FileLock>(file);
}

void SeamUnlockFile(FileLock lock) {
  if (lock != kNoLock) CloseHandle(reinterpret_cast<HANDLE>(lock));
}

bool SeamLockHeld(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED at{};
  const bool free =
      LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
  if (free) UnlockFileEx(file, 0, 1, 0, &at);
  CloseHandle(file);
  return !free;
}

std::FILE* SeamOpenPrivateFile(const std::string& path) {
  // A new file takes its folder's access list, which on Windows already keeps a profile's
  // files from other users.
  return std::fopen(path.c_str(), "a");
}

void SeamAtProcessEnd(void (*cleanup)()) {
  // The C library here has no quick_exit: the cleanup runs on exit only.
  std::atexit(cleanup);
}

bool SeamStartThread(void (*body)(void*), void* argument, int* error) {
  if (InjectedThreadFailure(error)) return false;
  // An exception must not end the host's process: the body's own objects close what it held as
  // it unwinds, and the thread ends.
  auto guarded = [body, argument] {
    try {
      body(argument);
    } catch (...) {
      try {
        Log("a thread of the provider ended on an unexpected failure (out of memory?)");
      } catch (...) {
      }
    }
  };
  try {
    std::thread(guarded).detach();
    return true;
  } catch (const std::system_error&) {
    *error = EAGAIN;
  } catch (const std::bad_alloc&) {
    *error = ENOMEM;
  }
  return false;
}

int SeamReplaceFile(const std::string& from, const std::string& to) {
  // A partner reading the old file holds it open for a moment, and Windows refuses to replace an
  // open file; a few short retries ride that out.
  constexpr int kAttempts = 50;
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return 0;
    const DWORD code = GetLastError();
    const bool busy = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
    if (!busy || attempt + 1 >= kAttempts) {
      switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
          return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
          return EACCES;
        case ERROR_DISK_FULL:
          return ENOSPC;
        default:
          return EIO;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool SeamRandom(void* data, std::size_t length) {
  auto* p = static_cast<unsigned char*>(data);
  while (length > 0) {
    const ULONG chunk = static_cast<ULONG>(length < kMaxChunk ? length : kMaxChunk);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    p += chunk;
    length -= chunk;
  }
  return true;
}

bool SeamPbkdf2Sha256(const void* password, std::size_t password_length, const void* salt,
                      std::size_t salt_length, uint32_t iterations, void* out,
                      std::size_t out_length) {
  if (password_length > ULONG_MAX || salt_length > ULONG_MAX || out_length > ULONG_MAX ||
      iterations == 0) {
    return false;
  }
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                  BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
    return false;
  }
  // The API takes non-const pointers but only reads the password and the salt.
  unsigned char empty = 0;
  auto* password_bytes =
      password_length > 0 ? static_cast<PUCHAR>(const_cast<void*>(password)) : &empty;
  auto* salt_bytes = salt_length > 0 ? static_cast<PUCHAR>(const_cast<void*>(salt)) : &empty;
  const NTSTATUS status =
      BCryptDeriveKeyPBKDF2(algorithm, password_bytes, static_cast<ULONG>(password_length),
                            salt_bytes, static_cast<ULONG>(salt_length), iterations,
                            static_cast<PUCHAR>(out), static_cast<ULONG>(out_length), 0);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return BCRYPT_SUCCESS(status);
}

bool SeamEqualConstantTime(const void* a, const void* b, std::size_t length) {
  const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
  unsigned char difference = 0;
  for (std::size_t i = 0; i < length; ++i) difference |= static_cast<unsigned char>(x[i] ^ y[i]);
  return difference == 0;
}

void SeamCleanse(void* data, std::size_t length) {
  // Stores through a volatile pointer may not be dropped, even to memory about to be freed.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < length; ++i) p[i] = 0;
}

}  // namespace cpictcp
