// The accepting side: the listener, the attach of each connection, and the queue for cmaccp.
#include "tcp_accept.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "tcp_address.h"
#include "tcp_attach.h"
#include "tcp_call.h"
#include "tcp_diag.h"
#include "tcp_engine.h"
#include "tcp_limits.h"
#include "tcp_password.h"
#include "tcp_preauth.h"
#include "tcp_program.h"
#include "tcp_trust.h"
#include "zepcc62a.h"

namespace cpictcp {
namespace {

// An accepted attach waiting for cmaccp. Its link holds the connection's place and `place` the
// conversation's; the conversation that takes it over takes both.
struct Incoming {
  std::optional<Slot> place;
  std::unique_ptr<Link> link;
  std::string source_lu;
  std::string mode;
  std::string tp_name;
  // The user id the attach proved with its password (empty without conversation security), and
  // the sync level and conversation type it asked for.
  std::string user_id;
  int32_t sync_level = 0;
  int32_t conversation_type = 1;
  // timeout idle, limit sessions and timeout session of the configuration that judged the
  // attach.
  int idle_ms = kWaitForever;
  int record_ms = 0;
  uint32_t session_limit = 0;
  int session_idle_ms = 0;
};

struct Listener {
  std::mutex mutex;
  std::condition_variable arrived;
  // Set once by the first cmsltp.
  bool listening = false;
  std::string local_lu;
  std::shared_ptr<const Config> config;  // the last that loaded, for checking attaches
  std::vector<std::string> local_tps;
  std::deque<Incoming> incoming;
};

Listener& TheListener() {
  // Never destroyed: the listener's threads are detached and may run while the process exits.
  static Listener* listener = new Listener;
  return *listener;
}

struct ListenJob {
  Socket listener;
  std::string local_lu;
  int passed_keepalive;
};

void ListenLoop(void* argument) {
  const std::unique_ptr<ListenJob> job(static_cast<ListenJob*>(argument));
  RunListener(job->listener, job->local_lu, job->passed_keepalive);
}

}  // namespace

std::string AfterHandshakeHint() {
  Listener& listener = TheListener();
  std::lock_guard<std::mutex> lock(listener.mutex);
  return ", right after the TLS handshake: does its pin or ca statement for LU " +
         listener.local_lu + " accept the certificate this LU presents?";
}

Verdict AdmitAttach(const Config& config, const Attach& attach, bool secure,
                    const PeerCertificate& peer, std::optional<Slot>* place) {
  AttachScene scene;
  scene.config = &config;
  scene.secure = secure;
  scene.peer = peer;
  scene.conversations = ThePlaces().conversations.Taken();
  {
    Listener& listener = TheListener();
    std::lock_guard<std::mutex> lock(listener.mutex);
    scene.local_lu = listener.local_lu;
    scene.local_tps = listener.local_tps;
    scene.waiting = listener.incoming.size();
  }
  Verdict verdict = JudgeAttach(scene, attach);
  if (verdict.code != CM_OK) return verdict;
  *place = ThePlaces().conversations.TryTake(config.limits.conversations);
  if (!*place) {
    verdict.code = CM_TP_NOT_AVAILABLE_RETRY;
    verdict.why = "too many conversations at once (limit conversations " +
                  std::to_string(config.limits.conversations) + ")";
  }
  return verdict;
}

void ApplyCheck(PasswordCheck check, Verdict* verdict, std::optional<Slot>* place) {
  switch (check) {
    case PasswordCheck::kAccepted:
      return;
    case PasswordCheck::kBusy:
      verdict->code = CM_TP_NOT_AVAILABLE_RETRY;
      verdict->why = "too many password checks at once";
      break;
    case PasswordCheck::kRejected:
      verdict->code = CM_SECURITY_NOT_VALID;
      verdict->why = "user id or password not valid";
      break;
  }
  place->reset();
}

void ReportVerdict(const Attach& attach, const Verdict& verdict, const std::string& peer,
                   bool kept) {
  // Malformed names are not logged as sent: only a mark.
  const char* source = verdict.malformed ? "?" : attach.source_lu.c_str();
  const char* tp = verdict.malformed ? "?" : attach.tp_name.c_str();
  const char* user = verdict.malformed        ? "?"
                     : attach.user_id.empty() ? "(none)"
                                              : attach.user_id.c_str();
  if (verdict.code != CM_OK) {
    LogAbout(peer, "refused attach from %s: LU %s, TP %s, user %s: %s (%d)", peer.c_str(), source,
             tp, user, verdict.why.c_str(), verdict.code);
  } else {
    TCP_TRACE("attach from %s (%s%s) for TP %s%s%s: accepted", source, peer.c_str(),
              kept ? ", kept session" : "", tp, attach.user_id.empty() ? "" : ", user ",
              attach.user_id.c_str());
  }
}

void QueueAccepted(std::unique_ptr<Link> link, const Config& config, const Attach& attach,
                   std::optional<Slot> place) {
  unsigned char reply[kReplyFrameLength];
  EncodeReply(CM_OK, reply);
  int error = 0;
  if (!link->Write(reply, sizeof reply, &error)) return;
  Incoming arrived;
  arrived.place = std::move(place);
  arrived.link = std::move(link);
  arrived.source_lu = attach.source_lu;
  arrived.mode = attach.mode;
  arrived.tp_name = attach.tp_name;
  if (attach.security_type == XC_SECURITY_PROGRAM) arrived.user_id = attach.user_id;
  arrived.sync_level = attach.sync_level;
  arrived.conversation_type = attach.conversation_type;
  arrived.idle_ms = config.limits.IdleMs();
  arrived.record_ms = config.limits.RecordMs();
  arrived.session_limit = config.limits.sessions;
  arrived.session_idle_ms = config.limits.SessionMs();
  Listener& listener = TheListener();
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    listener.incoming.push_back(std::move(arrived));
  }
  listener.arrived.notify_one();
}

void DeliverAccepted(std::unique_ptr<Link> link, const Config& config, const Attach& attach,
                     const Verdict& verdict, std::optional<Slot> place, const std::string& peer) {
  if (!verdict.start_program) {
    QueueAccepted(std::move(link), config, attach, std::move(place));
    return;
  }
  const int32_t refused = StartDefinedTp(&link, config, attach, &place, peer);
  if (refused == CM_OK) return;
  unsigned char reply[kReplyFrameLength];
  EncodeReply(refused, reply);
  int error = 0;
  link->Write(reply, sizeof reply, &error);
}

std::shared_ptr<const Config> ConfigForAttach() {
  Listener& listener = TheListener();
  int code = 0;
  std::string why;
  std::shared_ptr<const Config> config = CurrentConfig(&code, &why);
  std::lock_guard<std::mutex> lock(listener.mutex);
  if (config != nullptr) {
    listener.config = config;
    return config;
  }
  Complain("%s (checking with the configuration loaded before)", why.c_str());
  return listener.config;
}

void ServeAttach(std::unique_ptr<Link> link, const Config& config, const char* peer, bool kept,
                 int first_wait_ms) {
  const int handshake_ms = config.limits.HandshakeMs();
  Attach attach;
  const AttachRead read = ReadAttach(*link, first_wait_ms, handshake_ms, &attach);
  if (read != AttachRead::kAttach) {
    if (kept) {
      TCP_TRACE("kept session with %s closed: no further attach", peer);
      return;
    }
    std::string why;
    switch (read) {
      case AttachRead::kTimeout:
        why = "no attach within " + std::to_string(handshake_ms / 1000) + " s (timeout handshake)";
        break;
      case AttachRead::kClosed:
        why = "the partner closed the connection before its attach";
        // Over TLS that is what a partner does that does not take this LU's certificate; say
        // so here, as the partner's own log may be on another machine.
        if (link->secure()) why += AfterHandshakeHint();
        break;
      default:
        why = "what came is not an attach of this protocol";
        break;
    }
    LogAbout(peer, "refused connection from %s: %s", peer, why.c_str());
    return;
  }
  std::optional<Slot> place;
  Verdict verdict = AdmitAttach(config, attach, link->secure(),
                                PeerCertificate{link->PeerHash(), link->tls()}, &place);
  if (verdict.code == CM_OK && verdict.check_password) {
    ApplyCheck(CheckPassword(config, attach.source_lu, attach.user_id, attach.password,
                             config.limits.HandshakeMs()),
               &verdict, &place);
  }
  attach.password.Clear();
  ReportVerdict(attach, verdict, peer, kept);
  if (verdict.code != CM_OK) {
    unsigned char reply[kReplyFrameLength];
    EncodeReply(verdict.code, reply);
    int error = 0;
    link->Write(reply, sizeof reply, &error);
    return;
  }
  DeliverAccepted(std::move(link), config, attach, verdict, std::move(place), peer);
}

namespace {

// Starts the listener of the local LU, once per process; under the listener's lock.
int32_t StartListening(Listener& listener, int* sys_error) {
  if (!listener.listening) {
    const LuEntry* lu = nullptr;
    std::shared_ptr<const Config> config = ConfigWithLu(nullptr, &lu, sys_error);
    if (config == nullptr) return CM_PRODUCT_SPECIFIC_ERROR;
    if (lu == nullptr) {
      const std::string name = config->LocalLuName();
      Complain("%s: %s%s has no lu statement", config->path.c_str(),
               name.empty() ? "no local LU is named; " : "local LU ", name.c_str());
      *sys_error = EINVAL;
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
    std::string why;
    if (config->tls) {
      // Found now rather than at the first attach: a listener that cannot prove its LU serves
      // nobody.
      if (!TlsBuiltIn(*config, sys_error)) return CM_PRODUCT_SPECIFIC_ERROR;
      if (LocalTlsContext(*config, lu->name, &why) == nullptr) {
        Complain("%s", why.c_str());
        *sys_error = EINVAL;
        return CM_PRODUCT_SPECIFIC_ERROR;
      }
    }
    uint16_t port = 0;
    int error = 0;
    const Socket socket = SeamListen(lu->host, lu->port, &port, &error);
    if (socket == kNoSocket) {
      Complain("cannot listen on %s:%u for %s: %s", lu->host.c_str(), lu->port, lu->name.c_str(),
               SeamErrorText(error).c_str());
      *sys_error = error;
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (int rc = ClaimAndPublish(*config, *lu, lu->host, port, &why); rc != 0) {
      Complain("%s", why.c_str());
      SeamClose(socket);
      *sys_error = rc;
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // Set once on the listening socket where its connections take them from it, rather than on
    // each connection.
    const int keepalive = static_cast<int>(config->limits.keepalive_seconds);
    const int passed = SeamSetListenerOptions(socket, keepalive) == 0 ? keepalive : -1;
    auto* job = new (std::nothrow) ListenJob{socket, lu->name, passed};
    if (job == nullptr || !SeamStartThread(ListenLoop, job, &error)) {
      Complain("cannot start the listener of %s: %s", lu->name.c_str(),
               SeamErrorText(job == nullptr ? ENOMEM : error).c_str());
      delete job;
      WithdrawLu(*config, *lu);
      SeamClose(socket);
      *sys_error = job == nullptr ? ENOMEM : error;
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
    TCP_TRACE("%s listening on %s:%u", lu->name.c_str(), lu->host.c_str(), port);
    listener.listening = true;
    listener.local_lu = lu->name;
    listener.config = config;
  }
  return CM_OK;
}

}  // namespace

int32_t ListenForLocalLu(int* sys_error) {
  Listener& listener = TheListener();
  std::lock_guard<std::mutex> lock(listener.mutex);
  return StartListening(listener, sys_error);
}

int32_t SpecifyLocalTp(const std::string& tp_name, int* sys_error) {
  Listener& listener = TheListener();
  std::lock_guard<std::mutex> lock(listener.mutex);
  // A program started for an attach takes its conversation from the process that listens for
  // the LU, which holds the LU's address: it does not listen itself.
  if (!StartedForAttach()) {
    if (const int32_t rc = StartListening(listener, sys_error); rc != CM_OK) return rc;
  }
  if (std::find(listener.local_tps.begin(), listener.local_tps.end(), tp_name) ==
      listener.local_tps.end()) {
    listener.local_tps.push_back(tp_name);
  }
  return CM_OK;
}

namespace {

// The conversation handed to a program started for it, as the queue would have held it.
void FromHandOver(HandedAttach& handed, Incoming* next) {
  const Limits limits = handed.config != nullptr ? handed.config->limits : Limits{};
  next->place = std::move(handed.place);
  next->link = std::move(handed.link);
  next->source_lu = std::move(handed.attach.source_lu);
  next->mode = std::move(handed.attach.mode);
  next->tp_name = std::move(handed.attach.tp_name);
  if (handed.attach.security_type == XC_SECURITY_PROGRAM) {
    next->user_id = std::move(handed.attach.user_id);
  }
  next->sync_level = handed.attach.sync_level;
  next->conversation_type = handed.attach.conversation_type;
  next->idle_ms = limits.IdleMs();
  next->record_ms = limits.RecordMs();
  // The channel is no connection to keep: once the conversation ends, so does the program's
  // part in it.
  next->session_limit = 0;
}

}  // namespace

int32_t AcceptConversation(ConversationPtr* conv, int* sys_error) {
  Listener& listener = TheListener();
  Incoming next;
  HandedAttach handed;
  int32_t handed_rc = CM_OK;
  switch (TakeHandedAttach(&handed, &handed_rc, sys_error)) {
    case HandOver::kFailed:
      return handed_rc;
    case HandOver::kTaken:
      FromHandOver(handed, &next);
      break;
    case HandOver::kNone: {
      std::unique_lock<std::mutex> lock(listener.mutex);
      // A started program that has taken its conversation does not listen: no other comes.
      if (listener.local_tps.empty() || !listener.listening) return CM_PROGRAM_STATE_CHECK;
      listener.arrived.wait(lock, [&] { return !listener.incoming.empty(); });
      next = std::move(listener.incoming.front());
      listener.incoming.pop_front();
      break;
    }
  }
  // Dropped, the attach gives its places back, and the partner learns of it as a broken
  // connection.
  ConversationPtr accepted = NewConversation();
  if (accepted == nullptr) {
    *sys_error = ENOMEM;
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  // Its places were taken as the attach was judged: the conversation holds them from now on.
  accepted->place = std::move(next.place);
  accepted->link = std::move(next.link);
  accepted->idle_ms = next.idle_ms;
  accepted->record_ms = next.record_ms;
  accepted->accepted = true;
  accepted->session_limit = next.session_limit;
  accepted->session_idle_ms = next.session_idle_ms;
  accepted->state = ConvState::kReceive;
  accepted->partner_lu = std::move(next.source_lu);
  accepted->mode = std::move(next.mode);
  accepted->tp_name = std::move(next.tp_name);
  accepted->user_id = std::move(next.user_id);
  accepted->sync_level = next.sync_level;
  accepted->conversation_type = next.conversation_type;
  WatchProgramEnd();
  *conv = accepted;
  return CM_OK;
}

}  // namespace cpictcp
