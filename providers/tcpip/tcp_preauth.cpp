// The listener's thread: connections not yet attached, each driven non-blocking through its TLS
// handshake and its attach, none with a thread or a place of its own.
#include "tcp_preauth.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tcp_accept.h"
#include "tcp_attach.h"
#include "tcp_diag.h"
#include "tcp_limits.h"
#include "tcp_password.h"
#include "tcp_trust.h"
#include "tcp_wire.h"
#include "zepcc62a.h"

namespace cpictcp {
namespace {

using Clock = std::chrono::steady_clock;

// The listener cannot accept or wait (out of descriptors or memory): it waits for some to come
// free.
constexpr auto kBackoff = std::chrono::milliseconds(100);
// Connections taken off the listening socket per turn, so that a flood of new ones cannot keep
// those already there from being driven.
constexpr int kAcceptsPerTurn = 16;
constexpr char kPartnerClosed[] = "the partner closed the connection during the TLS handshake";

// A connection not yet attached.
struct Pending {
  Socket socket = kNoSocket;
  std::string peer;  // host:port, for the log
  std::string host;  // for the cap per address
  std::shared_ptr<const Config> config;
  TlsEnginePtr tls;  // null with tls off
  bool handshaken = false;
  // The attach's frame so far, and how long it is (its header first, then the whole).
  std::vector<unsigned char> in;
  std::size_t need = kFrameHeaderLength;
  Clock::time_point deadline;
  uint64_t order = 0;  // older ones first to go
  bool want_write = false;

  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() {
    if (!in.empty()) SeamCleanse(in.data(), in.size());
    tls.reset();
    if (socket != kNoSocket) SeamClose(socket);
  }
};
using PendingPtr = std::unique_ptr<Pending>;

enum class Progress { kWaiting, kAttached, kDropped };

bool WouldBlock(int error) {
  return error == EWOULDBLOCK || error == EAGAIN;
}

// What the engine has for the partner, as much as the socket takes now; false when the
// connection failed.
bool Flush(Pending& p) {
  p.want_write = false;
  while (p.tls != nullptr && !p.tls->Output().empty()) {
    const auto out = p.tls->Output();
    int error = 0;
    const long n = SeamSendSome(p.socket, out.data(), out.size(), &error);
    if (n < 0) return false;
    if (n == 0) {
      p.want_write = true;
      return true;
    }
    p.tls->Sent(static_cast<std::size_t>(n));
  }
  return true;
}

// The partner's bytes into the engine: 1 when some came, 0 when none are there now, -1 when the
// connection ended or failed.
int ReceiveForTls(Pending& p) {
  const auto room = p.tls->ReceiveRoom();
  if (room.empty()) return -1;  // no memory for them
  int error = 0;
  const long n = SeamRecvSome(p.socket, room.data(), room.size(), &error);
  if (n > 0) {
    p.tls->Received(static_cast<std::size_t>(n));
    return 1;
  }
  return n < 0 && WouldBlock(error) ? 0 : -1;
}

Progress DriveHandshake(Pending& p, std::string* why) {
  for (;;) {
    const TlsStep step = p.tls->Handshake();
    // After a failure the output is the alert that tells the partner why: worth a try.
    const bool sent = Flush(p);
    if (step == TlsStep::kFailed) {
      *why = p.tls->Failure();
      return Progress::kDropped;
    }
    if (step == TlsStep::kClosed || !sent) {
      *why = kPartnerClosed;
      return Progress::kDropped;
    }
    if (step == TlsStep::kDone) {
      unsigned char digest[kCertificateHashLength];
      if (!p.tls->PeerDigest(digest)) {
        *why = "the partner presented no certificate";
        return Progress::kDropped;
      }
      return Progress::kAttached;
    }
    if (p.want_write) return Progress::kWaiting;
    if (step == TlsStep::kWantRead) {
      const int got = ReceiveForTls(p);
      if (got < 0) {
        *why = kPartnerClosed;
        return Progress::kDropped;
      }
      if (got == 0) return Progress::kWaiting;
    }
  }
}

// Reads the attach's frame as far as it has come; kAttached once it is whole.
Progress ReadAttachFrame(Pending& p, std::string* why) {
  static constexpr char kNotAnAttach[] = "what came is not an attach of this protocol";
  // Over TLS that is what a partner does that does not take this LU's certificate; said here,
  // as the partner's own log may be on another machine.
  const auto closed = [&p] {
    return std::string("the partner closed the connection before its attach") +
           (p.tls != nullptr ? AfterHandshakeHint() : std::string());
  };
  for (;;) {
    if (p.in.size() == p.need) {
      if (p.need > kFrameHeaderLength) return Progress::kAttached;
      FrameHeader header{};
      if (!DecodeHeader(p.in.data(), &header) || header.type != FrameType::kAttach ||
          header.length == 0 || header.length > kMaxAttachLength) {
        *why = kNotAnAttach;
        return Progress::kDropped;
      }
      p.need += header.length;
      // Room for the whole frame now, while it holds only its header: the password that follows
      // is never left behind in a buffer given up by a reallocation.
      p.in.reserve(p.need);
    }
    const std::size_t have = p.in.size();
    p.in.resize(p.need);
    std::size_t got = 0;
    if (p.tls == nullptr) {
      int error = 0;
      const long n = SeamRecvSome(p.socket, p.in.data() + have, p.need - have, &error);
      p.in.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n > 0) continue;
      if (n < 0 && WouldBlock(error)) return Progress::kWaiting;
      *why = closed();
      return Progress::kDropped;
    }
    const TlsStep step = p.tls->Decrypt(p.in.data() + have, p.need - have, &got);
    p.in.resize(have + (step == TlsStep::kDone ? got : 0));
    if (!Flush(p)) {
      *why = closed();
      return Progress::kDropped;
    }
    switch (step) {
      case TlsStep::kDone:
        continue;
      case TlsStep::kWantWrite:
        if (p.want_write) return Progress::kWaiting;
        continue;
      case TlsStep::kWantRead: {
        const int more = ReceiveForTls(p);
        if (more == 0) return Progress::kWaiting;
        if (more > 0) continue;
        *why = closed();
        return Progress::kDropped;
      }
      case TlsStep::kClosed:
        *why = closed();
        return Progress::kDropped;
      case TlsStep::kFailed:
        *why = p.tls->Failure();
        return Progress::kDropped;
    }
  }
}

// One step for a connection the wait found ready: its handshake, then its attach, as far as the
// partner's bytes go.
Progress Advance(Pending& p, std::string* why) {
  if (p.tls != nullptr && !p.handshaken) {
    const Progress handshake = DriveHandshake(p, why);
    if (handshake == Progress::kDropped) *why = "TLS failed: " + *why;
    if (handshake != Progress::kAttached) return handshake;
    p.handshaken = true;
    // The attach has its own time, as it has on a link.
    p.deadline = Clock::now() + std::chrono::milliseconds(p.config->limits.HandshakeMs());
  }
  return ReadAttachFrame(p, why);
}

// What a judged attach needs until it is answered, on this thread or on the checks' pool.
struct Answering {
  Socket socket = kNoSocket;
  TlsEnginePtr tls;
  std::string peer;
  std::shared_ptr<const Config> config;
  Attach attach;
  unsigned char peer_hash[kCertificateHashLength] = {};
  Verdict verdict;
  std::optional<Slot> place;

  ~Answering() {
    attach.password.Clear();
    tls.reset();
    if (socket != kNoSocket) SeamClose(socket);
  }
};

// Sends a refusal as far as the socket takes it now, and closes: a partner that does not read
// holds nothing here.
void SendRefusal(Answering& a) {
  unsigned char reply[kReplyFrameLength];
  EncodeReply(a.verdict.code, reply);
  int error = 0;
  if (a.tls == nullptr) {
    SeamSendSome(a.socket, reply, sizeof reply, &error);
    return;
  }
  if (a.tls->Encrypt(reply, sizeof reply)) a.tls->Close();
  for (auto out = a.tls->Output(); !out.empty(); out = a.tls->Output()) {
    const long n = SeamSendSome(a.socket, out.data(), out.size(), &error);
    if (n <= 0) return;
    a.tls->Sent(static_cast<std::size_t>(n));
  }
}

// Answers a judged attach: an accepted one takes its connection's place, its link is made
// blocking and handed to the cmaccp queue; a refused one is told and closed.
void Answer(Answering& a) {
  std::optional<Slot> connection;
  a.attach.password.Clear();
  if (a.verdict.code == CM_OK) {
    connection = ThePlaces().connections.TryTake(a.config->limits.connections);
    if (!connection) {
      // As for a connection refused as it comes in: closed, and the partner tries again.
      LogAbout(a.peer,
               "refused connection from %s: too many connections at once (limit connections %u)",
               a.peer.c_str(), a.config->limits.connections);
      return;
    }
  }
  ReportVerdict(a.attach, a.verdict, a.peer, false);
  if (a.verdict.code != CM_OK) {
    SendRefusal(a);
    return;
  }
  int error = 0;
  if (!SeamSetBlocking(a.socket, true, &error)) {
    LogAbout(a.peer, "refused connection from %s: cannot make its socket blocking: %s",
             a.peer.c_str(), SeamErrorText(error).c_str());
    return;
  }
  std::unique_ptr<Link> link(new (std::nothrow) Link(a.socket, std::move(*connection)));
  if (link == nullptr) {
    LogAbout(a.peer, "refused connection from %s: no memory for it", a.peer.c_str());
    return;
  }
  a.socket = kNoSocket;  // the link's now
  if (a.tls != nullptr) link->AdoptTls(std::move(a.tls));
  DeliverAccepted(std::move(link), *a.config, a.attach, a.verdict, std::move(a.place), a.peer);
}

// Judges a whole attach; one that needs its password checked goes to the checks' pool, which
// answers it.
void Judge(PendingPtr p) {
  TCP_TRACE("attach from %s read", p->peer.c_str());
  auto a = std::make_shared<Answering>();
  a->config = p->config;
  a->peer = p->peer;
  const bool parsed = DecodeAttach(p->in.data() + kFrameHeaderLength,
                                   p->in.size() - kFrameHeaderLength, &a->attach);
  SeamCleanse(p->in.data(), p->in.size());
  p->in.clear();
  if (!parsed) {
    LogAbout(p->peer, "refused connection from %s: not an attach of this protocol",
             p->peer.c_str());
    return;
  }
  if (p->tls != nullptr) p->tls->PeerDigest(a->peer_hash);
  a->socket = std::exchange(p->socket, kNoSocket);
  a->tls = std::move(p->tls);
  const PeerCertificate peer{a->peer_hash, a->tls.get()};
  a->verdict = AdmitAttach(*a->config, a->attach, a->tls != nullptr, peer, &a->place);
  if (a->verdict.code != CM_OK || !a->verdict.check_password) {
    Answer(*a);
    return;
  }
  auto request = std::make_unique<CheckRequest>();
  request->config = a->config.get();
  request->partner_lu = a->attach.source_lu;
  request->user_id = &a->attach.user_id;
  request->password = &a->attach.password;
  request->deadline = Clock::now() + std::chrono::milliseconds(a->config->limits.HandshakeMs());
  request->done = [a](PasswordCheck result) {
    ApplyCheck(result, &a->verdict, &a->place);
    Answer(*a);
  };
  int error = 0;
  if (!SubmitCheck(std::move(request), &error)) {
    // As any connection the provider cannot serve now: closed, and the partner tries again.
    LogAbout(a->peer, "refused connection from %s: cannot start a thread for it: %s",
             a->peer.c_str(), SeamErrorText(error).c_str());
  }
}

// The connections of one host, and the oldest of them.
std::size_t CountOf(const std::vector<PendingPtr>& table, const std::string& host,
                    std::size_t* oldest) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i]->host != host) continue;
    if (count == 0 || table[i]->order < table[*oldest]->order) *oldest = i;
    ++count;
  }
  return count;
}

// Takes a new connection in, making room first when its host, or all, are at their limit: the
// oldest of its host, or of the host that holds the most, goes.
void TakeIn(std::vector<PendingPtr>& table, PendingPtr p) {
  const Limits& limits = p->config->limits;
  std::size_t oldest = 0;
  const char* limit = nullptr;
  uint32_t value = 0;
  if (CountOf(table, p->host, &oldest) >= limits.handshakes_per_address) {
    limit = "handshakes-per-address";
    value = limits.handshakes_per_address;
  } else if (table.size() >= limits.handshakes) {
    std::size_t most = 0;
    for (const PendingPtr& other : table) {
      std::size_t its_oldest = 0;
      const std::size_t count = CountOf(table, other->host, &its_oldest);
      if (count > most) {
        most = count;
        oldest = its_oldest;
      }
    }
    limit = "handshakes";
    value = limits.handshakes;
  }
  if (limit != nullptr && !table.empty()) {
    const Pending& gone = *table[oldest];
    LogAbout(gone.peer, "refused connection from %s: not attached yet as more came (limit %s %u)",
             gone.peer.c_str(), limit, value);
    table.erase(table.begin() + static_cast<std::ptrdiff_t>(oldest));
  }
  table.push_back(std::move(p));
}

// What the connections accepted on the listening socket take from it. A connection is made as
// it arrives, before it is accepted: after the keep-alive time changed, the ones already
// waiting have the old one, so each connection has its own set until the listening socket's
// queue has once been found empty.
struct PassedOn {
  int keepalive = -1;  // the time the listening socket passes on; -1: none (nor TCP_NODELAY)
  bool drained = false;
};

// Takes the connections waiting on the listening socket and drives each as far as its bytes
// already go; false once that socket is gone.
bool AcceptSome(Socket listening, const std::string& local_lu, std::vector<PendingPtr>& table,
                uint64_t* order, PassedOn* passed) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    int error = 0;
    std::string peer;
    const Socket connection =
        SeamAcceptPending(listening, passed->keepalive >= 0 && passed->drained, &peer, &error);
    if (connection == kNoSocket) {
      if (error == EBADF || error == EINVAL || error == ENOTSOCK) {
        // Partners now wait for an answer in vain: said where an operator looks.
        Log("the listener of %s has stopped: its socket failed: %s", local_lu.c_str(),
            SeamErrorText(error).c_str());
        return false;
      }
      if (WouldBlock(error)) {
        passed->drained = true;
        return true;
      }
      Log("cannot accept a connection: %s", SeamErrorText(error).c_str());
      std::this_thread::sleep_for(kBackoff);
      return true;
    }
    TCP_TRACE("connection from %s accepted", peer.c_str());
    auto p = std::make_unique<Pending>();
    p->socket = connection;
    p->peer = std::move(peer);
    p->host = HostOf(p->peer);
    p->config = ConfigForAttach();
    p->order = ++*order;
    p->deadline = Clock::now() + std::chrono::milliseconds(p->config->limits.HandshakeMs());
    const int keepalive = static_cast<int>(p->config->limits.keepalive_seconds);
    if (passed->keepalive >= 0 && passed->keepalive != keepalive) {
      passed->keepalive = SeamSetListenerOptions(listening, keepalive) == 0 ? keepalive : -1;
      passed->drained = false;
    }
    // From the start: a partner whose machine dies during the handshake or the attach is found
    // too.
    if (const int keepalive_error = passed->keepalive == keepalive && passed->drained
                                        ? 0
                                        : SeamSetKeepAlive(connection, keepalive);
        keepalive_error != 0) {
      LogAbout(p->peer, "refused connection from %s: cannot set TCP keep-alive: %s",
               p->peer.c_str(), SeamErrorText(keepalive_error).c_str());
      continue;
    }
    if (p->config->tls) {
      std::string why;
      const TlsContextPtr context = LocalTlsContext(*p->config, local_lu, &why);
      if (context != nullptr) p->tls = SeamTlsEngine(context, TlsRole::kServer, nullptr, &why);
      if (p->tls == nullptr) {
        LogAbout(p->peer, "refused connection from %s: %s", p->peer.c_str(), why.c_str());
        continue;
      }
    }
    // A client sends its first bytes as it connects: what has come is taken now, without a
    // wait for it.
    std::string why;
    switch (Advance(*p, &why)) {
      case Progress::kWaiting:
        TakeIn(table, std::move(p));
        break;
      case Progress::kAttached:
        Judge(std::move(p));
        break;
      case Progress::kDropped:
        LogAbout(p->peer, "refused connection from %s: %s", p->peer.c_str(), why.c_str());
        break;
    }
  }
  return true;
}

void LogTimeOut(const Pending& p) {
  if (p.tls != nullptr && !p.handshaken) {
    LogAbout(p.peer,
             "refused connection from %s: TLS failed: no TLS handshake within the time "
             "allowed (%d s, timeout handshake)",
             p.peer.c_str(), p.config->limits.HandshakeMs() / 1000);
  } else {
    LogAbout(p.peer, "refused connection from %s: no attach within %d s (timeout handshake)",
             p.peer.c_str(), p.config->limits.HandshakeMs() / 1000);
  }
}

// One turn: the wait for the listening socket and the connections, then what they brought.
bool Turn(Socket listening, const std::string& local_lu, std::vector<PendingPtr>& table,
          std::vector<PollEntry>& entries, uint64_t* order, PassedOn* passed) {
  Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (PendingPtr& p : table) {
    // A turn cut short by a failure may have left the place of the connection it was handling.
    if (p == nullptr) continue;
    if (p->deadline <= now) {
      LogTimeOut(*p);
      p.reset();
      continue;
    }
    next = std::min(next, p->deadline);
  }
  std::erase(table, nullptr);
  entries.resize(table.size() + 1);
  entries[0] = PollEntry{listening, true, false, false};
  for (std::size_t i = 0; i < table.size(); ++i) {
    entries[i + 1] = PollEntry{table[i]->socket, true, table[i]->want_write, false};
  }
  int wait = kWaitForever;
  if (next != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    wait = static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
  }
  int error = 0;
  if (SeamPoll(entries.data(), entries.size(), wait, &error) < 0) {
    Log("cannot wait for connections: %s", SeamErrorText(error).c_str());
    std::this_thread::sleep_for(kBackoff);
    return true;
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!entries[i + 1].ready) continue;
    std::string why;
    const Progress progress = Advance(*table[i], &why);
    if (progress == Progress::kWaiting) continue;
    PendingPtr p = std::move(table[i]);
    if (progress == Progress::kAttached) {
      Judge(std::move(p));
    } else {
      LogAbout(p->peer, "refused connection from %s: %s", p->peer.c_str(), why.c_str());
    }
  }
  std::erase(table, nullptr);
  return !entries[0].ready || AcceptSome(listening, local_lu, table, order, passed);
}

// A connection lost to a failure of the listener's own, said if the log can take it.
void Dropped(const char* why) noexcept {
  try {
    Log("the listener dropped a connection it was taking in: %s", why);
  } catch (...) {
  }
}

}  // namespace

void RunListener(Socket listening, const std::string& local_lu, int passed_keepalive) {
  int error = 0;
  // Never held up in accept by a connection that went away between the wait and the accept.
  if (!SeamSetBlocking(listening, false, &error)) {
    Log("the listener's socket cannot be made non-blocking: %s", SeamErrorText(error).c_str());
  }
  std::vector<PendingPtr> table;
  std::vector<PollEntry> entries;
  uint64_t order = 0;
  // Connections may have come before the listening socket had its options: not drained yet.
  PassedOn passed{passed_keepalive, false};
  for (;;) {
    try {
      if (!Turn(listening, local_lu, table, entries, &order, &passed)) return;
    } catch (const std::exception& failure) {
      // Memory or another resource of the system ran out: the connection being handled is lost,
      // the others wait, and the listener goes on once some comes free.
      Dropped(failure.what());
      std::this_thread::sleep_for(kBackoff);
    } catch (...) {
      Dropped("an unknown failure");
      std::this_thread::sleep_for(kBackoff);
    }
  }
}

}  // namespace cpictcp
