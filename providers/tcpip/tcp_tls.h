// tcp_tls.h: TLS for the provider's connections, the other half of the seam. OpenSSL's libssl
// on Linux (posix/tcp_tls.cpp); the Windows build has none yet (winnt/tcp_tls.cpp says so), and
// its provider therefore runs only with `tls off`, on loopback addresses.
//
// Every session is TLS 1.3 with the library's default ciphers, and both sides present a
// certificate. The library checks neither name nor chain: which certificate an LU must present
// is the configuration's business (a pin or a CA file), checked by the caller once the
// handshake is done and before any byte of the conversation goes out.
#ifndef CPICTCP_TCP_TLS_H
#define CPICTCP_TCP_TLS_H

#include <cstddef>
#include <memory>
#include <string>

#include "tcp_seam.h"

namespace cpictcp {

inline constexpr std::size_t kCertificateHashLength = 32;  // SHA-256

class TlsContext;
class TlsSession;
class TlsTicket;

struct TlsContextDeleter {
  void operator()(TlsContext* context) const;
};
struct TlsSessionDeleter {
  void operator()(TlsSession* session) const;
};
using TlsContextPtr = std::shared_ptr<TlsContext>;
using TlsSessionPtr = std::unique_ptr<TlsSession, TlsSessionDeleter>;
// What a client keeps of a finished session to resume it on a later connection to the same
// partner: a session ticket and the secrets that go with it, in memory only.
using TlsTicketPtr = std::shared_ptr<TlsTicket>;

// False in a build without TLS.
bool SeamTlsAvailable();

// The context an LU's connections share, from its PEM key and certificate. Null and *why when a
// file cannot be read or the key does not belong to the certificate.
TlsContextPtr SeamTlsContext(const std::string& key_file, const std::string& cert_file,
                             std::string* why);

// The handshake on a connected socket, as client or server, within timeout_ms. The session and
// the SHA-256 of the partner's certificate (DER), or null and *why. A client given a ticket
// offers to resume that session; a resumed session still names the certificate the partner
// presented when it was made.
TlsSessionPtr SeamTlsHandshake(const TlsContextPtr& context, Socket socket, bool server,
                               int timeout_ms, unsigned char peer_hash[kCertificateHashLength],
                               std::string* why, const TlsTicketPtr& ticket = nullptr);
// True when the handshake resumed an earlier session rather than making a new one.
bool SeamTlsResumed(TlsSession* session);
// The ticket to resume this session with later; null when the partner has sent none (yet).
TlsTicketPtr SeamTlsTicket(TlsSession* session);

// True when the partner's certificate chain verifies against the CA certificates in ca_file and
// the certificate names `name` (subject alternative name, else common name, case ignored).
bool SeamTlsPeerSignedBy(TlsSession* session, const std::string& ca_file, const std::string& name,
                         std::string* why);

// The session's socket stays non-blocking after the handshake: a partner that sends part of a
// record and no more must not hold a read past its deadline.
inline constexpr long kTlsTimedOut = -2;
// Reads at most length bytes: > 0 bytes read, 0 when the partner closed, kTlsTimedOut when no
// whole record came within timeout_ms (kWaitForever: no limit), -1 on failure with *error.
long SeamTlsRead(TlsSession* session, void* data, std::size_t length, int timeout_ms, int* error);
// Bytes already decrypted and waiting, which a read returns without touching the socket.
std::size_t SeamTlsPending(TlsSession* session);
// Writes all length bytes, waiting at most timeout_ms (kWaitForever: no limit) for the partner to
// take them; false and *error (ETIMEDOUT when the time ran out) when the connection failed.
bool SeamTlsWriteAll(TlsSession* session, const void* data, std::size_t length, int timeout_ms,
                     int* error);
// Tells the partner the session ends (without waiting for its answer).
void SeamTlsShutdown(TlsSession* session);

// A new P-256 key and a self-signed certificate naming `name` for `days` days, written to the
// two files (created new, readable by the owner only; the certificate by anyone). *pin: the
// certificate's SHA-256 in hex.
bool SeamTlsMakeSelfSigned(const std::string& name, const std::string& key_file,
                           const std::string& cert_file, int days, std::string* pin,
                           std::string* why);
// The SHA-256 of the certificate in a PEM file, in hex.
bool SeamTlsCertificatePin(const std::string& cert_file, std::string* pin, std::string* why);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_TLS_H
