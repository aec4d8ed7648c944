// Conversations, the process-wide table and the listener of the loopback provider.
#include "lb_engine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "lb_config.h"
#include "lb_diag.h"
#include "lb_secret.h"
#include "zepcc62a.h"

namespace cpiclb {
namespace {

// Identifiers carry "LB" in their first two bytes, so that one from another provider (or a
// stray eight bytes) is recognised as never issued rather than taken for a small number.
constexpr uint64_t kIdTag = 0x4C42ull << 48;
// Keeps the counter in the low 48 bits so that it can never disturb the tag above it.
constexpr uint64_t kIdMask = (1ull << 48) - 1;
// Ended identifiers remembered, so that a late call on one reads as a state check; beyond this
// the oldest are forgotten and read as never issued.
constexpr std::size_t kMaxEnded = 4096;
// Conversations accepted by the listener and not yet taken by cmaccp.
constexpr std::size_t kMaxPending = 64;
// Buffered sends are written out before they grow past this; the last record always stays
// buffered so the turn or the deallocation can travel with it.
constexpr std::size_t kSendBufferLimit = 64 * 1024;
constexpr int kConnectTimeoutMs = 5000;
// The partner may be checking a password digest, which is slow on purpose.
constexpr int kReplyTimeoutMs = 30000;
// Applies to each read separately: HandleAttach waits up to this long for the header and then
// again for the payload.
constexpr int kAttachTimeoutMs = 10000;
// Bounds the wait in BrokenCode when only part of a frame header has arrived.
constexpr int kAbendProbeTimeoutMs = 1000;
// Source name sent when the configuration names no local LU; it must not be empty, because
// AttachWellFormed refuses an empty source.
constexpr char kNoLocalLu[] = "LOCAL";

// An accepted connection on its way from HandleAttach to AcceptConversation. The entry owns its
// open socket until a conversation takes it over.
struct Incoming {
  Socket socket = kNoSocket;
  std::string sourceLu;
  std::string mode;
  std::string tpName;
};

// State shared by the program's calls and the listener's threads. The mutex guards every other
// member, and it is not recursive, so code holding it must not call FindConversation,
// NewConversation or EndConversation, which lock it themselves.
class Engine {
 public:
  std::mutex mutex;
  std::condition_variable arrived;
  std::unordered_map<uint64_t, ConversationPtr> conversations;
  // Holds the same identifiers as ended, oldest first: the set answers lookups, the queue tells
  // which one to forget next.
  std::deque<uint64_t> endedOrder;
  std::unordered_set<uint64_t> ended;
  uint64_t nextId = 1;
  // Listener state, set once by the first cmsltp.
  bool listening = false;
  std::string localLu;
  // Judge falls back on this when the file cannot be loaded at the time of an attach, so a broken
  // edit does not stop a running listener.
  Config lastConfig;  // the last configuration that loaded, for checking attaches
  std::vector<std::string> localTps;
  std::deque<Incoming> incoming;
};

Engine& TheEngine() {
  // Never destroyed: the listener's threads are detached and may run while the process exits.
  static Engine* engine = new Engine;
  return *engine;
}

// Reads the bytes most significant first, the inverse of EncodeConversationId.
uint64_t DecodeConversationId(const unsigned char in[kConversationIdLength]) {
  uint64_t id = 0;
  for (std::size_t i = 0; i < kConversationIdLength; ++i) id = id << 8 | in[i];
  return id;
}

// Ends the conversation and hands back the code, so that a failing verb can do both in one return
// statement.
int32_t Fail(Conversation& conv, int32_t rc) {
  EndConversation(conv);
  return rc;
}

// Why a connection gave out: the partner's abend when its frame is waiting, else a resource
// failure. An abending partner closes right after that frame, so a send to it can fail first.
int32_t BrokenCode(Conversation& conv) {
  unsigned char bytes[kFrameHeaderLength];
  int error = 0;
  FrameHeader header{};
  // The readability test comes first so that nothing waits when the connection is silent. End of
  // stream also counts as readable, but then the read fails and the result is a resource failure.
  if (SeamReadable(conv.socket) &&
      SeamRecvAll(conv.socket, bytes, sizeof bytes, kAbendProbeTimeoutMs, &error) ==
          RecvResult::kOk &&
      DecodeHeader(bytes, &header) && header.type == FrameType::kAbend) {
    return CM_DEALLOCATED_ABEND;
  }
  return CM_RESOURCE_FAILURE_NO_RETRY;
}

// Writes what the send calls buffered. A failure ends the conversation.
int32_t WriteOut(Conversation& conv) {
  // Nothing buffered means the connection is not touched, so this reports success even if the
  // partner has gone.
  if (conv.out.empty()) return CM_OK;
  int error = 0;
  const bool sent = SeamSendAll(conv.socket, conv.out.data(), conv.out.size(), &error);
  conv.out.clear();
  // lastData is an offset into the buffer just cleared; left in place, it would make AppendEnding
  // write its flag outside the buffer.
  conv.lastData = Conversation::kNoFrame;
  if (sent) return CM_OK;
  Trace("conversation %016llx: send failed, errno %d", static_cast<unsigned long long>(conv.id),
        error);
  return Fail(conv, BrokenCode(conv));
}

// Ends the buffer with a turn or a deallocation: as a flag on the last buffered record when
// there is one, else as a frame of its own.
void AppendEnding(Conversation& conv, FrameType type, uint8_t flag) {
  // The header's flag byte is at offset 2. With a last record starting at offset 100, byte 102
  // gets the flag, and the partner learns of the turn or the end together with the data.
  if (conv.lastData != Conversation::kNoFrame) {
    conv.out[conv.lastData + 2] |= flag;
    return;
  }
  unsigned char header[kFrameHeaderLength];
  EncodeHeader(type, 0, 0, header);
  conv.out.insert(conv.out.end(), header, header + kFrameHeaderLength);
}

// In Send state the partner can only have abended or gone; anything waiting on the connection
// says which.
int32_t CheckPartnerAbend(Conversation& conv) {
  // Does not wait: with nothing to read, the partner is taken to be still there.
  if (!SeamReadable(conv.socket)) return CM_OK;
  return Fail(conv, BrokenCode(conv));
}

bool Printable(const std::string& text) {
  for (char c : text) {
    // Accepts only '!' to '~', so spaces and control characters are refused. Bytes from 0x80 up
    // fail one of the two tests whether char is signed or not. An empty string passes.
    if (c <= ' ' || c >= 0x7F) return false;
  }
  return true;
}

// Returns an empty string on success, else the text of the problem for the caller to trace.
std::string ReadAddressFile(const std::string& path, std::string* host, uint16_t* port) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return "no address published in " + path;
  char line[300] = {};
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  std::string text = read ? line : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Port 0 is refused because a published address must name the port really bound, not a request
  // for any free one.
  if (!ParseAddress(text, host, port) || *port == 0) return "bad address in " + path;
  return {};
}

// Returns 0 or an errno-style number.
int PublishAddress(const std::string& path, const std::string& host, uint16_t port) {
  // Written whole under another name and renamed, so a partner never reads half an address.
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return errno;
  const bool v6 = host.find(':') != std::string::npos;
  const int written = std::fprintf(file, v6 ? "[%s]:%u\n" : "%s:%u\n", host.c_str(), port);
  // fclose is tested first so that the file is closed even when the print failed, and because
  // buffered output may only fail to reach the disk at this point.
  if (std::fclose(file) != 0 || written < 0) return EIO;
  return SeamReplaceFile(temporary, path);
}

bool PasswordAccepted(const Config& config, const Attach& attach) {
  const UserEntry* user = config.FindUser(attach.userId);
  if (user != nullptr) {
    return VerifyPassword(attach.password.data(), attach.password.size(), user->digest);
  }
  // An unknown user costs as much as a wrong password, so that timing does not tell them apart.
  PasswordDigest decoy;
  // The cost of a check follows the iteration count, so the decoy borrows the first user's, or the
  // minimum when no users are configured.
  decoy.iterations = config.users.empty() ? kMinIterations : config.users.front().digest.iterations;
  VerifyPassword(attach.password.data(), attach.password.size(), decoy);
  return false;
}

// Decides the code that answers an attach; any code but CM_OK becomes the result of the partner's
// Allocate. The configuration is loaded afresh each time, so edits to users and secure TPs apply
// without a restart.
int32_t Judge(const Attach& attach) {
  Engine& engine = TheEngine();
  Config config;
  std::string why;
  // Loaded before taking the lock, so that reading the file does not hold up other threads.
  const bool loaded = LoadConfig(&config, &why) == 0;
  std::string localLu;
  bool tpKnown = false;
  {
    std::lock_guard<std::mutex> lock(engine.mutex);
    if (loaded) {
      engine.lastConfig = config;
    } else {
      config = engine.lastConfig;
    }
    // Copied under the lock, so that the name checks and the slow password check below can run
    // without it.
    localLu = engine.localLu;
    tpKnown = std::find(engine.localTps.begin(), engine.localTps.end(), attach.tpName) !=
              engine.localTps.end();
    // Tested before any password work, so a full queue is turned away cheaply.
    if (engine.incoming.size() >= kMaxPending) return CM_TP_NOT_AVAILABLE_RETRY;
  }
  if (!loaded) Complain("%s (checking with the configuration loaded before)", why.c_str());
  if (!NamesEqual(attach.targetLu, localLu)) return CM_ALLOCATE_FAILURE_NO_RETRY;
  if (!tpKnown) return CM_TPN_NOT_RECOGNIZED;
  // A password that is offered must be right even if the TP does not demand one. Without one, only
  // a TP that is not marked secure is reachable, and any other security type is refused.
  if (attach.securityType == XC_SECURITY_PROGRAM) {
    if (!PasswordAccepted(config, attach)) return CM_SECURITY_NOT_VALID;
  } else if (attach.securityType != XC_SECURITY_NONE || config.IsSecure(attach.tpName)) {
    return CM_SECURITY_NOT_VALID;
  }
  return CM_OK;
}

// The names go into the trace, so they must be the names the setters would have taken.
bool AttachWellFormed(const Attach& attach) {
  // Source LU and TP name must be present; the mode and the user identifier may be empty, since
  // for them only length and characters are checked.
  return !attach.sourceLu.empty() && attach.sourceLu.size() <= kMaxLuName &&
         Printable(attach.sourceLu) && attach.targetLu.size() <= kMaxLuName &&
         Printable(attach.targetLu) && attach.mode.size() <= kMaxModeName &&
         Printable(attach.mode) && !attach.tpName.empty() && attach.tpName.size() <= kMaxTpName &&
         Printable(attach.tpName) && attach.userId.size() <= kMaxUserId && Printable(attach.userId);
}

// Runs on a thread of its own and owns the socket: each path either closes it or passes it on
// through the incoming queue.
void HandleAttach(Socket socket) {
  unsigned char bytes[kFrameHeaderLength];
  int error = 0;
  FrameHeader header{};
  if (SeamRecvAll(socket, bytes, sizeof bytes, kAttachTimeoutMs, &error) != RecvResult::kOk ||
      !DecodeHeader(bytes, &header) || header.type != FrameType::kAttach) {
    SeamClose(socket);
    return;
  }
  std::vector<unsigned char> payload(header.length);
  Attach attach;
  const bool parsed = SeamRecvAll(socket, payload.data(), payload.size(), kAttachTimeoutMs,
                                  &error) == RecvResult::kOk &&
                      DecodeAttach(payload.data(), payload.size(), &attach);
  // The payload may hold the password in clear, so it is wiped before the result is looked at,
  // whether or not parsing worked.
  SeamCleanse(payload.data(), payload.size());
  if (!parsed) {
    SeamClose(socket);
    return;
  }
  if (!AttachWellFormed(attach)) {
    attach.password.Clear();
    Trace("attach refused: malformed names");
    unsigned char reply[kFrameHeaderLength + 4];
    EncodeReply(CM_ALLOCATE_FAILURE_NO_RETRY, reply);
    SeamSendAll(socket, reply, sizeof reply, &error);
    SeamClose(socket);
    return;
  }
  const int32_t verdict = Judge(attach);
  attach.password.Clear();
  Trace("attach from %s for TP %s%s%s: %s (%d)", attach.sourceLu.c_str(), attach.tpName.c_str(),
        attach.userId.empty() ? "" : ", user ", attach.userId.c_str(),
        verdict == CM_OK ? "accepted" : "refused", verdict);
  unsigned char reply[kFrameHeaderLength + 4];
  EncodeReply(verdict, reply);
  // The answer goes out before the connection is queued, so the program cannot write on the socket
  // ahead of the reply the partner is waiting for.
  if (!SeamSendAll(socket, reply, sizeof reply, &error) || verdict != CM_OK) {
    SeamClose(socket);
    return;
  }
  Engine& engine = TheEngine();
  {
    std::lock_guard<std::mutex> lock(engine.mutex);
    engine.incoming.push_back(Incoming{socket, attach.sourceLu, attach.mode, attach.tpName});
  }
  // One entry can satisfy one waiter, so waking a single thread in AcceptConversation is enough.
  engine.arrived.notify_one();
}

void ListenLoop(Socket listener) {
  for (;;) {
    int error = 0;
    const Socket socket = SeamAccept(listener, &error);
    if (socket == kNoSocket) {
      // These errors mean that the listening socket itself is unusable, so retrying would never
      // succeed and the thread ends.
      if (error == EBADF || error == EINVAL || error == ENOTSOCK) return;
      // Out of descriptors or memory: wait for some to come free rather than spin.
      Trace("accept failed, errno %d", error);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Each attach is read and checked on its own thread, so a slow or silent client, or a slow
    // password check, holds up nobody else.
    std::thread(HandleAttach, socket).detach();
  }
}

}  // namespace

Conversation::~Conversation() {
  SeamClose(socket);
}

void EncodeConversationId(uint64_t id, unsigned char out[kConversationIdLength]) {
  for (std::size_t i = 0; i < kConversationIdLength; ++i) {
    // Most significant byte first, so the tag leads: the first identifier is 4C 42 00 00 00 00 00
    // 01.
    out[i] = static_cast<unsigned char>(id >> (8 * (kConversationIdLength - 1 - i)));
  }
}

// Hands out a shared pointer, so the conversation object stays alive for the caller even if it is
// ended and leaves the table meanwhile.
int32_t FindConversation(const unsigned char id[kConversationIdLength], ConversationPtr* conv) {
  const uint64_t value = DecodeConversationId(id);
  Engine& engine = TheEngine();
  std::lock_guard<std::mutex> lock(engine.mutex);
  const auto found = engine.conversations.find(value);
  if (found != engine.conversations.end()) {
    *conv = found->second;
    return CM_OK;
  }
  // An identifier that was ended and is still remembered gives a state check; any other unknown
  // value gives a parameter check.
  return engine.ended.count(value) != 0 ? CM_PROGRAM_STATE_CHECK : CM_PROGRAM_PARAMETER_CHECK;
}

ConversationPtr NewConversation() {
  auto conv = std::make_shared<Conversation>();
  Engine& engine = TheEngine();
  std::lock_guard<std::mutex> lock(engine.mutex);
  conv->id = kIdTag | (engine.nextId++ & kIdMask);
  engine.conversations.emplace(conv->id, conv);
  return conv;
}

// Closes the connection, wipes the password and moves the identifier from the live table to the
// ended ones. The caller must hold its own ConversationPtr, because conv is still used after the
// table's reference is erased.
void EndConversation(Conversation& conv) {
  SeamClose(conv.socket);
  // Forgotten at once, since the destructor also closes this member and the system may by then
  // have given the old number to another connection.
  conv.socket = kNoSocket;
  conv.password.Clear();
  conv.out.clear();
  conv.record.clear();
  conv.haveRecord = false;
  Engine& engine = TheEngine();
  std::lock_guard<std::mutex> lock(engine.mutex);
  // A second call stops here, so an identifier is entered among the ended ones only once.
  if (engine.conversations.erase(conv.id) == 0) return;
  engine.ended.insert(conv.id);
  engine.endedOrder.push_back(conv.id);
  // The 4097th entry pushes out the oldest, from the set and the queue alike, which keeps the two
  // in step.
  if (engine.endedOrder.size() > kMaxEnded) {
    engine.ended.erase(engine.endedOrder.front());
    engine.endedOrder.pop_front();
  }
}

// Registers a TP name and, on the first successful call, starts the listener. The lock is held
// throughout, so two threads cannot both start one. A failure leaves listening false, and the next
// call tries again from the beginning.
int32_t SpecifyLocalTp(const std::string& tpName, int* sysError) {
  Engine& engine = TheEngine();
  std::lock_guard<std::mutex> lock(engine.mutex);
  if (!engine.listening) {
    Config config;
    std::string why;
    if (int rc = LoadConfig(&config, &why); rc != 0) {
      Complain("%s", why.c_str());
      *sysError = rc;
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
    const std::string name = config.LocalLuName();
    const LuEntry* lu = config.FindLu(name);
    if (lu == nullptr) {
      Complain("%s: %s%s has no lu statement", config.path.c_str(),
               name.empty() ? "no local LU is named; " : "local LU ", name.c_str());
      *sysError = EINVAL;
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
    uint16_t port = 0;
    int error = 0;
    // Listening comes before publishing: with a configured port of 0 the real port is known only
    // once the socket is bound.
    const Socket listener = SeamListen(lu->host, lu->port, &port, &error);
    if (listener == kNoSocket) {
      Complain("cannot listen on %s:%u for %s: %s", lu->host.c_str(), lu->port, lu->name.c_str(),
               std::strerror(error));
      *sysError = error;
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
    const std::string addressFile = config.AddressFile(*lu);
    if (!addressFile.empty()) {
      if (int rc = PublishAddress(addressFile, lu->host, port); rc != 0) {
        Complain("cannot publish the address of %s in %s: %s", lu->name.c_str(),
                 addressFile.c_str(), std::strerror(rc));
        // Without a published address the start counts as failed, so the socket is given back
        // before returning.
        SeamClose(listener);
        *sysError = rc;
        return CM_PRODUCT_SPECIFIC_ERROR;
      }
    }
    Trace("%s listening on %s:%u", lu->name.c_str(), lu->host.c_str(), port);
    engine.listening = true;
    engine.localLu = lu->name;
    engine.lastConfig = config;
    // An attach may arrive at once, but Judge needs the mutex held here and therefore sees the TP
    // name added below.
    std::thread(ListenLoop, listener).detach();
  }
  // Specifying the same name again succeeds and changes nothing.
  if (std::find(engine.localTps.begin(), engine.localTps.end(), tpName) == engine.localTps.end()) {
    engine.localTps.push_back(tpName);
  }
  return CM_OK;
}

// Blocks until an attach has been accepted, then turns the oldest one into a conversation in
// Receive state, since the allocating partner sends first.
int32_t AcceptConversation(ConversationPtr* conv) {
  Engine& engine = TheEngine();
  Incoming next;
  {
    std::unique_lock<std::mutex> lock(engine.mutex);
    if (engine.localTps.empty()) return CM_PROGRAM_STATE_CHECK;
    // The predicate covers both an entry queued before the wait began and a wakeup with nothing in
    // the queue.
    engine.arrived.wait(lock, [&] { return !engine.incoming.empty(); });
    next = std::move(engine.incoming.front());
    engine.incoming.pop_front();
  }
  // Called after the block above has released the mutex, which NewConversation takes itself.
  ConversationPtr accepted = NewConversation();
  accepted->state = ConvState::kReceive;
  accepted->socket = next.socket;
  accepted->partnerLu = next.sourceLu;
  accepted->mode = next.mode;
  accepted->tpName = next.tpName;
  *conv = accepted;
  return CM_OK;
}

// Connects to the partner LU, sends the attach and waits for the verdict. Success leads to Send
// state. A configuration that cannot be loaded leaves the conversation in Initialize state, so the
// call can be repeated; the later failures end it.
int32_t Allocate(Conversation& conv, int* sysError) {
  if (conv.state != ConvState::kInitialize) return CM_PROGRAM_STATE_CHECK;
  Config config;
  std::string why;
  if (int rc = LoadConfig(&config, &why); rc != 0) {
    Complain("%s", why.c_str());
    *sysError = rc;
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  const LuEntry* lu = config.FindLu(conv.partnerLu);
  if (lu == nullptr || conv.tpName.empty()) {
    Trace("allocate: %s", lu == nullptr ? "partner LU not configured" : "no TP name");
    return Fail(conv, CM_PARAMETER_ERROR);
  }
  std::string host = lu->host;
  uint16_t port = lu->port;
  // Port 0 means that the partner listens on whatever port it was given, so the address comes from
  // the file its SpecifyLocalTp published.
  if (port == 0) {
    const std::string problem = ReadAddressFile(config.AddressFile(*lu), &host, &port);
    if (!problem.empty()) {
      Trace("allocate to %s: %s", lu->name.c_str(), problem.c_str());
      return Fail(conv, CM_ALLOCATE_FAILURE_RETRY);
    }
  }
  int error = 0;
  conv.socket = SeamConnect(host, port, kConnectTimeoutMs, &error);
  if (conv.socket == kNoSocket) {
    Trace("allocate to %s at %s:%u: errno %d", lu->name.c_str(), host.c_str(), port, error);
    // A partner that is not there now may be back later, hence the retry code; a failure of this
    // system is reported with its errno instead.
    if (SeamPartnerUnreachable(error)) return Fail(conv, CM_ALLOCATE_FAILURE_RETRY);
    *sysError = error;
    return Fail(conv, CM_PRODUCT_SPECIFIC_ERROR);
  }
  Attach attach;
  const std::string localLu = config.LocalLuName();
  attach.sourceLu = localLu.empty() ? kNoLocalLu : localLu;
  attach.targetLu = lu->name;
  attach.mode = conv.mode;
  attach.tpName = conv.tpName;
  attach.securityType = conv.securityType;
  if (conv.securityType == XC_SECURITY_PROGRAM) {
    attach.userId = conv.userId;
    attach.password.Assign(conv.password.data(), conv.password.size());
  }
  // The password is needed only for the attach, so the conversation's copy goes as soon as it has
  // been handed over.
  conv.password.Clear();
  std::vector<unsigned char> frame;
  if (!EncodeAttach(attach, &frame)) return Fail(conv, CM_PARAMETER_ERROR);
  const bool sent = SeamSendAll(conv.socket, frame.data(), frame.size(), &error);
  // The encoded frame carries the password too and is wiped whether or not the send worked.
  SeamCleanse(frame.data(), frame.size());
  unsigned char reply[kFrameHeaderLength + 4];
  FrameHeader header{};
  if (!sent ||
      SeamRecvAll(conv.socket, reply, sizeof reply, kReplyTimeoutMs, &error) != RecvResult::kOk ||
      !DecodeHeader(reply, &header) || header.type != FrameType::kAttachReply) {
    Trace("allocate to %s at %s:%u: no answer", lu->name.c_str(), host.c_str(), port);
    return Fail(conv, CM_ALLOCATE_FAILURE_RETRY);
  }
  const int32_t verdict = DecodeReply(reply + kFrameHeaderLength);
  Trace("allocate to %s for TP %s: %d", lu->name.c_str(), conv.tpName.c_str(), verdict);
  // The partner's refusal is returned unchanged, for example CM_TPN_NOT_RECOGNIZED when it has not
  // specified this TP name.
  if (verdict != CM_OK) return Fail(conv, verdict);
  conv.partnerLu = lu->name;
  conv.state = ConvState::kSend;
  return CM_OK;
}

// Only buffers the record, so success does not mean that the partner has it; a failed write shows
// up in a later call.
int32_t SendRecord(Conversation& conv, const unsigned char* data, int32_t length) {
  if (conv.state != ConvState::kSend) return CM_PROGRAM_STATE_CHECK;
  // The sign is tested first, because a negative length cast to unsigned would turn into a huge
  // one.
  if (length < 0 || static_cast<uint32_t>(length) > kMaxRecordLength ||
      (length > 0 && data == nullptr)) {
    return CM_PROGRAM_PARAMETER_CHECK;
  }
  if (int32_t rc = CheckPartnerAbend(conv); rc != CM_OK) return rc;
  const std::size_t frameLength = kFrameHeaderLength + static_cast<std::size_t>(length);
  // With 60000 bytes buffered, a record of 10000 would pass 65536, so the older ones are written
  // first. An empty buffer takes a record of any permitted size.
  if (!conv.out.empty() && conv.out.size() + frameLength > kSendBufferLimit) {
    if (int32_t rc = WriteOut(conv); rc != CM_OK) return rc;
  }
  // Taken before the buffer grows, so that it marks the start of this record's header for
  // AppendEnding.
  conv.lastData = conv.out.size();
  conv.out.resize(conv.out.size() + kFrameHeaderLength);
  EncodeHeader(FrameType::kData, 0, static_cast<uint32_t>(length), conv.out.data() + conv.lastData);
  if (length > 0) conv.out.insert(conv.out.end(), data, data + length);
  return CM_OK;
}

// Writes out the last record as well, so a turn or deallocation that follows directly travels as a
// frame of its own.
int32_t Flush(Conversation& conv) {
  if (conv.state != ConvState::kSend) return CM_PROGRAM_STATE_CHECK;
  if (int32_t rc = CheckPartnerAbend(conv); rc != CM_OK) return rc;
  return WriteOut(conv);
}

// Delivers one record, or the next piece of it, and any change of state that came with it. Once a
// frame header is awaited, the call blocks until the partner sends something or the connection
// ends.
int32_t ReceiveRecord(Conversation& conv, unsigned char* buffer, int32_t requested,
                      int32_t* dataReceived, int32_t* receivedLength, int32_t* statusReceived) {
  *dataReceived = CM_NO_DATA_RECEIVED;
  *receivedLength = 0;
  *statusReceived = CM_NO_STATUS_RECEIVED;
  if (conv.state == ConvState::kInitialize) return CM_PROGRAM_STATE_CHECK;
  if (requested < 0 || (requested > 0 && buffer == nullptr)) return CM_PROGRAM_PARAMETER_CHECK;
  // Receiving in Send state gives the turn away: buffered records go out with the turn attached,
  // and only then does this side wait.
  if (conv.state == ConvState::kSend) {
    AppendEnding(conv, FrameType::kTurn, kFlagTurn);
    if (int32_t rc = WriteOut(conv); rc != CM_OK) return rc;
    conv.state = ConvState::kReceive;
  }
  // A record only partly delivered is continued from memory; the connection is not read again
  // until it is used up.
  if (!conv.haveRecord) {
    // The partner deallocated right after the record delivered last: that is this receive's news.
    if (conv.pendingEnd != 0) return Fail(conv, conv.pendingEnd);
    unsigned char bytes[kFrameHeaderLength];
    int error = 0;
    FrameHeader header{};
    if (SeamRecvAll(conv.socket, bytes, sizeof bytes, kWaitForever, &error) != RecvResult::kOk ||
        !DecodeHeader(bytes, &header)) {
      return Fail(conv, CM_RESOURCE_FAILURE_NO_RETRY);
    }
    switch (header.type) {
      case FrameType::kData:
        conv.record.resize(header.length);
        if (header.length > 0 && SeamRecvAll(conv.socket, conv.record.data(), header.length,
                                             kWaitForever, &error) != RecvResult::kOk) {
          return Fail(conv, CM_RESOURCE_FAILURE_NO_RETRY);
        }
        conv.haveRecord = true;
        conv.delivered = 0;
        // Kept until the whole record is delivered, so the program does not learn of a turn or an
        // end while data is still left.
        conv.recordFlags = header.flags;
        break;
      case FrameType::kTurn:
        // A turn without data: the status is reported alone and the data result stays
        // CM_NO_DATA_RECEIVED.
        conv.state = ConvState::kSend;
        *statusReceived = CM_SEND_RECEIVED;
        return CM_OK;
      case FrameType::kDeallocate:
        return Fail(conv, CM_DEALLOCATED_NORMAL);
      case FrameType::kAbend:
        return Fail(conv, CM_DEALLOCATED_ABEND);
      default:
        return Fail(conv, CM_RESOURCE_FAILURE_NO_RETRY);
    }
  }
  const std::size_t left = conv.record.size() - conv.delivered;
  // A record of 10 bytes read with requests of 4 gives 4 and 4 as incomplete, then 2 as complete.
  // An empty record is complete at once with length 0.
  const std::size_t count = std::min(left, static_cast<std::size_t>(requested));
  if (count > 0) std::memcpy(buffer, conv.record.data() + conv.delivered, count);
  conv.delivered += count;
  *receivedLength = static_cast<int32_t>(count);
  if (conv.delivered < conv.record.size()) {
    *dataReceived = CM_INCOMPLETE_DATA_RECEIVED;
    return CM_OK;
  }
  *dataReceived = CM_COMPLETE_DATA_RECEIVED;
  conv.haveRecord = false;
  if (conv.recordFlags & kFlagTurn) {
    conv.state = ConvState::kSend;
    *statusReceived = CM_SEND_RECEIVED;
  } else if (conv.recordFlags & kFlagDeallocate) {
    // This call still returns CM_OK with the data; the next receive finds pendingEnd and ends the
    // conversation.
    conv.pendingEnd = CM_DEALLOCATED_NORMAL;
  }
  return CM_OK;
}

// Ends the conversation in one of three ways: silently before allocation, abruptly in any later
// state for the abend type, or in order from Send state with the buffered records delivered first.
int32_t Deallocate(Conversation& conv) {
  if (conv.state == ConvState::kInitialize) {
    // Never allocated: no partner knows of it, so it simply ends, whatever the type.
    EndConversation(conv);
    return CM_OK;
  }
  if (conv.deallocateType == CM_DEALLOCATE_ABEND) {
    // Unsent data is discarded; the partner learns of the end on its next verb, and a partner
    // already gone changes nothing here.
    conv.out.clear();
    conv.lastData = Conversation::kNoFrame;
    unsigned char header[kFrameHeaderLength];
    EncodeHeader(FrameType::kAbend, 0, 0, header);
    int error = 0;
    // The result is ignored on purpose, since the conversation ends here either way.
    SeamSendAll(conv.socket, header, sizeof header, &error);
    // Must come between the send and the close: unread input would turn the close into a reset,
    // and the partner could lose the abend frame.
    SeamDiscardPending(conv.socket);
    EndConversation(conv);
    return CM_OK;
  }
  if (conv.state != ConvState::kSend) return CM_PROGRAM_STATE_CHECK;
  if (int32_t rc = CheckPartnerAbend(conv); rc != CM_OK) return rc;
  // The end is a flag on the last buffered record if there is one, so the partner's ReceiveRecord
  // delivers that data before reporting the deallocation.
  AppendEnding(conv, FrameType::kDeallocate, kFlagDeallocate);
  if (int32_t rc = WriteOut(conv); rc != CM_OK) return rc;
  EndConversation(conv);
  return CM_OK;
}

}  // namespace cpiclb
