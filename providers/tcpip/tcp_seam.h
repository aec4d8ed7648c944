// tcp_seam.h: every socket, crypto and file-system call of the TCP/IP provider that differs
// between systems. The rest of the provider is portable C++; posix/tcp_seam.cpp and
// winnt/tcp_seam.cpp supply these names.
//
// Failures come back as an errno-style number, the detail the provider leaves in errno when a
// verb returns CM_PRODUCT_SPECIFIC_ERROR.
#ifndef CPICTCP_TCP_SEAM_H
#define CPICTCP_TCP_SEAM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
// The next connection on a listening socket, and the partner's address as text; kNoSocket and
// *error on failure.
Socket SeamAccept(Socket listener, std::string* peer, int* error);
// A connection to host:port, given up after timeout_ms.
Socket SeamConnect(const std::string& host, uint16_t port, int timeout_ms, int* error);
// True when a connection error means that the partner is not there now (refused, timed out,
// unreachable) rather than a failure of this system.
bool SeamPartnerUnreachable(int error);

// Writes all length bytes; false and *error when the connection failed.
bool SeamSendAll(Socket socket, const void* data, std::size_t length, int* error);

// What a read of a connection came to. kClosed: the partner closed the connection first (also
// in the middle of the bytes); kTimeout: nothing complete within the time; kError sets *error.
enum class RecvResult { kOk, kClosed, kTimeout, kError };
// Sends what is queued, then closes; the partner reads end of stream after the last byte.
void SeamClose(Socket socket);
// Reads and drops whatever has already arrived, without waiting. Closing a connection with
// unread bytes would reset it, and a reset can cost the partner the last frame sent to it.
void SeamDiscardPending(Socket socket);

// Waits for the partner's bytes: 1 readable (bytes, end of stream or an error), 0 nothing
// within timeout_ms, -1 and *error on failure. kWaitForever waits without limit.
int SeamWaitReadable(Socket socket, int timeout_ms, int* error);
// Reads what has arrived, at most length bytes, blocking until something has: > 0 bytes, 0
// when the partner closed (or reset) the connection, < 0 and *error on failure.
long SeamRecvSome(Socket socket, void* data, std::size_t length, int* error);
// One send of at most length bytes: the count sent, 0 when a non-blocking socket takes nothing
// now, or -1 and *error when the connection failed.
long SeamSendSome(Socket socket, const void* data, std::size_t length, int* error);
// Makes the socket's sends and receives wait (blocking) or not; false and *error when the system
// refused. A non-blocking receive with nothing to take fails with EWOULDBLOCK.
bool SeamSetBlocking(Socket socket, bool blocking, int* error);
// TCP keep-alive, so that a partner whose machine or process died is given up within about
// seconds, also while bytes to it are still unacknowledged. 0, or the error that left it unset.
[[nodiscard]] int SeamSetKeepAlive(Socket socket, int seconds);

// The partner's address as SeamAccept gives it: host:port, [host]:port for IPv6.
void SetPeerText(const char* host, const char* port, bool v6, std::string* peer);
// True when a test asked (CPICTCP_FAIL_THREAD_STARTS, a count) that thread starts fail and this
// one is among them; *error is then EAGAIN. Each SeamStartThread asks before it starts one.
bool InjectedThreadFailure(int* error);

// Puts the file from in place of the file to, replacing it whole if it exists; 0 or an
// errno-style number.
int SeamReplaceFile(const std::string& from, const std::string& to);

// What tells a changed file from the one read before.
struct FileStamp {
  uint64_t size = 0;
  int64_t modified = 0;  // nanoseconds where the system has them
  uint64_t identity = 0;
  uint32_t mode =
      0;  // the permission bits, so that a file made writable by others is looked at again
  bool operator==(const FileStamp&) const = default;
};
int SeamFileStamp(const std::string& path, FileStamp* stamp);

// Who owns a file and who else may use it, as far as the system tells. Where access lists
// rather than owners and modes decide (Windows), a file reads as this user's own and private.
struct FileOwnership {
  bool by_self = true;        // this process's user owns it
  bool by_root = false;       // the superuser owns it
  bool others_read = false;   // users other than the owner may read it (group or others)
  bool others_write = false;  // users other than the owner may write it
  unsigned mode = 0;          // the permission bits, for messages
  std::string owner;          // for messages: "uid 1001"
};
// Of the file at path, not through a link; 0 or an errno-style number (ENOENT when absent).
int SeamFileOwnership(const std::string& path, FileOwnership* ownership);
// Of a file already open, so that what was checked is what is used.
int SeamOpenFileOwnership(std::FILE* file, FileOwnership* ownership);

// 0 when the folder may hold address files: a directory owned by this user (or root) that only
// its owner may write to; a sticky folder others may write to (like /tmp) is refused too, since
// another user could still put files of hers there. Else an errno-style number and *why, which
// says what to use instead.
int SeamCheckRunFolder(const std::string& path, std::string* why);
// Writes text to a new file beside path (created new, so a link planted there is not followed;
// writable by the owner only, not readable by others) and renames it over path.
int SeamPublishFile(const std::string& path, const std::string& text);
// Reads at most max_bytes of a file, not through a link at path (where the system can tell); 0
// or an errno-style number.
int SeamReadSmallFile(const std::string& path, std::size_t max_bytes, std::string* text);
int SeamRemoveFile(const std::string& path);
// A file that one process at a time may hold: its handle, or kNoLock and *error (EWOULDBLOCK
// while another process holds it). Released when the process ends, however it ends.
using FileLock = std::intptr_t;
inline constexpr FileLock kNoLock = -1;
FileLock SeamLockFile(const std::string& path, int* error);
void SeamUnlockFile(FileLock lock);
// True while some process holds the lock file at path (a moment's look, which takes nothing).
bool SeamLockHeld(const std::string& path);
// Opens a file for appending, created readable and writable by the owner only.
std::FILE* SeamOpenPrivateFile(const std::string& path);

// Runs cleanup when the process ends by exit and, where the system has it, by quick_exit, which
// a tool stopped by a signal ends with. The provider's code then stays loaded for good, so the
// cleanup is never called into a library that was unloaded.
void SeamAtProcessEnd(void (*cleanup)());

// Starts a detached thread that runs body(argument); false and *error when the system cannot,
// with nothing started. The thread may be one kept from a body that has returned, so a body
// must not rely on what an earlier one left in thread-local storage. For tests,
// CPICTCP_FAIL_THREAD_STARTS=N makes starts fail as if the system had refused them until N have so
// failed in the process.
bool SeamStartThread(void (*body)(void*), void* argument, int* error);

// Cryptographically strong random bytes; false when the source failed.
bool SeamRandom(void* data, std::size_t length);
// PBKDF2 with HMAC-SHA256; false when the library failed.
bool SeamPbkdf2Sha256(const void* password, std::size_t password_length, const void* salt,
                      std::size_t salt_length, uint32_t iterations, void* out,
                      std::size_t out_length);
// Compares in time independent of where the bytes differ.
bool SeamEqualConstantTime(const void* a, const void* b, std::size_t length);
// Overwrites memory in a way the compiler cannot drop.
void SeamCleanse(void* data, std::size_t length);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_SEAM_H
