// tcpip_tls_setup.h: the TLS lines of a test's provider configuration: a new key and
// self-signed certificate for each LU, in a folder of the test's, and the pin of each. A build
// without TLS gets `tls off` instead, which its provider needs, with every LU on loopback.
#ifndef ZEP_TESTS_TCPIP_TLS_SETUP_H
#define ZEP_TESTS_TCPIP_TLS_SETUP_H

#include <string>
#include <vector>

#include "self_signed.h"
#include "tcp_tls.h"

namespace zeptest {

// Empty when a key could not be made (the test then fails on its configuration).
inline std::string TlsLines(const std::string& folder, const std::vector<std::string>& lus) {
  if (!cpictcp::SeamTlsAvailable()) return "tls off\n";
  std::string lines;
  for (const std::string& lu : lus) {
    const std::string key = folder + "/" + lu + ".key";
    const std::string cert = folder + "/" + lu + ".crt";
    std::string pin, why;
    if (!cpictcp::MakeSelfSigned(lu, key, cert, 30, &pin, &why)) return {};
    lines += "key " + lu + " " + key + "\ncert " + lu + " " + cert + "\npin " + lu +
             " sha256:" + pin + "\n";
  }
  return lines;
}

}  // namespace zeptest

#endif  // ZEP_TESTS_TCPIP_TLS_SETUP_H
