// Which certificates the provider presents and which it accepts.
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tcp_trust.h"

namespace cpictcp {

TlsContextPtr LocalTlsContext(const Config& config, const std::string& lu, std::string* why) {
  const LuCredentials* own = config.FindCredentials(lu);
  if ((own == nullptr || own->key_file.empty()) && config.FindLu(lu) == nullptr) {
    *why = "this process speaks as LU " + lu + ", which is not in " + config.path +
           " (no lu statement): name an LU of the file with CPICTCP_LOCAL_LU or the local "
           "statement";
    return nullptr;
  }
  if (own == nullptr || own->key_file.empty()) {
    *why = "TLS is on and LU " + lu + " has no key and cert statements in " + config.path +
           " (zepcert makes them; or turn TLS off with `tls off`, loopback addresses only)";
    return nullptr;
  }
  struct Cache {
    std::mutex mutex;
    std::string key_file;
    std::string cert_file;
    TlsContextPtr context;
  };
  static Cache* cache = new Cache;
  std::lock_guard<std::mutex> lock(cache->mutex);
  if (cache->context != nullptr && cache->key_file == own->key_file &&
      cache->cert_file == own->cert_file) {
    return cache->context;
  }
  TlsContextPtr context = SeamTlsContext(own->key_file, own->cert_file, why);
  if (context == nullptr) return nullptr;
  cache->key_file = own->key_file;
  cache->cert_file = own->cert_file;
  cache->context = context;
  return context;
}

bool CertificateMatches(const Config& config, const std::string& lu, const PeerCertificate& peer,
                        std::string* why) {
  const LuCredentials* partner = config.FindCredentials(lu);
  if (partner == nullptr || (!partner->has_pin && partner->ca_file.empty())) {
    *why = "no pin or ca statement for LU " + lu + " in " + config.path;
    return false;
  }
  if (partner->has_pin) {
    static_assert(kPinLength == kCertificateHashLength);
    if (peer.hash != nullptr && std::memcmp(partner->pin, peer.hash, kPinLength) == 0) return true;
    if (partner->ca_file.empty()) {
      *why = "the certificate presented is not the one pinned for LU " + lu;
      return false;
    }
  }
  if (peer.session == nullptr) {
    *why = "no certificate to check";
    return false;
  }
  return peer.session->PeerSignedBy(partner->ca_file, lu, why);
}

namespace {

// One ticket per partner LU and address: a partner that moved, or another listener at the
// address, gets a full handshake. Bounded, so that a long list of partners cannot grow it.
constexpr std::size_t kMaxTickets = 256;

struct Tickets {
  std::mutex mutex;
  std::vector<std::pair<std::string, TlsTicketPtr>> kept;
};

Tickets& TheTickets() {
  static Tickets* tickets = new Tickets;
  return *tickets;
}

std::string TicketKey(const std::string& lu, const std::string& host, uint16_t port) {
  std::string key = UpperCased(lu);
  key.push_back(' ');
  key.append(host);
  key.push_back(':');
  key.append(std::to_string(port));
  return key;
}

}  // namespace

TlsTicketPtr TicketFor(const std::string& lu, const std::string& host, uint16_t port) {
  const std::string key = TicketKey(lu, host, port);
  Tickets& tickets = TheTickets();
  std::lock_guard<std::mutex> lock(tickets.mutex);
  for (const auto& entry : tickets.kept) {
    if (entry.first == key) return entry.second;
  }
  return nullptr;
}

void KeepTicket(const std::string& lu, const std::string& host, uint16_t port,
                const TlsTicketPtr& ticket) {
  const std::string key = TicketKey(lu, host, port);
  Tickets& tickets = TheTickets();
  std::lock_guard<std::mutex> lock(tickets.mutex);
  for (auto entry = tickets.kept.begin(); entry != tickets.kept.end(); ++entry) {
    if (entry->first == key) {
      tickets.kept.erase(entry);
      break;
    }
  }
  if (ticket == nullptr) return;
  if (tickets.kept.size() >= kMaxTickets) tickets.kept.erase(tickets.kept.begin());
  tickets.kept.emplace_back(key, ticket);
}

}  // namespace cpictcp
