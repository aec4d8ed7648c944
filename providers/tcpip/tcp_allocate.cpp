// The allocating side: finding the partner, reaching it, proving both LUs and asking for the
// conversation.
#include <cerrno>
#include <cstring>
#include <optional>

#include "tcp_address.h"
#include "tcp_call.h"
#include "tcp_diag.h"
#include "tcp_engine.h"
#include "tcp_limits.h"
#include "tcp_session.h"
#include "tcp_trust.h"
#include "zepcc62a.h"

namespace cpictcp {

namespace {

// The name an allocation gives as its source when no local LU is configured (plain TCP only:
// with TLS every process speaks as an LU of its own).
constexpr char kNoLocalLu[] = "LOCAL";
// The partner may be checking a password digest, which is slow on purpose, and may wait for a
// free check first.
constexpr int kReplyTimeoutMs = 60000;

// Why a connection could not be made, in words an operator acts on.
std::string ConnectFailure(int error, const Config& config) {
  switch (error) {
    case ECONNREFUSED:
      return "connection refused: nothing listens there (is the partner's responder running?)";
    case ETIMEDOUT:
      return "no connection within " + std::to_string(config.limits.connect_seconds) +
             " s (timeout connect): is the host up and the port open?";
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
      return "the partner's host cannot be reached from here";
    case ECONNRESET:
      return "the connection was reset as it was made";
    case EADDRNOTAVAIL:
      return "the address is not one that can be reached";
    default:
      return std::string("cannot connect: ") + SeamErrorText(error);
  }
}

// The partner's verdict on an attach it refused, as this side can tell it: the partner's own log
// has the detail.
const char* RefusalCause(int32_t verdict) {
  switch (verdict) {
    case CM_SECURITY_NOT_VALID:
      return "the partner refused the conversation's security (a user id or password it does not "
             "accept, or no TLS for a secure TP) or this LU's certificate (not the one it pins "
             "for this LU)";
    case CM_TPN_NOT_RECOGNIZED:
      return "no program there has named the TP, and its configuration defines none";
    case CM_TP_NOT_AVAILABLE_RETRY:
      return "the partner is busy (too many conversations or password checks at once, or it "
             "cannot start the TP's program now)";
    case CM_TP_NOT_AVAILABLE_NO_RETRY:
      return "the partner cannot start the program its configuration defines for the TP";
    case CM_ALLOCATE_FAILURE_NO_RETRY:
      return "the partner is not the LU named, or took the attach's names for malformed";
    default:
      return "the partner refused the attach";
  }
}

// Gives the conversation the link and its place among the conversations; false when that limit
// is reached, the link then closed.
bool TakeLink(Conversation& conv, const Config& config, const LuEntry& lu,
              std::unique_ptr<Link> link) {
  conv.place = ThePlaces().conversations.TryTake(config.limits.conversations);
  if (!conv.place) {
    LogAbout(lu.name, "allocate to LU %s: too many conversations at once (limit conversations %u)",
             lu.name.c_str(), config.limits.conversations);
    return false;
  }
  conv.link = std::move(link);
  return true;
}

// A connection of its own for the conversation, with TLS and the partner proved when context
// is set.
int32_t Connect(Conversation& conv, const Config& config, const LuEntry& lu,
                const std::string& host, uint16_t port, const TlsContextPtr& context,
                int* sys_error) {
  const std::string address = AddressText(host, port);
  std::optional<Slot> place = ThePlaces().connections.TryTake(config.limits.connections);
  if (!place) {
    LogAbout(address,
             "allocate to LU %s at %s: too many connections at once (limit connections %u)",
             lu.name.c_str(), address.c_str(), config.limits.connections);
    return CM_ALLOCATE_FAILURE_RETRY;
  }
  int error = 0;
  const Socket socket = SeamConnect(host, port, config.limits.ConnectMs(), &error);
  if (socket == kNoSocket) {
    LogAbout(address, "allocate to LU %s at %s: %s", lu.name.c_str(), address.c_str(),
             ConnectFailure(error, config).c_str());
    if (SeamPartnerUnreachable(error)) return CM_ALLOCATE_FAILURE_RETRY;
    *sys_error = error;
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  std::unique_ptr<Link> link(new (std::nothrow) Link(socket, std::move(*place)));
  if (link == nullptr) {
    SeamClose(socket);
    *sys_error = ENOMEM;
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  if (!TakeLink(conv, config, lu, std::move(link))) return CM_ALLOCATE_FAILURE_RETRY;
  if (const int keepalive_error =
          SeamSetKeepAlive(conv.link->socket(), static_cast<int>(config.limits.keepalive_seconds));
      keepalive_error != 0) {
    // Without it a partner that died would hold the conversation for good.
    LogAbout(address, "allocate to LU %s at %s: cannot set TCP keep-alive: %s", lu.name.c_str(),
             address.c_str(), SeamErrorText(keepalive_error).c_str());
    *sys_error = keepalive_error;
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  if (context == nullptr) return CM_OK;
  // The partner proves it is the LU named before anything of the conversation, its user id
  // and password above all, goes out.
  // A resumed session is checked the same way: it names the certificate of the handshake
  // that made it.
  unsigned char peer_hash[kCertificateHashLength];
  std::string why;
  if (!conv.link->StartTls(context, false, config.limits.HandshakeMs(), peer_hash, &why,
                           TicketFor(lu.name, host, port))) {
    KeepTicket(lu.name, host, port, nullptr);
    LogAbout(address, "allocate to LU %s at %s: TLS failed: %s", lu.name.c_str(), address.c_str(),
             why.c_str());
    return CM_ALLOCATE_FAILURE_RETRY;
  }
  if (!CertificateMatches(config, lu.name, PeerCertificate{peer_hash, conv.link->tls()}, &why)) {
    KeepTicket(lu.name, host, port, nullptr);
    LogAbout(address, "allocate to LU %s at %s refused, nothing sent: %s", lu.name.c_str(),
             address.c_str(), why.c_str());
    return CM_SECURITY_NOT_VALID;
  }
  TCP_TRACE("allocate to %s at %s:%u: TLS session %s", lu.name.c_str(), host.c_str(), port,
            conv.link->tls()->Resumed() ? "resumed" : "new");
  return CM_OK;
}

// Sends the attach over the conversation's link and reads the partner's verdict into *verdict.
// CM_OK once a verdict came; else the code and *why.
int32_t SendAttach(Conversation& conv, const LuEntry& lu, const std::string& local_lu,
                   const std::string& host, uint16_t port, int32_t* verdict, std::string* why) {
  Attach attach;
  attach.source_lu = local_lu.empty() ? kNoLocalLu : local_lu;
  attach.target_lu = lu.name;
  attach.mode = conv.mode;
  attach.tp_name = conv.tp_name;
  attach.security_type = conv.security_type;
  attach.sync_level = static_cast<uint8_t>(conv.sync_level);
  attach.conversation_type = static_cast<uint8_t>(conv.conversation_type);
  if (conv.security_type == XC_SECURITY_PROGRAM) {
    attach.user_id = conv.user_id;
    attach.password.Assign(conv.password.data(), conv.password.size());
  }
  std::vector<unsigned char> frame;
  if (!EncodeAttach(attach, &frame)) return CM_PARAMETER_ERROR;
  int error = 0;
  const bool sent = conv.link->Write(frame.data(), frame.size(), &error);
  SeamCleanse(frame.data(), frame.size());
  if (!sent) {
    *why = std::string("the connection failed as the attach went out: ") + SeamErrorText(error);
    return CM_ALLOCATE_FAILURE_RETRY;
  }
  unsigned char reply[kReplyFrameLength];
  FrameHeader header{};
  // The reply is waited for: the partner has only now been asked.
  const int ready = conv.link->WaitReadable(kReplyTimeoutMs, &error);
  const RecvResult got = ready > 0 ? conv.link->Read(reply, sizeof reply, kReplyTimeoutMs, &error)
                         : ready == 0 ? RecvResult::kTimeout
                                      : RecvResult::kError;
  switch (got) {
    case RecvResult::kOk:
      if (DecodeHeader(reply, &header) && header.type == FrameType::kAttachReply) break;
      *why = "the partner answered the attach with something that is not a reply of this protocol";
      return CM_ALLOCATE_FAILURE_RETRY;
    case RecvResult::kTimeout:
      *why = "no reply to the attach within " + std::to_string(kReplyTimeoutMs / 1000) + " s";
      return CM_ALLOCATE_FAILURE_RETRY;
    case RecvResult::kClosed:
    case RecvResult::kError:
      *why = "the partner closed the connection without answering the attach (its log says why)";
      return CM_ALLOCATE_FAILURE_RETRY;
  }
  *verdict = DecodeReply(reply + kFrameHeaderLength);
  // The partner's ticket came before its reply, so it is in by now.
  if (conv.link->secure()) KeepTicket(lu.name, host, port, conv.link->tls()->Ticket());
  return CM_OK;
}

// The allocation once its configuration has been read.
int32_t AllocateWith(Conversation& conv, const Config& config, const LuEntry* lu, int* sys_error) {
  if (lu == nullptr) {
    LogAbout(conv.partner_lu, "allocate to LU %s refused: %s has no lu statement for it",
             conv.partner_lu.c_str(), config.path.c_str());
    return CM_PARAMETER_ERROR;
  }
  if (conv.tp_name.empty()) {
    LogAbout(lu->name, "allocate to LU %s refused: no TP name was set", lu->name.c_str());
    return CM_PARAMETER_ERROR;
  }
  const std::string local_lu = config.LocalLuName();
  std::string why;
  TlsContextPtr context;
  if (config.tls) {
    if (!TlsBuiltIn(config, sys_error)) return CM_PRODUCT_SPECIFIC_ERROR;
    context = LocalTlsContext(config, local_lu, &why);
    if (context == nullptr) {
      if (local_lu.empty()) {
        why = "TLS is on and no local LU is named (the local statement of " + config.path +
              ", or CPICTCP_LOCAL_LU)";
      }
      Complain("allocate to LU %s: %s", lu->name.c_str(), why.c_str());
      *sys_error = EINVAL;
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
  } else if (conv.security_type == XC_SECURITY_PROGRAM) {
    // A password goes only to a partner that has proved who it is, which takes TLS.
    LogAbout(lu->name,
             "allocate to LU %s refused: conversation security needs TLS, and %s turns it off",
             lu->name.c_str(), config.path.c_str());
    return CM_SECURITY_NOT_VALID;
  }
  std::string host = lu->host;
  uint16_t port = lu->port;
  if (port == 0) {
    if (int32_t rc = ReadPublishedAddress(config, *lu, &host, &port, &why); rc != CM_OK) {
      LogAbout(lu->name, "allocate to LU %s: %s", lu->name.c_str(), why.c_str());
      return rc;
    }
  }
  const bool keep = config.limits.sessions > 0;
  const std::string key = keep ? SessionKey(lu->name, conv.mode) : std::string();
  const int session_idle_ms = config.limits.SessionMs();
  // A kept session first: its partner was proved at its handshake, and is checked again here
  // against the configuration as it is now. One that fails that, or gives no answer to the
  // attach (its partner closed it meanwhile), is closed, and a connection of its own made.
  bool reused = false;
  if (keep) {
    std::unique_ptr<Link> kept = TakeSession(key, host, port, context != nullptr, session_idle_ms);
    if (kept != nullptr) {
      if (context != nullptr &&
          !CertificateMatches(config, lu->name, PeerCertificate{kept->PeerHash(), kept->tls()},
                              &why)) {
        TCP_TRACE("allocate to %s: kept session closed: %s", lu->name.c_str(), why.c_str());
      } else if (!TakeLink(conv, config, *lu, std::move(kept))) {
        return CM_ALLOCATE_FAILURE_RETRY;
      } else {
        reused = true;
      }
    }
  }
  int32_t verdict = CM_OK;
  for (;;) {
    if (!reused) {
      if (int32_t rc = Connect(conv, config, *lu, host, port, context, sys_error); rc != CM_OK) {
        return rc;
      }
    }
    if (int32_t rc = SendAttach(conv, *lu, local_lu, host, port, &verdict, &why); rc != CM_OK) {
      if (!reused) {
        const std::string address = AddressText(host, port);
        LogAbout(address, "allocate to LU %s at %s: %s", lu->name.c_str(), address.c_str(),
                 why.c_str());
        return rc;
      }
      TCP_TRACE("allocate to %s: kept session gave no answer; a new connection", lu->name.c_str());
      DropLink(conv);
      reused = false;
      continue;
    }
    break;
  }
  conv.password.Clear();
  TCP_TRACE("allocate to %s for TP %s%s: %d", lu->name.c_str(), conv.tp_name.c_str(),
            reused ? " (kept session)" : "", verdict);
  if (verdict != CM_OK) {
    const std::string address = AddressText(host, port);
    LogAbout(address, "allocate to LU %s at %s for TP %s refused by the partner: %s (%d)",
             lu->name.c_str(), address.c_str(), conv.tp_name.c_str(), RefusalCause(verdict),
             verdict);
    return verdict;
  }
  conv.idle_ms = config.limits.IdleMs();
  conv.record_ms = config.limits.RecordMs();
  if (keep) {
    conv.session_key = key;
    conv.session_host = host;
    conv.session_port = port;
    conv.session_limit = config.limits.sessions;
    conv.session_idle_ms = session_idle_ms;
  }
  conv.partner_lu = lu->name;
  conv.state = ConvState::kSend;
  WatchProgramEnd();
  return CM_OK;
}

}  // namespace

int32_t Allocate(Conversation& conv, int* sys_error) {
  if (conv.state != ConvState::kInitialize) return CM_PROGRAM_STATE_CHECK;
  const LuEntry* lu = nullptr;
  std::shared_ptr<const Config> config = ConfigWithLu(&conv.partner_lu, &lu, sys_error);
  if (config == nullptr) return CM_PRODUCT_SPECIFIC_ERROR;
  return Conclude(conv, AllocateWith(conv, *config, lu, sys_error));
}

}  // namespace cpictcp
