// tcp_call.h: what every call that goes to the network settles first: the configuration in
// force, the LU it is about, and whether this build can do what that configuration asks.
#ifndef CPICTCP_TCP_CALL_H
#define CPICTCP_TCP_CALL_H

#include <memory>
#include <string>

#include "tcp_config.h"

namespace cpictcp {

// The configuration in force for a call that goes to the network, its log file taking effect,
// and in *lu the entry of the LU lu_name names, or of the local LU when lu_name is null (null
// when the file has no lu statement for it). Null after a complaint, with *sys_error set, when
// the configuration cannot be read.
std::shared_ptr<const Config> ConfigWithLu(const std::string* lu_name, const LuEntry** lu,
                                           int* sys_error);
// True when TLS can be used; else a complaint that the configuration turns on what this build
// lacks, and *sys_error ENOTSUP.
bool TlsBuiltIn(const Config& config, int* sys_error);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_CALL_H
