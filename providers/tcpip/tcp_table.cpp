// The conversation table.
#include <cerrno>
#include <mutex>
#include <new>
#include <unordered_map>

#include "tcp_engine.h"
#include "tcp_thread.h"
#include "zepcc62a.h"

namespace cpictcp {
namespace {

// Identifiers carry "LB" in their first two bytes, so that one from another provider (or a
// stray eight bytes) is recognised as never issued rather than taken for a small number.
constexpr uint64_t kIdTag = 0x4C42ull << 48;
constexpr uint64_t kIdMask = (1ull << 48) - 1;

struct Table {
  std::mutex mutex;
  std::unordered_map<uint64_t, ConversationPtr> conversations;
  uint64_t next_id = 1;
};

Table& TheTable() {
  // Never destroyed: listener threads are detached and may run while the process exits.
  static Table* table = new Table;
  return *table;
}

// The conversation this thread used last. It holds a reference, so the conversation stays
// valid while the thread's verb runs even if it ends during it; whether it has ended since,
// perhaps on another thread, its flag says. In the thread slot, and dropped as the thread ends.
struct LastUsed {
  uint64_t id = 0;
  ConversationPtr conv;
};

void DropLastUsed(void* last) {
  delete static_cast<LastUsed*>(last);
}

// This thread's; null when no memory is left for it.
LastUsed* ThisThreadsLastUsed() {
  if (void* mine = SeamThreadValue(); mine != nullptr) return static_cast<LastUsed*>(mine);
  auto* last = new (std::nothrow) LastUsed;
  if (last != nullptr && !SeamSetThreadValue(last, DropLastUsed)) {
    delete last;
    return nullptr;
  }
  return last;
}

}  // namespace

uint64_t DecodeConversationId(const unsigned char in[kConversationIdLength]) {
  uint64_t id = 0;
  for (std::size_t i = 0; i < kConversationIdLength; ++i) id = id << 8 | in[i];
  return id;
}

void EncodeConversationId(uint64_t id, unsigned char out[kConversationIdLength]) {
  for (std::size_t i = 0; i < kConversationIdLength; ++i) {
    out[i] = static_cast<unsigned char>(id >> (8 * (kConversationIdLength - 1 - i)));
  }
}

int32_t FindConversation(const unsigned char id[kConversationIdLength], Conversation** conv) {
  const uint64_t value = DecodeConversationId(id);
  LastUsed* mine = ThisThreadsLastUsed();
  // The calls answer a failure to allocate with CM_PRODUCT_SPECIFIC_ERROR and ENOMEM.
  if (mine == nullptr) throw std::bad_alloc();
  LastUsed& last = *mine;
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
  // Never issued or ended: either way the identifier is not assigned.
  return CM_PROGRAM_PARAMETER_CHECK;
}

ConversationPtr NewConversation() {
  LastUsed* last = ThisThreadsLastUsed();
  if (last == nullptr) return nullptr;
  ConversationPtr conv(new (std::nothrow) Conversation);
  if (conv == nullptr) return nullptr;
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  conv->id = kIdTag | (table.next_id++ & kIdMask);
  table.conversations.emplace(conv->id, conv);
  last->id = conv->id;
  last->conv = conv;
  return conv;
}

std::vector<ConversationPtr> LiveConversations() {
  Table& table = TheTable();
  // At exit on Windows the other threads have been stopped where they were, one of them perhaps
  // holding the lock: then nothing is listed rather than waiting for ever.
  std::unique_lock<std::mutex> lock(table.mutex, std::try_to_lock);
  std::vector<ConversationPtr> live;
  if (!lock.owns_lock()) return live;
  live.reserve(table.conversations.size());
  for (const auto& entry : table.conversations) live.push_back(entry.second);
  return live;
}

void DropLink(Conversation& conv) {
  conv.link.reset();
  conv.place.reset();
}

void EndConversation(Conversation& conv) {
  conv.ended.store(true, std::memory_order_release);
  DropLink(conv);
  conv.password.Clear();
  conv.out.clear();
  conv.in_record = false;
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.conversations.erase(conv.id);
}

}  // namespace cpictcp
