// The conversation table and the process-wide counts behind the limits.
#include <cerrno>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "tcp_diag.h"
#include "tcp_internal.h"

namespace cpictcp {
namespace {

// Identifiers carry "LB" in their first two bytes, so that one from another provider (or a
// stray eight bytes) is recognised as never issued rather than taken for a small number.
constexpr uint64_t kIdTag = 0x4C42ull << 48;
constexpr uint64_t kIdMask = (1ull << 48) - 1;
// Ended identifiers remembered, so that a late call on one reads as a state check; beyond this
// the oldest are forgotten and read as never issued.
constexpr std::size_t kMaxEnded = 4096;

struct Table {
  std::mutex mutex;
  std::unordered_map<uint64_t, ConversationPtr> conversations;
  std::deque<uint64_t> ended_order;
  std::unordered_set<uint64_t> ended;
  uint64_t next_id = 1;
};

Table& TheTable() {
  // Never destroyed: listener threads are detached and may run while the process exits.
  static Table* table = new Table;
  return *table;
}

// The conversation this thread used last. It holds a reference, so the conversation stays
// valid while the thread's verb runs even if it ends during it; whether it has ended since,
// perhaps on another thread, its flag says.
struct LastUsed {
  uint64_t id = 0;
  ConversationPtr conv;
};
// Initial-exec: the library is loaded at run time, and the leak checker's scan of a thread's
// dynamically allocated TLS block can crash as the process exits; a slot this small fits the
// static TLS reserve the dynamic loader keeps for libraries loaded later.
__attribute__((tls_model("initial-exec"))) thread_local LastUsed last_used;

}  // namespace

uint64_t DecodeConversationId(const unsigned char in[kConversationIdLength]) {
  uint64_t id = 0;
  for (std::size_t i = 0; i < kConversationIdLength; ++i) id = id << 8 | in[i];
  return id;
}

Counts& TheCounts() {
  static Counts* counts = new Counts;
  return *counts;
}

bool TakeConnection(uint32_t limit) {
  std::atomic<uint32_t>& connections = TheCounts().connections;
  uint32_t now = connections.load();
  while (now < limit) {
    if (connections.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

void ReturnConnection() {
  TheCounts().connections.fetch_sub(1);
}

Conversation::~Conversation() {
  if (link != nullptr) {
    link.reset();
    ReturnConnection();
    TheCounts().conversations.fetch_sub(1);
  }
}

void EncodeConversationId(uint64_t id, unsigned char out[kConversationIdLength]) {
  for (std::size_t i = 0; i < kConversationIdLength; ++i) {
    out[i] = static_cast<unsigned char>(id >> (8 * (kConversationIdLength - 1 - i)));
  }
}

int32_t FindConversation(const unsigned char id[kConversationIdLength], Conversation** conv) {
  const uint64_t value = DecodeConversationId(id);
  LastUsed& last = last_used;
  if (last.conv != nullptr && last.id == value &&
      !last.conv->ended.load(std::memory_order_acquire)) {
    *conv = last.conv.get();
    return CM_OK;
  }
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  const auto found = table.conversations.find(value);
  if (found != table.conversations.end()) {
    last.id = value;
    last.conv = found->second;
    *conv = last.conv.get();
    return CM_OK;
  }
  return table.ended.count(value) != 0 ? CM_PROGRAM_STATE_CHECK : CM_PROGRAM_PARAMETER_CHECK;
}

ConversationPtr NewConversation() {
  ConversationPtr conv(new (std::nothrow) Conversation);
  if (conv == nullptr) return nullptr;
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  conv->id = kIdTag | (table.next_id++ & kIdMask);
  table.conversations.emplace(conv->id, conv);
  last_used.id = conv->id;
  last_used.conv = conv;
  return conv;
}

bool AttachLink(Conversation& conv, std::unique_ptr<Link> link, uint32_t limit) {
  std::atomic<uint32_t>& conversations = TheCounts().conversations;
  uint32_t now = conversations.load();
  while (now < limit) {
    if (conversations.compare_exchange_weak(now, now + 1)) {
      conv.link = std::move(link);
      return true;
    }
  }
  link.reset();
  ReturnConnection();
  return false;
}

void DropLink(Conversation& conv) {
  if (conv.link == nullptr) return;
  conv.link.reset();
  ReturnConnection();
  TheCounts().conversations.fetch_sub(1);
}

void EndConversation(Conversation& conv) {
  conv.ended.store(true, std::memory_order_release);
  if (conv.link != nullptr) {
    conv.link.reset();
    ReturnConnection();
    TheCounts().conversations.fetch_sub(1);
  }
  conv.password.Clear();
  conv.out.clear();
  conv.in_record = false;
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.conversations.erase(conv.id) == 0) return;
  table.ended.insert(conv.id);
  table.ended_order.push_back(conv.id);
  if (table.ended_order.size() > kMaxEnded) {
    table.ended.erase(table.ended_order.front());
    table.ended_order.pop_front();
  }
}

void EndConversationNormally(Conversation& conv) {
  if (conv.link != nullptr && conv.session_limit > 0) {
    // The connection keeps its place in the connections limit; the conversation gives its own
    // back.
    std::unique_ptr<Link> link = std::move(conv.link);
    TheCounts().conversations.fetch_sub(1);
    if (conv.accepted) {
      AwaitNextAttach(std::move(link), conv.partner_lu, conv.mode, conv.session_limit,
                      conv.session_idle_ms);
    } else {
      KeepSession(conv.session_key, std::move(link), conv.session_limit);
    }
  }
  EndConversation(conv);
}

int32_t Fail(Conversation& conv, int32_t rc) {
  EndConversation(conv);
  return rc;
}

std::shared_ptr<const Config> ConfigWithLu(const std::string* lu_name, const LuEntry** lu,
                                           int* sys_error) {
  std::string why;
  std::shared_ptr<const Config> config = CurrentConfig(sys_error, &why);
  if (config == nullptr) {
    Complain("%s", why.c_str());
    return nullptr;
  }
  SetLogFile(config->log_file);
  *lu = config->FindLu(lu_name != nullptr ? *lu_name : config->LocalLuName());
  return config;
}

bool TlsBuiltIn(const Config& config, int* sys_error) {
  if (SeamTlsAvailable()) return true;
  Complain(
      "%s: TLS is on, and this build of the provider has no TLS; turn it off with "
      "`tls off` (loopback addresses only)",
      config.path.c_str());
  *sys_error = ENOTSUP;
  return false;
}

}  // namespace cpictcp
