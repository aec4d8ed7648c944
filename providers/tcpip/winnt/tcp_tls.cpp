// The Windows build has no TLS yet: its provider runs only with `tls off`, whose addresses are
// all on the loopback interface.
#include <cerrno>

#include "tcp_tls.h"

namespace cpictcp {

class TlsContext {};
class TlsSession {};
class TlsTicket {};

void TlsContextDeleter::operator()(TlsContext* context) const {
  delete context;
}

void TlsSessionDeleter::operator()(TlsSession* session) const {
  delete session;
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

TlsSessionPtr SeamTlsHandshake(const TlsContextPtr&, Socket, bool, int, unsigned char*,
                               std::string* why, const TlsTicketPtr&) {
  *why = kNoTls;
  return nullptr;
}

bool SeamTlsResumed(TlsSession*) {
  return false;
}

TlsTicketPtr SeamTlsTicket(TlsSession*) {
  return nullptr;
}

bool SeamTlsPeerSignedBy(TlsSession*, const std::string&, const std::string&, std::string* why) {
  *why = kNoTls;
  return false;
}

long SeamTlsRead(TlsSession*, void*, std::size_t, int, int* error) {
  *error = ENOSYS;
  return -1;
}

std::size_t SeamTlsPending(TlsSession*) {
  return 0;
}

bool SeamTlsWriteAll(TlsSession*, const void*, std::size_t, int, int* error) {
  *error = ENOSYS;
  return false;
}

void SeamTlsShutdown(TlsSession*) {}

bool SeamTlsMakeSelfSigned(const std::string&, const std::string&, const std::string&, int,
                           std::string*, std::string* why) {
  *why = kNoTls;
  return false;
}

bool SeamTlsCertificatePin(const std::string&, std::string*, std::string* why) {
  *why = kNoTls;
  return false;
}

}  // namespace cpictcp
