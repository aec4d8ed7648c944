// The Windows build has no TLS engine yet: its provider runs only with `tls off`, whose addresses
// are all on the loopback interface. An engine over the system's own TLS would take this file's
// place and nothing else.
#include "tcp_tls.h"

namespace cpictcp {

class TlsContext {};
class TlsTicket {};

void TlsContextDeleter::operator()(TlsContext* context) const {
  delete context;
}

namespace {
constexpr char kNoTls[] = "this build of the provider has no TLS";
}  // namespace

bool SeamTlsAvailable() {
  return false;
}

TlsContextPtr SeamTlsContext(const std::string&, const std::string&, std::string* why) {
  *why = kNoTls;
  return nullptr;
}

TlsEnginePtr SeamTlsEngine(const TlsContextPtr&, TlsRole, const TlsTicketPtr&, std::string* why) {
  *why = kNoTls;
  return nullptr;
}

bool SeamTlsCertificatePin(const std::string&, std::string*, std::string* why) {
  *why = kNoTls;
  return false;
}

}  // namespace cpictcp
