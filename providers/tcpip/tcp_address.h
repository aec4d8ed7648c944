// tcp_address.h: the run folder, where an LU listening on port 0 publishes the port it got, and
// the lock beside each address file by which one process at a time listens for an LU.
#ifndef CPICTCP_TCP_ADDRESS_H
#define CPICTCP_TCP_ADDRESS_H

#include <cstdint>
#include <string>

#include "tcp_config.h"

namespace cpictcp {

// The address a partner LU published. CM_OK; CM_ALLOCATE_FAILURE_RETRY when it has none now
// (no file, or no listener holds its lock: the partner is not running); or
// CM_ALLOCATE_FAILURE_NO_RETRY for a file that cannot be read or does not hold an address.
int32_t ReadPublishedAddress(const Config& config, const LuEntry& lu, std::string* host,
                             uint16_t* port, std::string* why);
// Claims the LU for this process (the lock beside its address file) and, for port 0, publishes
// the port it got. 0, or an errno-style number and *why (EWOULDBLOCK: another process listens
// for the LU). The address file is removed again when the process ends.
int ClaimAndPublish(const Config& config, const LuEntry& lu, const std::string& host, uint16_t port,
                    std::string* why);
// Removes what ClaimAndPublish published and lets the lock go.
void WithdrawLu(const Config& config, const LuEntry& lu);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_ADDRESS_H
