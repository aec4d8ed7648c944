// The configuration of a call that goes to the network.
#include "tcp_call.h"

#include <cerrno>

#include "tcp_diag.h"
#include "tcp_tls.h"

namespace cpictcp {

std::shared_ptr<const Config> ConfigWithLu(const std::string* lu_name, const LuEntry** lu,
                                           int* sys_error) {
  std::string why;
  std::shared_ptr<const Config> config = CurrentConfig(sys_error, &why);
  if (config == nullptr) {
    Complain("%s", why.c_str());
    return nullptr;
  }
  SetLogFile(config->log_file);
  *lu = config->FindLu(lu_name != nullptr ? *lu_name : config->LocalLuName());
  return config;
}

bool TlsBuiltIn(const Config& config, int* sys_error) {
  if (SeamTlsAvailable()) return true;
  Complain(
      "%s: TLS is on, and this build of the provider has no TLS; turn it off with "
      "`tls off` (loopback addresses only)",
      config.path.c_str());
  *sys_error = ENOTSUP;
  return false;
}

}  // namespace cpictcp
