// tcp_internal.h: what the engine's files share: the process-wide counts behind the limits, the
// TLS credentials and the checks of a partner's certificate, the address files, and how a
// failure ends a conversation.
#ifndef CPICTCP_TCP_INTERNAL_H
#define CPICTCP_TCP_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <string>

#include "tcp_config.h"
#include "tcp_engine.h"
#include "tcp_tls.h"
#include "zepcc62a.h"

namespace cpictcp {

// The name an allocation gives as its source when no local LU is configured (plain TCP only:
// with TLS every process speaks as an LU of its own).
inline constexpr char kNoLocalLu[] = "LOCAL";
// The partner may be checking a password digest, which is slow on purpose, and may wait for a
// free check first.
inline constexpr int kReplyTimeoutMs = 60000;

// Connections the process holds (being attached, waiting for cmaccp, or carrying a
// conversation), and conversations with a connection.
struct Counts {
  std::atomic<uint32_t> connections{0};
  std::atomic<uint32_t> conversations{0};
};
Counts& TheCounts();

// Takes one connection of the limit; false when none is left.
bool TakeConnection(uint32_t limit);
void ReturnConnection();

// Ends the conversation and passes the code on.
int32_t Fail(Conversation& conv, int32_t rc);

// The configuration in force for a call that goes to the network, its log file taking effect,
// and in *lu the entry of the LU lu_name names, or of the local LU when lu_name is null (null
// when the file has no lu statement for it). Null after a complaint, with *sys_error set, when
// the configuration cannot be read.
std::shared_ptr<const Config> ConfigWithLu(const std::string* lu_name, const LuEntry** lu,
                                           int* sys_error);
// True when TLS can be used; else a complaint that the configuration turns on what this build
// lacks, and *sys_error ENOTSUP.
bool TlsBuiltIn(const Config& config, int* sys_error);

// The TLS context of this process's LU, built once per key and certificate file. Null and *why
// when the LU has no key and certificate in the file, or they do not load.
TlsContextPtr LocalTlsContext(const Config& config, const std::string& lu, std::string* why);
// True when the certificate that came over link is the one the configuration wants from lu:
// its pin, or signed by its CA file and naming it. *why when not.
bool CertificateMatches(const Config& config, const std::string& lu,
                        const unsigned char hash[kCertificateHashLength], Link& link,
                        std::string* why);

// The ticket of the last session with a partner LU whose certificate was the one hashed, for
// the next allocation to it; null when there is none. Kept in memory, per process.
TlsTicketPtr TicketFor(const std::string& lu, const std::string& host, uint16_t port);
void KeepTicket(const std::string& lu, const std::string& host, uint16_t port,
                const TlsTicketPtr& ticket);

// Kept sessions of the allocating side, by partner LU, mode and address. TakeSession gives one
// whose partner has said its side of the last conversation is over (kFree) and that is
// neither broken nor older than max_idle_ms, or null; it still holds its place in the connections
// limit. KeepSession keeps the connection of a conversation that ended normally, or closes it
// (giving its place back) when the key already has limit sessions.
std::string SessionKey(const std::string& lu, const std::string& mode, const std::string& host,
                       uint16_t port);
std::unique_ptr<Link> TakeSession(const std::string& key, bool secure, int max_idle_ms);
void KeepSession(const std::string& key, std::unique_ptr<Link> link, uint32_t limit);
// The accepting side: tells the partner this side is free and waits, on a thread of its own,
// for the next attach on the connection, judged as a first one; closes the connection instead
// when partner_lu and mode already have limit sessions waiting or it cannot be done.
void AwaitNextAttach(std::unique_ptr<Link> link, const std::string& partner_lu,
                     const std::string& mode, uint32_t limit, int idle_ms);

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

#endif  // CPICTCP_TCP_INTERNAL_H
