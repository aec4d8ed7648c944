// tcp_accept.h: the accepting side: the listener of the local LU (whose thread drives every
// connection not yet attached, tcp_preauth.h), the judgement and answer of each attach, and the
// queue of accepted conversations that cmaccp takes from.
// The verbs' own calls (SpecifyLocalTp, AcceptConversation) are declared in tcp_engine.h.
#ifndef CPICTCP_TCP_ACCEPT_H
#define CPICTCP_TCP_ACCEPT_H

#include <memory>
#include <optional>
#include <string>

#include "tcp_attach.h"
#include "tcp_config.h"
#include "tcp_limits.h"
#include "tcp_link.h"
#include "tcp_password.h"
#include "tcp_trust.h"

namespace cpictcp {

// The configuration now, or the one loaded before when the file has since become unreadable:
// a listener goes on serving with what it had.
std::shared_ptr<const Config> ConfigForAttach();

// Reads and judges one attach on a link whose TLS handshake (if any) is done, answers it, and
// queues an accepted one for cmaccp: the first on a new connection (kept false), or the next on
// a kept session, which waits up to first_wait_ms for it and ends quietly when none comes.
// Whichever, the attach is judged alike, its claimed LU against the certificate of the
// connection's handshake. The link is closed unless a conversation takes it.
void ServeAttach(std::unique_ptr<Link> link, const Config& config, const char* peer, bool kept,
                 int first_wait_ms);

// The verdict on a whole attach, but for its password, and for an accepted one its
// conversation's place. The place is taken after the judgement, which saw room for it, and
// before the password is checked, so that attaches judged at once cannot together pass the limit
// and a refused one costs no check.
Verdict AdmitAttach(const Config& config, const Attach& attach, bool secure,
                    const PeerCertificate& peer, std::optional<Slot>* place);
// The verdict as the password check leaves it; a refused one gives its place back.
void ApplyCheck(PasswordCheck check, Verdict* verdict, std::optional<Slot>* place);
// A refusal in the log, an acceptance in the trace; malformed names only as a mark.
void ReportVerdict(const Attach& attach, const Verdict& verdict, const std::string& peer,
                   bool kept);
// Tells the partner its attach is accepted and queues the conversation for cmaccp, with its
// place; the link is closed instead when the partner cannot be told.
void QueueAccepted(std::unique_ptr<Link> link, const Config& config, const Attach& attach,
                   std::optional<Slot> place);
// Hands an accepted attach on: to the cmaccp queue, or, for a TP whose program the verdict
// says to start, to that program (tcp_program.h); a program that cannot start is the partner's
// refusal.
void DeliverAccepted(std::unique_ptr<Link> link, const Config& config, const Attach& attach,
                     const Verdict& verdict, std::optional<Slot> place, const std::string& peer);
// What to tell an operator about a partner that closed its connection right after the TLS
// handshake: most likely it does not take this LU's certificate.
std::string AfterHandshakeHint();

}  // namespace cpictcp

#endif  // CPICTCP_TCP_ACCEPT_H
