// The accepting side: the listener of the local LU, the check of every attach, and the queue
// of accepted conversations that cmaccp takes from.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "tcp_diag.h"
#include "tcp_internal.h"
#include "tcp_secret.h"
#include "zepcc62a.h"

namespace cpictcp {
namespace {

// Conversations accepted by the listener and not yet taken by cmaccp.
constexpr std::size_t kMaxPending = 64;
// The listener cannot accept (out of descriptors or memory): it waits for some to come free.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

void ReturnReservation();

// An accepted attach holds its connection's place and its conversation's for as long as it holds
// its link: a conversation that takes the link over takes both; dropped, it gives both back.
struct Incoming {
  std::unique_ptr<Link> link;
  std::string source_lu;
  std::string mode;
  std::string tp_name;
  // timeout idle, limit sessions and timeout session of the configuration that judged the
  // attach.
  int idle_ms = kWaitForever;
  uint32_t session_limit = 0;
  int session_idle_ms = 0;

  Incoming() = default;
  Incoming(Incoming&&) = default;
  Incoming& operator=(Incoming&&) = default;
  ~Incoming() {
    if (link == nullptr) return;
    link.reset();
    ReturnConnection();
    ReturnReservation();
  }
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
  // Password checks running, against the configured limit.
  std::condition_variable check_done;
  uint32_t checks = 0;
  // Kept sessions waiting for their next attach, by partner LU and mode (limit sessions).
  std::vector<std::pair<std::string, uint32_t>> waiting;
};

Listener& TheListener() {
  // Never destroyed: the listener's threads are detached and may run while the process exits.
  static Listener* listener = new Listener;
  return *listener;
}

// The configuration now, or the one loaded before when the file has since become unreadable.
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

// The names go into the log, so they must be the names the setters would have taken; the
// target LU and the user id may be left out.
bool AttachWellFormed(const Attach& attach) {
  const auto optional = [](NameField field, const std::string& text) {
    return text.empty() || FitsField(field, text);
  };
  return FitsField(NameField::kLu, attach.source_lu) &&
         optional(NameField::kLu, attach.target_lu) && FitsField(NameField::kMode, attach.mode) &&
         FitsField(NameField::kTpName, attach.tp_name) &&
         optional(NameField::kUserId, attach.user_id);
}

// Waits for one of the limited password checks; false when none came free in time.
bool TakeCheck(uint32_t limit, int timeout_ms) {
  Listener& listener = TheListener();
  std::unique_lock<std::mutex> lock(listener.mutex);
  if (!listener.check_done.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&] { return listener.checks < limit; })) {
    return false;
  }
  ++listener.checks;
  return true;
}

void ReturnCheck() {
  Listener& listener = TheListener();
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    --listener.checks;
  }
  listener.check_done.notify_one();
}

bool PasswordAccepted(const Config& config, const Attach& attach) {
  const UserEntry* user = config.FindUser(attach.user_id);
  if (user != nullptr) {
    return VerifyPassword(attach.password.data(), attach.password.size(), user->digest);
  }
  // An unknown user costs as much as a wrong password, so that timing does not tell them apart.
  PasswordDigest decoy;
  decoy.iterations = config.users.empty() ? kMinIterations : config.users.front().digest.iterations;
  VerifyPassword(attach.password.data(), attach.password.size(), decoy);
  return false;
}

struct Verdict {
  int32_t code = CM_OK;
  std::string why;
};

// One of the conversations the limit allows, taken for an attach while it is judged, so that
// attaches judged at once cannot together pass the limit. An accepted attach keeps it for its
// conversation (AcceptConversation); every other end gives it back.
bool ReserveConversation(uint32_t limit) {
  std::atomic<uint32_t>& conversations = TheCounts().conversations;
  uint32_t now = conversations.load();
  while (now < limit) {
    if (conversations.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

void ReturnReservation() {
  TheCounts().conversations.fetch_sub(1);
}

// The checks of the conversation's security.
Verdict JudgeSecurity(const Config& config, const Attach& attach, const Link& link) {
  if (!link.secure() &&
      (config.IsSecure(attach.tp_name) || attach.security_type != XC_SECURITY_NONE)) {
    return {CM_SECURITY_NOT_VALID, "conversation security needs TLS, and it is off"};
  }
  if (attach.security_type == XC_SECURITY_PROGRAM) {
    if (!TakeCheck(config.limits.checks, config.limits.HandshakeMs())) {
      return {CM_TP_NOT_AVAILABLE_RETRY, "too many password checks at once"};
    }
    const bool accepted = PasswordAccepted(config, attach);
    ReturnCheck();
    if (!accepted) return {CM_SECURITY_NOT_VALID, "user id or password not valid"};
  } else if (attach.security_type != XC_SECURITY_NONE || config.IsSecure(attach.tp_name)) {
    return {CM_SECURITY_NOT_VALID, "the TP is secure and no user id was given"};
  }
  return {};
}

// The verdict on an attach; an accepted one holds a reservation (ReserveConversation).
Verdict Judge(const Config& config, const Attach& attach, Link& link,
              const unsigned char peer_hash[kCertificateHashLength]) {
  Listener& listener = TheListener();
  std::string local_lu;
  bool tp_known = false;
  std::size_t pending = 0;
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    local_lu = listener.local_lu;
    tp_known = std::find(listener.local_tps.begin(), listener.local_tps.end(), attach.tp_name) !=
               listener.local_tps.end();
    pending = listener.incoming.size();
  }
  if (!NamesEqual(attach.target_lu, local_lu)) {
    return {CM_ALLOCATE_FAILURE_NO_RETRY, "this process is LU " + local_lu + ", not the LU named"};
  }
  std::string why;
  if (link.secure() && !CertificateMatches(config, attach.source_lu, peer_hash, link, &why)) {
    return {CM_SECURITY_NOT_VALID, "the certificate does not prove the LU claimed: " + why};
  }
  if (!tp_known) return {CM_TPN_NOT_RECOGNIZED, "no program here has named the TP"};
  // Attaches waiting for cmaccp hold their reservations, so the count covers them.
  if (pending >= kMaxPending || !ReserveConversation(config.limits.conversations)) {
    return {CM_TP_NOT_AVAILABLE_RETRY, "too many conversations at once (limit conversations " +
                                           std::to_string(config.limits.conversations) + ")"};
  }
  Verdict verdict;
  try {
    verdict = JudgeSecurity(config, attach, link);
  } catch (...) {
    ReturnReservation();
    throw;
  }
  if (verdict.code != CM_OK) ReturnReservation();
  return verdict;
}

struct AttachJob {
  Socket socket;
  std::string peer;
  // The configuration as the connection came in, which its attach is judged by.
  std::shared_ptr<const Config> config;
};

// What an attach holds until it is queued for cmaccp: its connection's place and, once judged
// acceptable, its conversation's. Given back however the attach ends, an exception included.
struct AttachHold {
  bool connection = true;
  bool conversation = false;
  AttachHold() = default;
  AttachHold(const AttachHold&) = delete;
  AttachHold& operator=(const AttachHold&) = delete;
  ~AttachHold() {
    if (connection) ReturnConnection();
    if (conversation) ReturnReservation();
  }
};

// Reads and checks one attach on a link whose TLS handshake (if any) is done: the first on a
// new connection (kept false), or the next on a kept session, which waits up to first_wait_ms for
// it and ends quietly when none comes. Whichever, the attach is judged alike, its claimed LU
// against the certificate of the connection's handshake.
void ServeAttach(std::unique_ptr<Link> link, AttachHold& hold, const Config& config,
                 const char* peer, bool kept, int first_wait_ms) {
  const int handshake_ms = config.limits.HandshakeMs();
  unsigned char bytes[kFrameHeaderLength];
  int error = 0;
  FrameHeader header{};
  std::vector<unsigned char> payload;
  Attach attach;
  bool parsed = link->Read(bytes, sizeof bytes, first_wait_ms, &error) == RecvResult::kOk &&
                DecodeHeader(bytes, &header) && header.type == FrameType::kAttach;
  if (parsed) {
    payload.resize(header.length);
    parsed = link->Read(payload.data(), payload.size(), handshake_ms, &error) == RecvResult::kOk &&
             DecodeAttach(payload.data(), payload.size(), &attach);
    SeamCleanse(payload.data(), payload.size());
    link->CleanseRead();
  }
  Verdict verdict;
  if (!parsed) {
    if (kept) {
      TCP_TRACE("kept session with %s closed: no further attach", peer);
    } else {
      Log("refused connection from %s: no attach within %d s, or not one of this protocol", peer,
          handshake_ms / 1000);
    }
    return;
  }
  if (!AttachWellFormed(attach)) {
    verdict = {CM_ALLOCATE_FAILURE_NO_RETRY, "malformed names"};
    // Not to be logged as sent: only a mark.
    attach.source_lu.assign(1, '?');
    attach.user_id.assign(1, '?');
    attach.tp_name.assign(1, '?');
  } else {
    verdict = Judge(config, attach, *link, link->PeerHash());
    hold.conversation = verdict.code == CM_OK;
  }
  attach.password.Clear();
  if (verdict.code != CM_OK) {
    Log("refused attach from %s: LU %s, TP %s, user %s: %s (%d)", peer, attach.source_lu.c_str(),
        attach.tp_name.c_str(), attach.user_id.empty() ? "(none)" : attach.user_id.c_str(),
        verdict.why.c_str(), verdict.code);
  } else {
    TCP_TRACE("attach from %s (%s%s) for TP %s%s%s: accepted", attach.source_lu.c_str(), peer,
              kept ? ", kept session" : "", attach.tp_name.c_str(),
              attach.user_id.empty() ? "" : ", user ", attach.user_id.c_str());
  }
  unsigned char reply[kReplyFrameLength];
  EncodeReply(verdict.code, reply);
  if (!link->Write(reply, sizeof reply, &error) || verdict.code != CM_OK) return;
  Incoming arrived;
  arrived.source_lu = attach.source_lu;
  arrived.mode = attach.mode;
  arrived.tp_name = attach.tp_name;
  arrived.idle_ms = config.limits.IdleMs();
  arrived.session_limit = config.limits.sessions;
  arrived.session_idle_ms = config.limits.SessionMs();
  arrived.link = std::move(link);
  hold.connection = hold.conversation = false;  // the queued attach holds them now
  Listener& listener = TheListener();
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    listener.incoming.push_back(std::move(arrived));
  }
  listener.arrived.notify_one();
}

// Reads and checks the first attach of a new connection. Runs on a thread of its own, so that a
// slow or silent client, or a slow password check, holds up nobody else; the connection it
// holds was counted against the limit by the listener and is given back here unless a
// conversation takes it.
void HandleAttach(void* argument) {
  std::unique_ptr<AttachJob> job(static_cast<AttachJob*>(argument));
  AttachHold hold;  // given back after the link has closed
  std::unique_ptr<Link> link(new (std::nothrow) Link(job->socket));
  if (link == nullptr) {
    SeamClose(job->socket);
    return;
  }
  const char* peer = job->peer.c_str();
  const std::shared_ptr<const Config> config = std::move(job->config);
  std::string local_lu;
  {
    Listener& listener = TheListener();
    std::lock_guard<std::mutex> lock(listener.mutex);
    local_lu = listener.local_lu;
  }
  // From the start: a partner whose machine dies during the handshake or the attach is found too.
  SeamSetKeepAlive(link->socket(), static_cast<int>(config->limits.keepalive_seconds));
  const int handshake_ms = config->limits.HandshakeMs();
  unsigned char peer_hash[kCertificateHashLength] = {};
  std::string why;
  if (config->tls) {
    TlsContextPtr context = LocalTlsContext(*config, local_lu, &why);
    if (context == nullptr || !link->StartTls(context, true, handshake_ms, peer_hash, &why)) {
      Log("refused connection from %s: %s", peer, why.c_str());
      return;
    }
  }
  ServeAttach(std::move(link), hold, *config, peer, false, handshake_ms);
}

// A kept session waiting for its next attach.
struct KeptJob {
  std::unique_ptr<Link> link;
  std::string key;  // partner LU and mode
  std::string peer;
  int idle_ms = 0;
};

void LeaveWaiting(const std::string& key) {
  Listener& listener = TheListener();
  std::lock_guard<std::mutex> lock(listener.mutex);
  for (auto entry = listener.waiting.begin(); entry != listener.waiting.end(); ++entry) {
    if (entry->first != key) continue;
    if (--entry->second == 0) listener.waiting.erase(entry);
    return;
  }
}

void ServeKeptSession(void* argument) {
  std::unique_ptr<KeptJob> job(static_cast<KeptJob*>(argument));
  // No longer waiting once something has come, before the attach is judged: the conversation it
  // brings may end, and want to be kept, before this thread does.
  struct Leave {
    const std::string* key;
    void Now() {
      if (key != nullptr) LeaveWaiting(*key);
      key = nullptr;
    }
    ~Leave() { Now(); }
  } leave{&job->key};
  AttachHold hold;  // the connection's place, held since its first attach
  std::unique_ptr<Link> link = std::move(job->link);  // closed before the place is given back
  // The configuration when the attach comes, as for a first one; a session made under the
  // other setting of tls is not used under this one.
  int error = 0;
  if (!link->Readable() && SeamWaitReadable(link->socket(), job->idle_ms, &error) <= 0) {
    TCP_TRACE("kept session with %s closed: no conversation for %d s (timeout session)",
              job->peer.c_str(), job->idle_ms / 1000);
    return;
  }
  leave.Now();
  const std::shared_ptr<const Config> config = ConfigForAttach();
  if (config == nullptr || config->tls != link->secure()) {
    TCP_TRACE("kept session with %s closed: tls is %s now", job->peer.c_str(),
              config != nullptr && config->tls ? "on" : "off");
    return;
  }
  ServeAttach(std::move(link), hold, *config, job->peer.c_str(), true,
              config->limits.HandshakeMs());
}

struct ListenJob {
  Socket listener;
};

// Takes the next connection and starts its thread, or refuses it; false once the listening
// socket is gone.
bool AcceptOne(Socket socket) {
  int error = 0;
  std::string peer;
  const Socket connection = SeamAccept(socket, &peer, &error);
  if (connection == kNoSocket) {
    if (error == EBADF || error == EINVAL || error == ENOTSOCK) return false;
    Log("cannot accept a connection: %s", std::strerror(error));
    std::this_thread::sleep_for(kAcceptBackoff);
    return true;
  }
  // Closed here, and its place given back, unless its thread takes it: also when memory runs
  // out on the way.
  struct Pending {
    Socket socket;
    bool counted = false;
    ~Pending() {
      if (socket == kNoSocket) return;
      SeamClose(socket);
      if (counted) ReturnConnection();
    }
  } pending{connection};
  std::shared_ptr<const Config> config = ConfigForAttach();
  if (!TakeConnection(config->limits.connections)) {
    Log("refused connection from %s: too many connections at once (limit connections %u)",
        peer.c_str(), config->limits.connections);
    return true;
  }
  pending.counted = true;
  auto* job = new (std::nothrow) AttachJob{connection, std::move(peer), config};
  if (job != nullptr && SeamStartThread(HandleAttach, job, &error)) {
    pending.socket = kNoSocket;
    return true;
  }
  Log("refused connection from %s: cannot start a thread for it: %s",
      job != nullptr ? job->peer.c_str() : "a partner",
      std::strerror(job == nullptr ? ENOMEM : error));
  delete job;
  return true;
}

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
               std::strerror(error));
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
               std::strerror(job == nullptr ? ENOMEM : error));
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
  // Counted against the limit when the attach was judged: the conversation takes that over, and
  // gives it back with its connection when it ends.
  accepted->link = std::move(next.link);
  accepted->idle_ms = next.idle_ms;
  accepted->accepted = true;
  accepted->session_limit = next.session_limit;
  accepted->session_idle_ms = next.session_idle_ms;
  accepted->state = ConvState::kReceive;
  accepted->partner_lu = std::move(next.source_lu);
  accepted->mode = std::move(next.mode);
  accepted->tp_name = std::move(next.tp_name);
  *conv = accepted;
  return CM_OK;
}

void AwaitNextAttach(std::unique_ptr<Link> link, const std::string& partner_lu,
                     const std::string& mode, uint32_t limit, int idle_ms) {
  // Dropped without a thread to wait on it, the connection closes and gives its place back.
  struct Drop {
    std::unique_ptr<Link>& link;
    ~Drop() {
      if (link == nullptr) return;
      link.reset();
      ReturnConnection();
    }
  } drop{link};
  std::string key = UpperCased(partner_lu);
  key.push_back(' ');
  key.append(mode);
  Listener& listener = TheListener();
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    auto entry = listener.waiting.begin();
    while (entry != listener.waiting.end() && entry->first != key) ++entry;
    if (entry != listener.waiting.end() && entry->second >= limit) {
      TCP_TRACE("session with %s not kept: %u waiting already (limit sessions %u)", key.c_str(),
                entry->second, limit);
      return;
    }
    if (entry == listener.waiting.end()) {
      listener.waiting.emplace_back(key, 1);
    } else {
      ++entry->second;
    }
  }
  struct Leave {
    std::string* key;
    ~Leave() {
      if (key != nullptr) LeaveWaiting(*key);
    }
  } leave{&key};
  unsigned char frame[kFrameHeaderLength];
  EncodeHeader(FrameType::kFree, 0, 0, frame);
  int error = 0;
  if (!link->Write(frame, sizeof frame, &error)) return;
  auto* job = new (std::nothrow) KeptJob;
  if (job == nullptr) return;
  job->key = key;
  job->peer = "LU " + partner_lu;
  job->idle_ms = idle_ms;
  job->link = std::move(link);
  if (!SeamStartThread(ServeKeptSession, job, &error)) {
    link = std::move(job->link);
    delete job;
    return;
  }
  leave.key = nullptr;  // the session's thread leaves the count when it ends
}

}  // namespace cpictcp
