// tcp_sys.h: what each system's files under posix/ and winnt/ supply to the portable halves of
// the seams (tcp_net.cpp, tcp_fs.cpp, tcp_thread.cpp): single system calls, or the few a call
// needs together, with the system's errors turned into errno-style numbers. Only the seams
// include this header.
#ifndef CPICTCP_TCP_SYS_H
#define CPICTCP_TCP_SYS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tcp_net.h"

namespace cpictcp::sys {

// Sockets

// Sockets usable in this process from now on: 0, or why not.
int StartNet();
// One address a name resolved to, as the system's socket calls take it.
struct Address {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  std::size_t length = 0;
  alignas(8) unsigned char bytes[128] = {};  // the room of a sockaddr_storage
};
// The addresses of host:port in the resolver's order (passive: to listen on). A name that does
// not resolve is EHOSTUNREACH.
int Resolve(const std::string& host, uint16_t port, bool passive, std::vector<Address>* out);
// A socket listening on the address, and the port it bound; kNoSocket and *error.
Socket ListenOn(const Address& address, int backlog, uint16_t* bound_port, int* error);
// A blocking socket connected to the address within timeout_ms; kNoSocket and *error
// (ETIMEDOUT when the time ran out).
Socket ConnectTo(const Address& address, int timeout_ms, int* error);
// The next connection on a listening socket, non-blocking when asked, and the partner's numeric
// host and port ("?" when the system cannot say); kNoSocket and *error.
Socket AcceptNext(Socket listener, bool non_blocking, std::string* host, std::string* port,
                  bool* v6, int* error);
// True where the connections a listening socket accepts take its TCP_NODELAY and keep-alive
// from it.
bool ListenerOptionsPassOn();
// Small writes go out at once rather than wait to be joined to later ones.
bool SetNoDelay(Socket socket, int* error);
// A receive that never waits: > 0 bytes, 0 at the end of stream, -1 and *error (EWOULDBLOCK when
// nothing has arrived).
long RecvNow(Socket socket, void* data, std::size_t length, int* error);

// Files

using File = std::intptr_t;
inline constexpr File kNoFile = -1;
// A new file for writing: anything already at the name (a link included) is refused; writable by
// its owner only, and readable by no one else but the owner's group.
int CreateNew(const std::string& path, File* file);
// A regular file for reading, not through a link at the name where the system can tell.
int OpenToRead(const std::string& path, File* file);
int WriteAll(File file, const void* data, std::size_t length);
// Up to length bytes: the count (0 at the end), or -1 and *error.
long ReadSome(File file, void* data, std::size_t length, int* error);
int CloseFile(File file);

// Threads

// Starts a detached thread that runs entry(argument); false and *error, nothing started.
bool StartDetached(void (*entry)(void*), void* argument, int* error);

}  // namespace cpictcp::sys

#endif  // CPICTCP_TCP_SYS_H
