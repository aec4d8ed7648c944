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
#include "tcp_trust.h"
#include "zepcc62a.h"

namespace cpictcp {
namespace {

// The listener cannot accept (out of descriptors or memory): it waits for some to come free.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// An accepted attach waiting for cmaccp. Its link holds the connection's place and `place` the
// conversation's; the conversation that takes it over takes both.
struct Incoming {
  std::optional<Slot> place;
  std::unique_ptr<Link> link;
  std::string source_lu;
  std::string mode;
  std::string tp_name;
  // The user id the attach proved with its password (empty without conversation security), and
  // the sync level it asked for.
  std::string user_id;
  int32_t sync_level = 0;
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

// What a partner that closed the connection right after the TLS handshake most likely found.
std::string AfterHandshake() {
  Listener& listener = TheListener();
  std::lock_guard<std::mutex> lock(listener.mutex);
  return ", right after the TLS handshake: does its pin or ca statement for LU " +
         listener.local_lu + " accept the certificate this LU presents?";
}

// The verdict on an attach and, for an accepted one, its conversation's place. The place is
// taken after the judgement, which saw room for it, and before the password is checked, so that
// attaches judged at once cannot together pass the limit and a refused one costs no check.
Verdict Admit(const Config& config, const Attach& attach, const Link& link,
              std::optional<Slot>* place) {
  AttachScene scene;
  scene.config = &config;
  scene.secure = link.secure();
  scene.peer = PeerCertificate{link.PeerHash(), link.tls()};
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
    return verdict;
  }
  if (verdict.check_password) {
    switch (CheckPassword(config, attach.source_lu, attach.user_id, attach.password,
                          config.limits.HandshakeMs())) {
      case PasswordCheck::kAccepted:
        break;
      case PasswordCheck::kBusy:
        verdict.code = CM_TP_NOT_AVAILABLE_RETRY;
        verdict.why = "too many password checks at once";
        break;
      case PasswordCheck::kRejected:
        verdict.code = CM_SECURITY_NOT_VALID;
        verdict.why = "user id or password not valid";
        break;
    }
  }
  if (verdict.code != CM_OK) place->reset();
  return verdict;
}

struct AttachJob {
  std::unique_ptr<Link> link;
  std::string peer;
  // The configuration as the connection came in, which its attach is judged by.
  std::shared_ptr<const Config> config;
};

// Reads and checks the first attach of a new connection. Runs on a thread of its own, so that a
// slow or silent client, or a slow password check, holds up nobody else.
void HandleAttach(void* argument) {
  std::unique_ptr<AttachJob> job(static_cast<AttachJob*>(argument));
  Link& link = *job->link;
  const char* peer = job->peer.c_str();
  const Config& config = *job->config;
  std::string local_lu;
  {
    Listener& listener = TheListener();
    std::lock_guard<std::mutex> lock(listener.mutex);
    local_lu = listener.local_lu;
  }
  // From the start: a partner whose machine dies during the handshake or the attach is found too.
  if (const int keepalive_error =
          SeamSetKeepAlive(link.socket(), static_cast<int>(config.limits.keepalive_seconds));
      keepalive_error != 0) {
    LogAbout(job->peer, "refused connection from %s: cannot set TCP keep-alive: %s", peer,
             SeamErrorText(keepalive_error).c_str());
    return;
  }
  const int handshake_ms = config.limits.HandshakeMs();
  unsigned char peer_hash[kCertificateHashLength] = {};
  std::string why;
  if (config.tls) {
    TlsContextPtr context = LocalTlsContext(config, local_lu, &why);
    if (context == nullptr) {
      LogAbout(job->peer, "refused connection from %s: %s", peer, why.c_str());
      return;
    }
    if (!link.StartTls(context, true, handshake_ms, peer_hash, &why)) {
      LogAbout(job->peer, "refused connection from %s: TLS failed: %s", peer, why.c_str());
      return;
    }
  }
  ServeAttach(std::move(job->link), config, peer, false, handshake_ms);
}

// Takes the next connection and starts its thread, or refuses it; false once the listening
// socket is gone.
bool AcceptOne(Socket socket) {
  int error = 0;
  std::string peer;
  const Socket connection = SeamAccept(socket, &peer, &error);
  if (connection == kNoSocket) {
    if (error == EBADF || error == EINVAL || error == ENOTSOCK) return false;
    Log("cannot accept a connection: %s", SeamErrorText(error).c_str());
    std::this_thread::sleep_for(kAcceptBackoff);
    return true;
  }
  std::shared_ptr<const Config> config = ConfigForAttach();
  std::optional<Slot> place = ThePlaces().connections.TryTake(config->limits.connections);
  // Each refusal is logged before the connection closes: the partner sees the close at once,
  // and whoever reads this log after it must find why there.
  if (!place) {
    LogAbout(peer,
             "refused connection from %s: too many connections at once (limit connections %u)",
             peer.c_str(), config->limits.connections);
    SeamClose(connection);
    return true;
  }
  std::unique_ptr<Link> link(new (std::nothrow) Link(connection, std::move(*place)));
  if (link == nullptr) {
    LogAbout(peer, "refused connection from %s: no memory for it", peer.c_str());
    SeamClose(connection);
    return true;
  }
  // Dropped on the way (no memory, no thread), the job closes the connection and gives its
  // place back.
  std::unique_ptr<AttachJob> job(new (std::nothrow)
                                     AttachJob{std::move(link), std::move(peer), config});
  if (job != nullptr && SeamStartThread(HandleAttach, job.get(), &error)) {
    (void)job.release();  // the thread owns it now
    return true;
  }
  const std::string who = job != nullptr ? job->peer : std::string("a partner");
  LogAbout(who, "refused connection from %s: cannot start a thread for it: %s", who.c_str(),
           SeamErrorText(job == nullptr ? ENOMEM : error).c_str());
  return true;
}

struct ListenJob {
  Socket listener;
};

void ListenLoop(void* argument) {
  const Socket socket = static_cast<ListenJob*>(argument)->listener;
  delete static_cast<ListenJob*>(argument);
  for (;;) {
    try {
      if (!AcceptOne(socket)) return;
    } catch (...) {
      // Memory ran out: that connection is lost, the listener goes on once some comes free.
      std::this_thread::sleep_for(kAcceptBackoff);
    }
  }
}

}  // namespace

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
        if (link->secure()) why += AfterHandshake();
        break;
      default:
        why = "what came is not an attach of this protocol";
        break;
    }
    LogAbout(peer, "refused connection from %s: %s", peer, why.c_str());
    return;
  }
  // The conversation's place goes straight to what waits for cmaccp; a refused attach drops it.
  Incoming arrived;
  const Verdict verdict = Admit(config, attach, *link, &arrived.place);
  attach.password.Clear();
  if (verdict.malformed) {
    // Not to be logged as sent: only a mark.
    attach.source_lu.assign(1, '?');
    attach.user_id.assign(1, '?');
    attach.tp_name.assign(1, '?');
  }
  if (verdict.code != CM_OK) {
    LogAbout(peer, "refused attach from %s: LU %s, TP %s, user %s: %s (%d)", peer,
             attach.source_lu.c_str(), attach.tp_name.c_str(),
             attach.user_id.empty() ? "(none)" : attach.user_id.c_str(), verdict.why.c_str(),
             verdict.code);
  } else {
    TCP_TRACE("attach from %s (%s%s) for TP %s%s%s: accepted", attach.source_lu.c_str(), peer,
              kept ? ", kept session" : "", attach.tp_name.c_str(),
              attach.user_id.empty() ? "" : ", user ", attach.user_id.c_str());
  }
  unsigned char reply[kReplyFrameLength];
  EncodeReply(verdict.code, reply);
  int error = 0;
  if (!link->Write(reply, sizeof reply, &error) || verdict.code != CM_OK) return;
  arrived.link = std::move(link);
  arrived.source_lu = attach.source_lu;
  arrived.mode = attach.mode;
  arrived.tp_name = attach.tp_name;
  if (attach.security_type == XC_SECURITY_PROGRAM) arrived.user_id = attach.user_id;
  arrived.sync_level = attach.sync_level;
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

int32_t SpecifyLocalTp(const std::string& tp_name, int* sys_error) {
  Listener& listener = TheListener();
  std::lock_guard<std::mutex> lock(listener.mutex);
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
    auto* job = new (std::nothrow) ListenJob{socket};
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
  if (std::find(listener.local_tps.begin(), listener.local_tps.end(), tp_name) ==
      listener.local_tps.end()) {
    listener.local_tps.push_back(tp_name);
  }
  return CM_OK;
}

int32_t AcceptConversation(ConversationPtr* conv, int* sys_error) {
  Listener& listener = TheListener();
  Incoming next;
  {
    std::unique_lock<std::mutex> lock(listener.mutex);
    if (listener.local_tps.empty()) return CM_PROGRAM_STATE_CHECK;
    listener.arrived.wait(lock, [&] { return !listener.incoming.empty(); });
    next = std::move(listener.incoming.front());
    listener.incoming.pop_front();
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
  WatchProgramEnd();
  *conv = accepted;
  return CM_OK;
}

}  // namespace cpictcp
