// tcp_link.h: one connection between two providers, plain TCP or TLS, read through a buffer and
// written one gathered buffer at a time. The link is where the provider waits on a connection's
// socket: the TLS engine underneath only turns bytes into bytes.
//
// A read takes what the buffer holds first; one system call then fills the buffer with as much
// as has arrived, so that many small records cost one call. A read of kDirectRead bytes or more
// goes straight to the caller's memory, and so does every ReadDirect.
#ifndef CPICTCP_TCP_LINK_H
#define CPICTCP_TCP_LINK_H

#include <cstddef>
#include <memory>
#include <string>

#include "tcp_limits.h"
#include "tcp_seam.h"
#include "tcp_tls.h"
#include "zep_deadline.h"

namespace cpictcp {

class Link {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{64} * 1024;
  // Past this, a copy through the buffer costs more than the system call it could save.
  static constexpr std::size_t kDirectRead = kBufferSize / 4;

  // Takes the socket (a blocking one) over, and the connection's place in the limit; both are
  // given back with the link, the socket first.
  Link(Socket socket, Slot connection);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // TLS over the connection from now on, its handshake driven here within timeout_ms; false
  // and *why when it failed (the link is then of no further use). peer_hash: the SHA-256 of the
  // partner's certificate.
  bool StartTls(const TlsContextPtr& context, bool server, int timeout_ms,
                unsigned char peer_hash[kCertificateHashLength], std::string* why,
                const TlsTicketPtr& ticket = nullptr);
  // TLS over the connection from now on, through an engine whose handshake was driven to kDone
  // elsewhere on this link's socket (made blocking again before it is handed over).
  void AdoptTls(TlsEnginePtr engine);
  bool secure() const { return tls_ != nullptr; }
  // The SHA-256 of the certificate the partner presented in the handshake (zeros without TLS).
  const unsigned char* PeerHash() const { return peer_hash_; }
  TlsEngine* tls() const { return tls_.get(); }
  Socket socket() const { return socket_; }

  // Exactly length bytes. kClosed: the partner closed first; kTimeout: nothing for timeout_ms
  // (kWaitForever: no limit) while waiting for more.
  RecvResult Read(void* data, std::size_t length, int timeout_ms, int* error);
  // What has arrived, at least one byte and at most room, waiting for it as Read does.
  RecvResult ReadSome(void* data, std::size_t room, std::size_t* got, int timeout_ms, int* error);
  // Read, but nothing beyond what is asked for is taken into the buffer: for a frame's header
  // when a large record is likely to follow it, which can then go straight to its caller.
  RecvResult ReadDirect(void* data, std::size_t length, int timeout_ms, int* error);
  // Bytes that a read can take without a system call.
  std::size_t Buffered() const;
  // True when a read would not block: bytes buffered or waiting on the connection.
  bool Readable();
  // Waits for something to read: 1 when there is (buffered, or bytes, end of stream or an error
  // on the connection), 0 after timeout_ms, -1 and *error on failure.
  int WaitReadable(int timeout_ms, int* error);
  // TLS: waits, at most timeout_ms, for the partner's next bytes and takes them into the engine,
  // in the one system call that a read then does not need; kOk at once when some are buffered.
  RecvResult AwaitTls(int timeout_ms, int* error);
  bool Write(const void* data, std::size_t length, int* error);
  // Overwrites the bytes already read out of the buffer (an attach's password among them); what
  // is still to be read stays.
  void CleanseRead();
  // Reads and drops whatever has already arrived, without waiting: closing a connection with
  // unread bytes would reset it, and a reset can cost the partner the last frame sent to it.
  void DiscardPending();

 private:
  // At least one byte into data, one system call at most when the time allows: false on end
  // of stream, time-out or failure, with the reason. due: the bytes are the rest of something
  // whose start has come (Read), so most likely here already.
  bool Fill(void* data, std::size_t room, std::size_t* got, const zep::Deadline& deadline, bool due,
            RecvResult* result, int* error);
  RecvResult Read(void* data, std::size_t length, int timeout_ms, bool direct, int* error);
  RecvResult ReadSome(void* data, std::size_t room, std::size_t* got, const zep::Deadline& deadline,
                      bool direct, bool due, int* error);
  // One system call's worth of the partner's bytes into data, *n of them (at least one), waiting
  // for them until the deadline; false on end of stream, time-out or failure, with the reason.
  // Bytes that are due are taken without a wait first, which saves the wait's system call when
  // they have come; others are waited for first, which saves a read that finds nothing.
  bool Receive(void* data, std::size_t room, const zep::Deadline& deadline, bool due, long* n,
               RecvResult* result, int* error);
  // The partner's bytes into the TLS engine, waiting for them until the deadline.
  bool ReceiveForTls(const zep::Deadline& deadline, bool due, RecvResult* result, int* error);
  // Everything the TLS engine has for the partner.
  bool SendTlsOutput(int* error);

  Slot connection_;  // first, so that it is given back last
  Socket socket_;
  TlsEnginePtr tls_;
  unsigned char peer_hash_[kCertificateHashLength] = {};
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  // How far into the buffer the partner's bytes have ever reached: only that part held them,
  // so only that part is wiped when the link goes (a connection of one short conversation uses
  // a few hundred bytes of the buffer, and wiping all of it cost more than its set-up's copies).
  std::size_t used_ = 0;
};

}  // namespace cpictcp

#endif  // CPICTCP_TCP_LINK_H
