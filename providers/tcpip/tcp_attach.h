// tcp_attach.h: the attach that opens every conversation on the accepting side: read off the
// connection, then judged. The judgement is a pure function of the configuration, the attach,
// what this process has named and holds, and the certificate the partner proved: it reads no
// clock, connection or lock, so that every rule of admission can be seen, and tested, in one
// place.
#ifndef CPICTCP_TCP_ATTACH_H
#define CPICTCP_TCP_ATTACH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tcp_config.h"
#include "tcp_link.h"
#include "tcp_trust.h"
#include "tcp_wire.h"

namespace cpictcp {

// Conversations accepted and not yet taken by cmaccp, at most.
inline constexpr std::size_t kMaxWaitingAttaches = 64;

// Reads one attach: its header within first_wait_ms, the rest within rest_ms. kAttach once one
// came; else none came in time, the partner closed the connection (or it broke) first, or what
// came is not an attach of this protocol. The bytes of the password are wiped from every buffer
// but *attach.
enum class AttachRead { kAttach, kTimeout, kClosed, kForeign };
AttachRead ReadAttach(Link& link, int first_wait_ms, int rest_ms, Attach* attach);

// What the accepting side knows as an attach comes in.
struct AttachScene {
  const Config* config = nullptr;
  // The LU this process listens for, and the TPs its programs have named.
  std::string local_lu;
  std::vector<std::string> local_tps;
  // Whether the connection is TLS, and what its handshake showed of the partner.
  bool secure = false;
  PeerCertificate peer;
  // Attaches accepted and not yet taken by cmaccp, and conversations of the process now.
  std::size_t waiting = 0;
  uint32_t conversations = 0;
};

struct Verdict {
  int32_t code = 0;  // CM_OK: accepted
  std::string why;
  // The attach's names are not the names the setters would have taken, so they are not fit for
  // the log either.
  bool malformed = false;
  // Accepted but for the user id and password, which CheckPassword is still to check.
  bool check_password = false;
  // For a TP that no program here has named and the configuration defines: its program is to
  // be started and handed the conversation (tcp_program.h).
  bool start_program = false;
};

// The verdict on an attach, in this order: names well formed, the LU named this one, the
// certificate proving the LU claimed, the TP named here (or defined, its program then to be
// started), room for one more conversation, and the conversation's security.
Verdict JudgeAttach(const AttachScene& scene, const Attach& attach);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_ATTACH_H
