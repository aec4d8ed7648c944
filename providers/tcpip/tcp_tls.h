// tcp_tls.h: TLS for the provider's connections, as an engine that works on bytes and never
// touches a socket. OpenSSL's libssl on Linux (posix/tls.cpp); the Windows build has no engine
// yet (winnt/tls.cpp says so), and its provider therefore runs only with `tls off`, on loopback
// addresses. Another engine (the system's own TLS on Windows) fits the same class: nothing above
// this header knows which one runs.
//
// Every session is TLS 1.3 with the library's default ciphers, and both sides present a
// certificate. The library checks neither name nor chain: which certificate an LU must present
// is the configuration's business (a pin or a CA file), checked by the caller once the
// handshake is done and before any byte of the conversation goes out.
//
// Driving an engine
// -----------------
// The engine holds the session's state and two byte queues: what the partner sent (filled by
// the driver through ReceiveRoom and Received) and what is to go to the partner (Output, emptied
// by the driver through Sent). It never waits and never calls the system, so one thread can
// drive any number of engines, each on its own non-blocking socket, from one poll loop:
//
//     for (;;) {
//       const TlsStep step = engine->Handshake();     // or Decrypt(...) on the data path
//       // 1. Whatever the step left in Output() goes out first, whatever the step answered
//       //    (after kFailed it is an alert for the partner, worth a try but not a wait).
//       //    On a non-blocking socket: send what it takes, Sent(n), and wait for the socket
//       //    to be writable while Output() is not empty.
//       // 2. Then by the answer:
//       //    kDone      the handshake is complete and nothing waits to go out: take
//       //               PeerDigest() and check it; on the data path, *got bytes are the
//       //               partner's data.
//       //    kWantWrite Output() holds bytes that must reach the partner before the engine can
//       //               go on: send them (step 1) and call again.
//       //    kWantRead  nothing more without the partner's bytes: wait for the socket to be
//       //               readable, receive into ReceiveRoom(), Received(n), call again. End of
//       //               stream or a reset from the socket means the partner is gone.
//       //    kClosed    the partner ended the session; nothing more comes.
//       //    kFailed    the session is broken for good; Failure() says why.
//     }
//
// A handshake driven by one thread may be handed, engine and socket together, to another that
// carries the conversation (Link::AdoptTls): the engine keeps whatever the partner has sent
// beyond the handshake. One engine is used by one thread at a time; engines of one context may
// run on any threads at once.
#ifndef CPICTCP_TCP_TLS_H
#define CPICTCP_TCP_TLS_H

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace cpictcp {

inline constexpr std::size_t kCertificateHashLength = 32;  // SHA-256

class TlsContext;
class TlsTicket;

struct TlsContextDeleter {
  void operator()(TlsContext* context) const;
};
using TlsContextPtr = std::shared_ptr<TlsContext>;
// What a client keeps of a finished session to resume it on a later connection to the same
// partner: a session ticket and the secrets that go with it, in memory only.
using TlsTicketPtr = std::shared_ptr<TlsTicket>;

// False in a build without a TLS engine.
bool SeamTlsAvailable();

// The context an LU's connections share, from its PEM key and certificate. Null and *why when a
// file cannot be read or the key does not belong to the certificate.
TlsContextPtr SeamTlsContext(const std::string& key_file, const std::string& cert_file,
                             std::string* why);

enum class TlsRole { kClient, kServer };

// What a step of the engine answers; see "Driving an engine" above.
enum class TlsStep { kDone, kWantRead, kWantWrite, kClosed, kFailed };

class TlsEngine {
 public:
  virtual ~TlsEngine() = default;

  // Received bytes in: where the next bytes from the socket go, then how many did. The room is
  // empty only when the engine already holds all it takes (a whole record at least, so that the
  // next step goes on without more) or when memory for it could not be had.
  virtual std::span<unsigned char> ReceiveRoom() = 0;
  virtual void Received(std::size_t count) = 0;
  // Bytes to send out, oldest first, then how many of them went.
  virtual std::span<const unsigned char> Output() const = 0;
  virtual void Sent(std::size_t count) = 0;

  // One step of the handshake; kDone only once it is complete and Output() is empty.
  virtual TlsStep Handshake() = 0;
  // The partner's data after the handshake: kDone with *got (at most room) bytes in data, or
  // the answer that says what must happen first.
  virtual TlsStep Decrypt(void* data, std::size_t room, std::size_t* got) = 0;
  // Makes records of length bytes of data and puts them in Output(); false when the session
  // is broken (Failure() says why).
  virtual bool Encrypt(const void* data, std::size_t length) = 0;
  // Puts the notice that the session ends in Output(), once; the partner's answer is not
  // awaited.
  virtual void Close() = 0;
  // Received bytes not yet returned by Decrypt, whether made into data yet or not.
  virtual std::size_t Buffered() const = 0;

  // The SHA-256 of the certificate the partner presented (DER); false when it presented none.
  // A resumed session names the certificate presented when the session was first made.
  virtual bool PeerDigest(unsigned char digest[kCertificateHashLength]) const = 0;
  // True when the handshake resumed an earlier session rather than making a new one.
  virtual bool Resumed() const = 0;
  // The ticket to resume this session with later; null when the partner has sent none (yet).
  virtual TlsTicketPtr Ticket() const = 0;
  // True when the partner's certificate chain verifies against the CA certificates in ca_file
  // and the certificate names `name` (subject alternative name, else common name, case
  // ignored).
  virtual bool PeerSignedBy(const std::string& ca_file, const std::string& name,
                            std::string* why) const = 0;
  // Why the last step answered kFailed (or kClosed during the handshake).
  virtual const std::string& Failure() const = 0;
};
using TlsEnginePtr = std::unique_ptr<TlsEngine>;

// A new engine for one connection, its handshake not yet begun. A client given a ticket offers
// to resume that session. Null and *why when the library cannot make one.
TlsEnginePtr SeamTlsEngine(const TlsContextPtr& context, TlsRole role, const TlsTicketPtr& ticket,
                           std::string* why);

// The SHA-256 of the certificate in a PEM file, in hex.
bool SeamTlsCertificatePin(const std::string& cert_file, std::string* pin, std::string* why);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_TLS_H
