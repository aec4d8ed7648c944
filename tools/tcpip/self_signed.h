// self_signed.h: a new key and self-signed certificate for an LU, what zepcert makes (the tests
// and benchmarks make theirs with it too). Built with OpenSSL on Linux; the Windows provider has
// no TLS yet, and there it only says so.
#ifndef ZEP_TOOLS_TCPIP_SELF_SIGNED_H
#define ZEP_TOOLS_TCPIP_SELF_SIGNED_H

#include <string>

namespace cpictcp {

// A new P-256 key and a self-signed certificate naming `name` for `days` days, written to the
// two files (created new, the key readable by its owner only, the certificate by anyone). *pin:
// the certificate's pin as the provider's configuration takes it (its SHA-256 in hex). False,
// with *why, when anything fails.
bool MakeSelfSigned(const std::string& name, const std::string& key_file,
                    const std::string& cert_file, int days, std::string* pin, std::string* why);

}  // namespace cpictcp

#endif  // ZEP_TOOLS_TCPIP_SELF_SIGNED_H
