// tcp_trust.h: which certificate the provider presents for its LU, which it accepts from a
// partner LU, and the tickets by which a later connection to a partner resumes a TLS session.
#ifndef CPICTCP_TCP_TRUST_H
#define CPICTCP_TCP_TRUST_H

#include <cstdint>
#include <string>

#include "tcp_config.h"
#include "tcp_tls.h"

namespace cpictcp {

// What a connection's TLS handshake showed of the partner.
struct PeerCertificate {
  // The SHA-256 of the certificate it presented.
  const unsigned char* hash = nullptr;
  // The session, for the check of the certificate's chain against a CA file; null where there
  // is none, and then only a pin can match.
  const TlsEngine* session = nullptr;
};

// The TLS context of this process's LU, built once per key and certificate file. Null and *why
// when the LU has no key and certificate in the file, or they do not load.
TlsContextPtr LocalTlsContext(const Config& config, const std::string& lu, std::string* why);
// True when the certificate the partner presented is the one the configuration wants from lu:
// its pin, or signed by its CA file and naming it. *why when not.
bool CertificateMatches(const Config& config, const std::string& lu, const PeerCertificate& peer,
                        std::string* why);

// The ticket of the last session with a partner LU at an address, for the next allocation to
// it; null when there is none. Kept in memory, per process.
TlsTicketPtr TicketFor(const std::string& lu, const std::string& host, uint16_t port);
void KeepTicket(const std::string& lu, const std::string& host, uint16_t port,
                const TlsTicketPtr& ticket);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_TRUST_H
