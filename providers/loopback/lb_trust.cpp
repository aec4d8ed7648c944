// Which certificates the provider presents and which it accepts.
#include <cstring>
#include <mutex>

#include "lb_internal.h"

namespace cpiclb {

// Gives back one shared context per process for as long as the same two file names are asked for;
// other names replace it.
TlsContextPtr LocalTlsContext(const Config& config, const std::string& lu, std::string* why) {
  const LuCredentials* own = config.FindCredentials(lu);
  if (own == nullptr || own->keyFile.empty()) {
    *why = "TLS is on and LU " + lu + " has no key and cert statements in " + config.path +
           " (zeplbcert makes them; or turn TLS off with `tls off`, loopback addresses only)";
    return nullptr;
  }
  struct Cache {
    std::mutex mutex;
    std::string keyFile;
    std::string certFile;
    TlsContextPtr context;
  };
  // The cache is never deleted, so a thread still running at process exit cannot meet a destroyed
  // mutex.
  static Cache* cache = new Cache;
  std::lock_guard<std::mutex> lock(cache->mutex);
  // The names are compared, not the contents of the files.
  if (cache->context != nullptr && cache->keyFile == own->keyFile &&
      cache->certFile == own->certFile) {
    return cache->context;
  }
  TlsContextPtr context = SeamTlsContext(own->keyFile, own->certFile, why);
  // A failed load leaves the cache as it was, so the next call tries again.
  if (context == nullptr) return nullptr;
  cache->keyFile = own->keyFile;
  cache->certFile = own->certFile;
  cache->context = context;
  return context;
}

bool CertificateMatches(const Config& config, const std::string& lu,
                        const unsigned char hash[kCertificateHashLength], Link& link,
                        std::string* why) {
  const LuCredentials* partner = config.FindCredentials(lu);
  if (partner == nullptr || (!partner->hasPin && partner->caFile.empty())) {
    *why = "no pin or ca statement for LU " + lu + " in " + config.path;
    return false;
  }
  if (partner->hasPin) {
    // The memcmp below reads kPinLength bytes from both arrays, so the two lengths must agree.
    static_assert(kPinLength == kCertificateHashLength);
    if (std::memcmp(partner->pin, hash, kPinLength) == 0) return true;
    // Pin and CA are alternatives: a pin that does not match is final only when no CA file is
    // configured.
    if (partner->caFile.empty()) {
      *why = "the certificate presented is not the one pinned for LU " + lu;
      return false;
    }
  }
  return SeamTlsPeerSignedBy(link.tls(), partner->caFile, lu, why);
}

}  // namespace cpiclb
