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

void CheckId(const unsigned char* conversationId) {
  if (conversationId == nullptr) Fail("a verb was given no conversation identifier");
  if (script.convBlock != nullptr && conversationId != script.convBlock->ConversationId) {
    Fail("a verb was given an identifier other than the block's");
  }
  Touch(conversationId, CCI_CONVERSATION_ID_LENGTH);
}

// A text argument must lie within the field it was taken from, and have at least one character
// (an empty field is never handed over).
template <size_t N>
void CheckField(const unsigned char* text, const CM_INT32* length, const char (&field)[N],
                const char* what) {
  if (text == nullptr || length == nullptr) Fail(what);
  Touch(length, sizeof *length);
  if (script.chanDef != nullptr) {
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
  ++log.bracketedCalls;
  log.lastRc = answer.rc;
  *rc = answer.rc;
  if (answer.set_errno) {
    log.lastErrno = answer.error_number;
    errno = answer.error_number;
  }
}

// The channel definition of the input; only the verbs that take its fields ask for it.
const cciChannelDef& Def() {
  if (script.chanDef == nullptr) Fail("a text verb was called without a channel definition");
  return *script.chanDef;
}

void IdOnly(unsigned char* conversationId, CM_INT32* rc) {
  CheckId(conversationId);
  Finish(Next(), rc);
}

// A verb that hands over one field of the channel definition.
template <size_t N>
void TextVerb(unsigned char* conversationId, const unsigned char* text, const CM_INT32* textLength,
              const char (cciChannelDef::*field)[N], const char* what, CM_INT32* rc) {
  CheckId(conversationId);
  CheckField(text, textLength, Def().*field, what);
  Finish(Next(), rc);
}

// ---- the verbs ---------------------------------------------------------------------------

int CM_ENTRY WinCPICStartup(uint16_t versionRequested, WCPICDATA* data) {
  ++log.startUpCalls;
  if (data == nullptr) Fail("WinCPICStartup was given no data area");
  // The whole block is written, as a real provider would fill it.
  std::memset(data, 0, sizeof *data);
  data->wVersion = versionRequested;
  std::memcpy(data->szDescription, kDescription, sizeof kDescription);
  // Nothing is read from the plan: allocation calls this only once per process, and an input
  // must mean the same whichever inputs ran before it. The result is never examined.
  return 0;
}

void CM_ENTRY cminit(unsigned char* conversationId, unsigned char* symDestName, CM_INT32* rc) {
  CheckId(conversationId);
  if (symDestName == nullptr) Fail("cminit was given no symbolic destination name");
  Touch(symDestName, kSymDestLength);
  std::memcpy(conversationId, kConversationId, sizeof kConversationId);
  Finish(Next(), rc);
}

void CM_ENTRY cmallc(unsigned char* conversationId, CM_INT32* rc) {
  IdOnly(conversationId, rc);
}

void CM_ENTRY cmepln(unsigned char* conversationId, unsigned char* partnerName,
                     CM_INT32* partnerNameLength, CM_INT32* rc) {
  CheckId(conversationId);
  if (partnerName == nullptr || partnerNameLength == nullptr) Fail("cmepln without its outputs");
  const Answer answer = Next();
  // Any length may be claimed; at most the 264 characters the buffer holds are written.
  const uint8_t selector = script.plan->Byte();
  const int32_t length = selector < 0xF0 ? selector : script.plan->I32();
  size_t got = 0;
  const uint8_t* name = script.plan->Bytes(
      static_cast<size_t>(std::clamp<int32_t>(length, 0, CCI_PARTNER_NAME_LENGTH)), &got);
  std::memcpy(partnerName, name, got);
  *partnerNameLength = length;
  Finish(answer, rc);
}

void CM_ENTRY cmsltp(unsigned char* tpName, CM_INT32* tpNameLength, CM_INT32* rc) {
  if (tpName == nullptr || tpNameLength == nullptr) Fail("cmsltp without its arguments");
  if (script.convBlock != nullptr) {
    if (tpName != reinterpret_cast<const unsigned char*>(script.convBlock->LocalTpName)) {
      Fail("cmsltp was given a name other than the block's LocalTpName");
    }
    if (*tpNameLength < 0 || *tpNameLength > CCI_TP_NAME_LENGTH || tpName[*tpNameLength] != 0) {
      Fail("cmsltp's length is not the string length of LocalTpName");
    }
  }
  Touch(tpName, static_cast<size_t>(std::max<CM_INT32>(*tpNameLength, 0)) + 1);
  Finish(Next(), rc);
}

void CM_ENTRY cmaccp(unsigned char* conversationId, CM_INT32* rc) {
  CheckId(conversationId);
  std::memcpy(conversationId, kConversationId, sizeof kConversationId);
  Finish(Next(), rc);
}

void CM_ENTRY cmwait(unsigned char* conversationId, CM_INT32* conversationRc, CM_INT32* rc) {
  CheckId(conversationId);
  if (conversationRc == nullptr) Fail("cmwait without its conversation return code");
  const Answer answer = Next();
  *conversationRc = script.plan->ReturnCode();
  Finish(answer, rc);
}

void CM_ENTRY cmsdt(unsigned char* conversationId, CM_INT32* deallocateType, CM_INT32* rc) {
  CheckId(conversationId);
  Touch(deallocateType, sizeof *deallocateType);
  Finish(Next(), rc);
}

void CM_ENTRY cmdeal(unsigned char* conversationId, CM_INT32* rc) {
  IdOnly(conversationId, rc);
}

void CM_ENTRY cmrcv(unsigned char* conversationId, unsigned char* buffer, CM_INT32* requestedLength,
                    CM_INT32* dataReceived, CM_INT32* receivedLength, CM_INT32* statusReceived,
                    CM_INT32* requestToSendReceived, CM_INT32* rc) {
  CheckId(conversationId);
  if (buffer == nullptr || requestedLength == nullptr || dataReceived == nullptr ||
      receivedLength == nullptr || statusReceived == nullptr || requestToSendReceived == nullptr) {
    Fail("cmrcv without its arguments");
  }
  const int32_t requested = *requestedLength;
  *requestToSendReceived = 0;
  if (requested <= 0) {
    // A status-only receive: nothing may be written into the work area.
    *dataReceived = CM_NO_DATA_RECEIVED;
    *receivedLength = 0;
    *statusReceived = script.plan->Byte();
    Finish(Next(), rc);
    return;
  }

  ++log.receiveCalls;
  if (log.receiveCalls == 1) log.receiveBase = buffer;
  // Received in place: each receive writes directly behind the bytes it was told of, and asks
  // for no more room than the buffer has left.
  if (buffer != log.receiveBase + log.claimed) {
    Fail("a receive does not write directly behind the bytes already in");
  }
  if (log.claimed + static_cast<uint32_t>(requested) > script.receiveBufferSize) {
    std::fprintf(stderr, "receive of %d bytes at offset %llu into a buffer of %u\n", requested,
                 static_cast<unsigned long long>(log.claimed), script.receiveBufferSize);
    Fail("a receive asks for more room than the buffer has");
  }

  if (script.plan->Empty()) {
    // The partner has nothing more to say: end the receive loop as a real provider would after
    // the send right has passed.
    *dataReceived = CM_NO_DATA_RECEIVED;
    *receivedLength = 0;
    *statusReceived = CM_NO_STATUS_RECEIVED;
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
  if (script.misreportLengths && script.plan->Byte() >= 0x80) {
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
  *receivedLength = reported;
  *dataReceived = got == 0 ? CM_NO_DATA_RECEIVED : CM_COMPLETE_DATA_RECEIVED;
  *statusReceived = status;
  log.lastStatus = status;
  if (answer.rc == CM_DEALLOCATED_NORMAL) log.deallocatedNormal = true;
  Finish(answer, rc);
}

void CM_ENTRY cmsend(unsigned char* conversationId, unsigned char* data, CM_INT32* sendLength,
                     CM_INT32* requestToSendReceived, CM_INT32* rc) {
  CheckId(conversationId);
  if (sendLength == nullptr || requestToSendReceived == nullptr) Fail("cmsend without arguments");
  if (*sendLength > 0) Touch(data, static_cast<size_t>(*sendLength));
  *requestToSendReceived = 0;
  Finish(Next(), rc);
}

void CM_ENTRY cmflus(unsigned char* conversationId, CM_INT32* rc) {
  IdOnly(conversationId, rc);
}

void CM_ENTRY cmstpn(unsigned char* conversationId, unsigned char* text, CM_INT32* textLength,
                     CM_INT32* rc) {
  TextVerb(conversationId, text, textLength, &cciChannelDef::TpName, "cmstpn", rc);
}

void CM_ENTRY cmspln(unsigned char* conversationId, unsigned char* text, CM_INT32* textLength,
                     CM_INT32* rc) {
  TextVerb(conversationId, text, textLength, &cciChannelDef::ConnectionName, "cmspln", rc);
}

void CM_ENTRY cmsmn(unsigned char* conversationId, unsigned char* text, CM_INT32* textLength,
                    CM_INT32* rc) {
  TextVerb(conversationId, text, textLength, &cciChannelDef::ModeName, "cmsmn", rc);
}

void CM_ENTRY xcscsp(unsigned char* conversationId, unsigned char* text, CM_INT32* textLength,
                     CM_INT32* rc) {
  TextVerb(conversationId, text, textLength, &cciChannelDef::Password, "xcscsp", rc);
}

void CM_ENTRY xcscst(unsigned char* conversationId, CM_INT32* securityType, CM_INT32* rc) {
  CheckId(conversationId);
  if (securityType == nullptr ||
      (*securityType != XC_SECURITY_NONE && *securityType != XC_SECURITY_PROGRAM)) {
    Fail("xcscst was given no valid security type");
  }
  Finish(Next(), rc);
}

void CM_ENTRY xcscsu(unsigned char* conversationId, unsigned char* text, CM_INT32* textLength,
                     CM_INT32* rc) {
  TextVerb(conversationId, text, textLength, &cciChannelDef::UserId, "xcscsu", rc);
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
