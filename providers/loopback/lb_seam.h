// lb_seam.h: every socket, crypto and file-system call of the loopback provider that differs
// between systems. The rest of the provider is portable C++; posix/lb_seam.cpp and
// winnt/lb_seam.cpp supply these names.
//
// Failures come back as an errno-style number, the detail the provider leaves in errno when a
// verb returns CM_PRODUCT_SPECIFIC_ERROR.
#ifndef CPICLB_LB_SEAM_H
#define CPICLB_LB_SEAM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace cpiclb {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// Waits at most this long; kWaitForever blocks.
inline constexpr int kWaitForever = -1;

// A listening TCP socket on host:port (port 0: any free port, which *boundPort then holds).
Socket SeamListen(const std::string& host, uint16_t port, uint16_t* boundPort, int* error);
// The next connection on a listening socket; kNoSocket and *error on failure.
Socket SeamAccept(Socket listener, int* error);
// A connection to host:port, given up after timeoutMs.
Socket SeamConnect(const std::string& host, uint16_t port, int timeoutMs, int* error);
// True when a connection error means that the partner is not there now (refused, timed out,
// unreachable) rather than a failure of this system.
bool SeamPartnerUnreachable(int error);

// Writes all length bytes; false and *error when the connection failed.
bool SeamSendAll(Socket socket, const void* data, std::size_t length, int* error);

enum class RecvResult { kOk, kClosed, kTimeout, kError };
// Reads exactly length bytes. kClosed: the partner closed the connection first (also in the
// middle of the bytes); kTimeout: nothing complete within timeoutMs; kError sets *error.
RecvResult SeamRecvAll(Socket socket, void* data, std::size_t length, int timeoutMs, int* error);
// True when a read would not block: bytes, end of stream or an error are waiting.
bool SeamReadable(Socket socket);
// Sends what is queued, then closes; the partner reads end of stream after the last byte.
void SeamClose(Socket socket);
// Reads and drops whatever has already arrived, without waiting. Closing a connection with
// unread bytes would reset it, and a reset can cost the partner the last frame sent to it.
void SeamDiscardPending(Socket socket);

// Puts the file from in place of the file to, replacing it whole if it exists; 0 or an
// errno-style number.
int SeamReplaceFile(const std::string& from, const std::string& to);

// Cryptographically strong random bytes; false when the source failed.
bool SeamRandom(void* data, std::size_t length);
// PBKDF2 with HMAC-SHA256; false when the library failed.
bool SeamPbkdf2Sha256(const void* password, std::size_t passwordLength, const void* salt,
                      std::size_t saltLength, uint32_t iterations, void* out,
                      std::size_t outLength);
// Compares in time independent of where the bytes differ.
bool SeamEqualConstantTime(const void* a, const void* b, std::size_t length);
// Overwrites memory in a way the compiler cannot drop.
void SeamCleanse(void* data, std::size_t length);

}  // namespace cpiclb

#endif  // CPICLB_LB_SEAM_H
