// fuzz_provider.cpp: the fuzz targets' CPI-C provider (see fuzz_provider.h).
#include "fuzz_provider.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zepcc62a_names.h"

namespace zepfuzz {
namespace {

ProviderScript script;
ProviderLog log;

constexpr unsigned char kConversationId[CCI_CONVERSATION_ID_LENGTH] = {'F', 'U', 'Z', 'Z',
                                                                       'C', 'O', 'N', 'V'};
constexpr int32_t kSymDestLength = 8;
constexpr char kDescription[] = "Fuzz CPI-C provider";

// Where the bytes a check reads go, so that the compiler keeps every read and ASan sees it.
volatile unsigned char sink;

void Touch(const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) sink = bytes[i];
}

void CheckId(const unsigned char* conversation_id) {
  if (conversation_id == nullptr) Fail("a verb was given no conversation identifier");
  if (script.conv_block != nullptr && conversation_id != script.conv_block->ConversationId) {
    Fail("a verb was given an identifier other than the block's");
  }
  Touch(conversation_id, CCI_CONVERSATION_ID_LENGTH);
}

// A text argument must lie within the field it was taken from, and have at least one character
// (an empty field is never handed over).
template <size_t N>
void CheckField(const unsigned char* text, const CM_INT32* length, const char (&field)[N],
                const char* what) {
  if (text == nullptr || length == nullptr) Fail(what);
  Touch(length, sizeof *length);
  if (script.chan_def != nullptr) {
    const auto* begin = reinterpret_cast<const unsigned char*>(field);
    if (text < begin || *length < 1 || *length > static_cast<CM_INT32>(N) ||
        text + *length > begin + N) {
      std::fprintf(stderr, "%s: text at offset %td, length %d, field width %zu\n", what,
                   text - begin, *length, N);
      Fail("a text argument reaches outside its field");
    }
  }
  Touch(text, static_cast<size_t>(std::max<CM_INT32>(*length, 0)));
}

// The verb's return code from the plan; CM_PRODUCT_SPECIFIC_ERROR brings an errno with it.
struct Answer {
  int32_t rc;
  int error_number;
  bool set_errno;
};

Answer Next() {
  Answer answer{script.plan->ReturnCode(), 0, false};
  if (answer.rc == CM_PRODUCT_SPECIFIC_ERROR) {
    answer.error_number = script.plan->U16();
    answer.set_errno = true;
  }
  return answer;
}

// The last thing every verb does, so that nothing overwrites errno before the module reads it.
void Finish(const Answer& answer, CM_INT32* rc) {
  ++log.bracketed_calls;
  log.last_rc = answer.rc;
  *rc = answer.rc;
  if (answer.set_errno) {
    log.last_errno = answer.error_number;
    errno = answer.error_number;
  }
}

// The channel definition of the input; only the verbs that take its fields ask for it.
const cciChannelDef& Def() {
  if (script.chan_def == nullptr) Fail("a text verb was called without a channel definition");
  return *script.chan_def;
}

void IdOnly(unsigned char* conversation_id, CM_INT32* rc) {
  CheckId(conversation_id);
  Finish(Next(), rc);
}

// A verb that hands over one field of the channel definition.
template <size_t N>
void TextVerb(unsigned char* conversation_id, const unsigned char* text,
              const CM_INT32* text_length, const char (cciChannelDef::*field)[N], const char* what,
              CM_INT32* rc) {
  CheckId(conversation_id);
  CheckField(text, text_length, Def().*field, what);
  Finish(Next(), rc);
}

// ---- the verbs ---------------------------------------------------------------------------

int CM_ENTRY WinCPICStartup(uint16_t version_requested, WCPICDATA* data) {
  ++log.start_up_calls;
  if (data == nullptr) Fail("WinCPICStartup was given no data area");
  // The whole block is written, as a real provider would fill it.
  std::memset(data, 0, sizeof *data);
  data->wVersion = version_requested;
  std::memcpy(data->szDescription, kDescription, sizeof kDescription);
  // Nothing is read from the plan: allocation calls this only once per process, and an input
  // must mean the same whichever inputs ran before it. The result is never examined.
  return 0;
}

void CM_ENTRY cminit(unsigned char* conversation_id, unsigned char* sym_dest_name, CM_INT32* rc) {
  CheckId(conversation_id);
  if (sym_dest_name == nullptr) Fail("cminit was given no symbolic destination name");
  Touch(sym_dest_name, kSymDestLength);
  std::memcpy(conversation_id, kConversationId, sizeof kConversationId);
  Finish(Next(), rc);
}

void CM_ENTRY cmallc(unsigned char* conversation_id, CM_INT32* rc) {
  IdOnly(conversation_id, rc);
}

void CM_ENTRY cmepln(unsigned char* conversation_id, unsigned char* partner_name,
                     CM_INT32* partner_name_length, CM_INT32* rc) {
  CheckId(conversation_id);
  if (partner_name == nullptr || partner_name_length == nullptr) Fail("cmepln without its outputs");
  const Answer answer = Next();
  // Any length may be claimed; at most the 264 characters the buffer holds are written.
  const uint8_t selector = script.plan->Byte();
  const int32_t length = selector < 0xF0 ? selector : script.plan->I32();
  size_t got = 0;
  const uint8_t* name = script.plan->Bytes(
      static_cast<size_t>(std::clamp<int32_t>(length, 0, CCI_PARTNER_NAME_LENGTH)), &got);
  std::memcpy(partner_name, name, got);
  *partner_name_length = length;
  Finish(answer, rc);
}

void CM_ENTRY cmsltp(unsigned char* tp_name, CM_INT32* tp_name_length, CM_INT32* rc) {
  if (tp_name == nullptr || tp_name_length == nullptr) Fail("cmsltp without its arguments");
  if (script.conv_block != nullptr) {
    if (tp_name != reinterpret_cast<const unsigned char*>(script.conv_block->LocalTpName)) {
      Fail("cmsltp was given a name other than the block's LocalTpName");
    }
    if (*tp_name_length < 0 || *tp_name_length > CCI_TP_NAME_LENGTH ||
        tp_name[*tp_name_length] != 0) {
      Fail("cmsltp's length is not the string length of LocalTpName");
    }
  }
  Touch(tp_name, static_cast<size_t>(std::max<CM_INT32>(*tp_name_length, 0)) + 1);
  Finish(Next(), rc);
}

void CM_ENTRY cmaccp(unsigned char* conversation_id, CM_INT32* rc) {
  CheckId(conversation_id);
  std::memcpy(conversation_id, kConversationId, sizeof kConversationId);
  Finish(Next(), rc);
}

void CM_ENTRY cmwait(unsigned char* conversation_id, CM_INT32* conversation_rc, CM_INT32* rc) {
  CheckId(conversation_id);
  if (conversation_rc == nullptr) Fail("cmwait without its conversation return code");
  const Answer answer = Next();
  *conversation_rc = script.plan->ReturnCode();
  Finish(answer, rc);
}

void CM_ENTRY cmsdt(unsigned char* conversation_id, CM_INT32* deallocate_type, CM_INT32* rc) {
  CheckId(conversation_id);
  Touch(deallocate_type, sizeof *deallocate_type);
  Finish(Next(), rc);
}

void CM_ENTRY cmdeal(unsigned char* conversation_id, CM_INT32* rc) {
  IdOnly(conversation_id, rc);
}

void CM_ENTRY cmrcv(unsigned char* conversation_id, unsigned char* buffer,
                    CM_INT32* requested_length, CM_INT32* data_received, CM_INT32* received_length,
                    CM_INT32* status_received, CM_INT32* request_to_send_received, CM_INT32* rc) {
  CheckId(conversation_id);
  if (buffer == nullptr || requested_length == nullptr || data_received == nullptr ||
      received_length == nullptr || status_received == nullptr ||
      request_to_send_received == nullptr) {
    Fail("cmrcv without its arguments");
  }
  const int32_t requested = *requested_length;
  *request_to_send_received = 0;
  if (requested <= 0) {
    // A status-only receive: nothing may be written into the work area.
    *data_received = CM_NO_DATA_RECEIVED;
    *received_length = 0;
    *status_received = script.plan->Byte();
    Finish(Next(), rc);
    return;
  }

  ++log.receive_calls;
  if (log.receive_calls == 1) log.receive_base = buffer;
  // Received in place: each receive writes directly behind the bytes it was told of, and asks
  // for no more room than the buffer has left.
  if (buffer != log.receive_base + log.claimed) {
    Fail("a receive does not write directly behind the bytes already in");
  }
  if (log.claimed + static_cast<uint32_t>(requested) > script.receive_buffer_size) {
    std::fprintf(stderr, "receive of %d bytes at offset %llu into a buffer of %u\n", requested,
                 static_cast<unsigned long long>(log.claimed), script.receive_buffer_size);
    Fail("a receive asks for more room than the buffer has");
  }

  if (script.plan->Empty()) {
    // The partner has nothing more to say: end the receive loop as a real provider would after
    // the send right has passed.
    *data_received = CM_NO_DATA_RECEIVED;
    *received_length = 0;
    *status_received = CM_NO_STATUS_RECEIVED;
    Finish(Answer{CM_PROGRAM_STATE_CHECK, 0, false}, rc);
    return;
  }
  const Answer answer = Next();
  const uint8_t status = script.plan->Byte();
  const uint16_t wanted = script.plan->U16();
  size_t got = 0;
  const uint8_t* piece = script.plan->Bytes(std::min<size_t>(wanted, requested), &got);
  std::memcpy(buffer, piece, got);
  log.given.insert(log.given.end(), piece, piece + got);

  int32_t reported = static_cast<int32_t>(got);
  if (script.misreport_lengths && script.plan->Byte() >= 0x80) {
    reported = script.plan->I32();
    if (reported != static_cast<int32_t>(got)) log.misreported = true;
  }
  if (answer.rc == CM_OK || answer.rc == CM_DEALLOCATED_NORMAL) {
    if (reported < 0 || reported > requested) {
      log.impossible = true;
    } else {
      log.claimed += static_cast<uint32_t>(reported);
    }
  }
  *received_length = reported;
  *data_received = got == 0 ? CM_NO_DATA_RECEIVED : CM_COMPLETE_DATA_RECEIVED;
  *status_received = status;
  log.last_status = status;
  if (answer.rc == CM_DEALLOCATED_NORMAL) log.deallocated_normal = true;
  Finish(answer, rc);
}

void CM_ENTRY cmsend(unsigned char* conversation_id, unsigned char* data, CM_INT32* send_length,
                     CM_INT32* request_to_send_received, CM_INT32* rc) {
  CheckId(conversation_id);
  if (send_length == nullptr || request_to_send_received == nullptr)
    Fail("cmsend without arguments");
  if (*send_length > 0) Touch(data, static_cast<size_t>(*send_length));
  *request_to_send_received = 0;
  Finish(Next(), rc);
}

void CM_ENTRY cmflus(unsigned char* conversation_id, CM_INT32* rc) {
  IdOnly(conversation_id, rc);
}

void CM_ENTRY cmstpn(unsigned char* conversation_id, unsigned char* text, CM_INT32* text_length,
                     CM_INT32* rc) {
  TextVerb(conversation_id, text, text_length, &cciChannelDef::TpName, "cmstpn", rc);
}

void CM_ENTRY cmspln(unsigned char* conversation_id, unsigned char* text, CM_INT32* text_length,
                     CM_INT32* rc) {
  TextVerb(conversation_id, text, text_length, &cciChannelDef::ConnectionName, "cmspln", rc);
}

void CM_ENTRY cmsmn(unsigned char* conversation_id, unsigned char* text, CM_INT32* text_length,
                    CM_INT32* rc) {
  TextVerb(conversation_id, text, text_length, &cciChannelDef::ModeName, "cmsmn", rc);
}

void CM_ENTRY xcscsp(unsigned char* conversation_id, unsigned char* text, CM_INT32* text_length,
                     CM_INT32* rc) {
  TextVerb(conversation_id, text, text_length, &cciChannelDef::Password, "xcscsp", rc);
}

void CM_ENTRY xcscst(unsigned char* conversation_id, CM_INT32* security_type, CM_INT32* rc) {
  CheckId(conversation_id);
  if (security_type == nullptr ||
      (*security_type != XC_SECURITY_NONE && *security_type != XC_SECURITY_PROGRAM)) {
    Fail("xcscst was given no valid security type");
  }
  Finish(Next(), rc);
}

void CM_ENTRY xcscsu(unsigned char* conversation_id, unsigned char* text, CM_INT32* text_length,
                     CM_INT32* rc) {
  TextVerb(conversation_id, text, text_length, &cciChannelDef::UserId, "xcscsu", rc);
}

struct EntryPoint {
  const char* name;
  void* address;
};

// A function's address as a library's symbol table gives it.
template <typename Function>
void* Address(Function function) {
  void* address = nullptr;
  static_assert(sizeof function == sizeof address);
  std::memcpy(&address, &function, sizeof address);
  return address;
}

// One row per row of the module's verb list, each call checked against the module's form of it.
#define ZEP_FUZZ_ENTRY_POINT(verb, variable, type, id, exit) {#verb, Address<type>(&verb)},
const EntryPoint kEntryPoints[] = {ZEP_VERBS(ZEP_FUZZ_ENTRY_POINT)};
#undef ZEP_FUZZ_ENTRY_POINT

}  // namespace

void BeginScript(const ProviderScript& next) {
  script = next;
  log = ProviderLog{};
}

const ProviderLog& Log() {
  return log;
}

void* FindEntryPoint(const char* name) {
  for (const EntryPoint& entry : kEntryPoints) {
    if (std::strcmp(entry.name, name) == 0) return entry.address;
  }
  return nullptr;
}

void Fail(const char* what) {
  std::fprintf(stderr, "FUZZ PROPERTY BROKEN: %s\n", what);
  std::abort();
}

}  // namespace zepfuzz
