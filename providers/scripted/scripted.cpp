/* scripted.cpp: a CPI-C provider whose every answer is scripted by the test that loads it.
 *
 * All state sits behind one mutex: the outcome queues, the defaults and the call record. A verb
 * takes its outcome and records itself under the lock, writes its outputs, and only then sets
 * errno, so that nothing between the write and the caller's read can overwrite it.
 *
 * The same source builds variants that lack one entry point (SCR_OMIT_STARTUP, SCR_OMIT_SEND), so
 * that the loader can be shown a library with a gap in it. */
#if defined(SCR_STANDARD_SECURITY)
/* The variant of a stack that exports the standard X/Open names of the conversation-security
 * calls instead of the xc ones (and, built with SCR_OMIT_STARTUP, no WinCPICStartup), for the
 * bridge's tests: the calls below, and the form checks, take the standard names. */
#define xcscst cmscst
#define xcscsu cmscsu
#define xcscsp cmscsp
#endif

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "scripted_control.h"
#include "zepcc62a.h"

#if defined(_WIN32)
/* Exported undecorated: the build links with --kill-at, which drops the "@n" of __stdcall. */
#define SCR_VERB extern "C" __declspec(dllexport)
#else
#define SCR_VERB extern "C" __attribute__((visibility("default")))
#endif

namespace {

constexpr int32_t kIdLength = CCI_CONVERSATION_ID_LENGTH;
constexpr int32_t kSymDestLength = 8;
/* scrCall::Text holds up to this many bytes and a NUL. */
constexpr int32_t kMaxTextCopy = 270;
constexpr int32_t kMaxPartnerName = CCI_PARTNER_NAME_LENGTH;
[[maybe_unused]] constexpr char kStartupDescription[] = "Scripted CPI-C provider for tests";

static_assert(sizeof(scrCall::Text) > kMaxTextCopy, "recorded text must fit with its NUL");

/* An outcome with its own copies of the data and partner name, so that the test may free or
 * reuse what it pushed. */
struct StoredOutcome {
  scrOutcome Out{};
  std::vector<unsigned char> Data;
  std::string PartnerName;
  /* Pushed by scrPushRc: the verb's default at the time of the call, with this Rc. */
  bool RcOnly = false;
};

struct RecordedCall {
  scrCall Call{};
  std::vector<unsigned char> Sent; /* cmsend only */
};

struct State {
  std::mutex Lock;
  std::deque<StoredOutcome> Queue[SCR_VERB_COUNT];
  StoredOutcome Default[SCR_VERB_COUNT];
  std::vector<RecordedCall> Calls;
  uint32_t Count[SCR_VERB_COUNT] = {};

  State() { ResetLocked(); }

  void ResetLocked();
};

State& TheState() {
  static State state;
  return state;
}

bool ValidVerb(scrVerb verb) {
  const int v = static_cast<int>(verb);
  return v >= 0 && v < SCR_VERB_COUNT;
}

StoredOutcome Store(const scrOutcome& outcome) {
  StoredOutcome stored;
  stored.Out = outcome;
  if (outcome.Data != nullptr && outcome.DataLength > 0) {
    stored.Data.assign(outcome.Data, outcome.Data + outcome.DataLength);
  }
  /* Only the first 264 characters can ever be delivered; strnlen keeps the copy from reading
   * past a name that is not terminated within them. */
  if (outcome.PartnerName != nullptr) {
    stored.PartnerName.assign(outcome.PartnerName, strnlen(outcome.PartnerName, kMaxPartnerName));
  }
  /* The pointers belong to the caller; the copies above stand for them from now on. */
  stored.Out.Data = nullptr;
  stored.Out.PartnerName = nullptr;
  stored.Out.DataLength = static_cast<int32_t>(stored.Data.size());
  return stored;
}

StoredOutcome BuiltInDefault(scrVerb verb) {
  scrOutcome out{};
  switch (verb) {
    case SCR_CMINIT:
    case SCR_CMACCP:
      out.SetConversationId = 1;
      memcpy(out.ConversationId, "SCRCONV1", kIdLength);
      break;
    case SCR_CMEPLN:
      out.PartnerName = "PARTNERLU";
      out.PartnerNameLength = 9;
      break;
    case SCR_CMRCV:
      /* A test that forgot to script a receive must end, not loop on empty successes. */
      out.Rc = CM_PROGRAM_STATE_CHECK;
      out.DataReceived = CM_NO_DATA_RECEIVED;
      out.StatusReceived = CM_NO_STATUS_RECEIVED;
      break;
    default:
      break;
  }
  return Store(out);
}

void State::ResetLocked() {
  for (int v = 0; v < SCR_VERB_COUNT; ++v) {
    Queue[v].clear();
    Default[v] = BuiltInDefault(static_cast<scrVerb>(v));
    Count[v] = 0;
  }
  Calls.clear();
}

/* Takes the verb's next outcome and appends the call record, both under the lock. */
StoredOutcome TakeAndRecord(RecordedCall&& record) {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.Lock);
  const scrVerb verb = record.Call.Verb;
  StoredOutcome outcome;
  if (s.Queue[verb].empty()) {
    outcome = s.Default[verb];
  } else {
    outcome = std::move(s.Queue[verb].front());
    s.Queue[verb].pop_front();
    if (outcome.RcOnly) {
      const int32_t rc = outcome.Out.Rc;
      outcome = s.Default[verb];
      outcome.Out.Rc = rc;
    }
  }
  ++s.Count[verb];
  s.Calls.push_back(std::move(record));
  return outcome;
}

RecordedCall NewRecord(scrVerb verb, const unsigned char* conversationId) {
  RecordedCall record;
  record.Call.Verb = verb;
  if (conversationId != nullptr) memcpy(record.Call.ConversationId, conversationId, kIdLength);
  return record;
}

/* Copies a text argument of the given length, clamped to what the record holds. */
void RecordText(RecordedCall& record, const unsigned char* text, int32_t length) {
  record.Call.TextLength = length;
  const int32_t copied = text == nullptr ? 0 : std::clamp(length, 0, kMaxTextCopy);
  if (copied > 0) memcpy(record.Call.Text, text, copied);
  record.Call.Text[copied] = '\0';
}

/* The last thing every verb does: nothing may run between this and the caller's read of errno. */
void LeaveErrno(const StoredOutcome& outcome) {
  if (outcome.Out.SetErrno != 0) errno = outcome.Out.Errno;
}

void Finish(const StoredOutcome& outcome, CM_INT32* rc) {
  if (rc != nullptr) *rc = outcome.Out.Rc;
  LeaveErrno(outcome);
}

void WriteConversationId(const StoredOutcome& outcome, unsigned char* conversationId) {
  if (outcome.Out.SetConversationId != 0 && conversationId != nullptr) {
    memcpy(conversationId, outcome.Out.ConversationId, kIdLength);
  }
}

int32_t ValueOf(const CM_INT32* value) {
  return value == nullptr ? 0 : *value;
}

/* cmstpn, cmspln, cmsmn, xcscsp and xcscsu differ only in their verb. */
void SetText(scrVerb verb, unsigned char* conversationId, unsigned char* text, CM_INT32* textLength,
             CM_INT32* rc) {
  RecordedCall record = NewRecord(verb, conversationId);
  RecordText(record, text, ValueOf(textLength));
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  Finish(outcome, rc);
}

/* cmallc, cmdeal and cmflus take only the identifier. */
void IdOnly(scrVerb verb, unsigned char* conversationId, CM_INT32* rc) {
  const StoredOutcome outcome = TakeAndRecord(NewRecord(verb, conversationId));
  Finish(outcome, rc);
}

}  // namespace

/* ------------------------------------------------------------------------------------------ */
/* The CPI-C calls                                                                             */
/* ------------------------------------------------------------------------------------------ */

#if !defined(SCR_OMIT_STARTUP)
SCR_VERB int CM_ENTRY WinCPICStartup(uint16_t versionRequested, WCPICDATA* data) {
  RecordedCall record = NewRecord(SCR_STARTUP, nullptr);
  record.Call.Value = versionRequested;
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  if (data != nullptr) {
    data->wVersion = versionRequested;
    static_assert(sizeof(kStartupDescription) <= sizeof(data->szDescription));
    memcpy(data->szDescription, kStartupDescription, sizeof(kStartupDescription));
  }
  const int result = outcome.Out.Rc;
  LeaveErrno(outcome);
  return result;
}
#endif

SCR_VERB void CM_ENTRY cminit(unsigned char* conversationId, unsigned char* symDestName,
                              CM_INT32* rc) {
  RecordedCall record = NewRecord(SCR_CMINIT, conversationId);
  RecordText(record, symDestName, kSymDestLength);
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  WriteConversationId(outcome, conversationId);
  Finish(outcome, rc);
}

SCR_VERB void CM_ENTRY cmallc(unsigned char* conversationId, CM_INT32* rc) {
  IdOnly(SCR_CMALLC, conversationId, rc);
}

SCR_VERB void CM_ENTRY cmepln(unsigned char* conversationId, unsigned char* partnerName,
                              CM_INT32* partnerNameLength, CM_INT32* rc) {
  RecordedCall record = NewRecord(SCR_CMEPLN, conversationId);
  record.Call.Buffer = reinterpret_cast<uintptr_t>(partnerName);
  if (partnerName != nullptr) record.Call.FirstByte = partnerName[0];
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  const size_t copied = std::min({outcome.PartnerName.size(),
                                  static_cast<size_t>(std::max(outcome.Out.PartnerNameLength, 0)),
                                  static_cast<size_t>(kMaxPartnerName)});
  if (partnerName != nullptr && copied > 0) {
    memcpy(partnerName, outcome.PartnerName.data(), copied);
  }
  if (partnerNameLength != nullptr) *partnerNameLength = outcome.Out.PartnerNameLength;
  Finish(outcome, rc);
}

SCR_VERB void CM_ENTRY cmsltp(unsigned char* tpName, CM_INT32* tpNameLength, CM_INT32* rc) {
  RecordedCall record = NewRecord(SCR_CMSLTP, nullptr);
  RecordText(record, tpName, ValueOf(tpNameLength));
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  Finish(outcome, rc);
}

SCR_VERB void CM_ENTRY cmaccp(unsigned char* conversationId, CM_INT32* rc) {
  const StoredOutcome outcome = TakeAndRecord(NewRecord(SCR_CMACCP, conversationId));
  WriteConversationId(outcome, conversationId);
  Finish(outcome, rc);
}

SCR_VERB void CM_ENTRY cmwait(unsigned char* conversationId, CM_INT32* conversationRc,
                              CM_INT32* rc) {
  const StoredOutcome outcome = TakeAndRecord(NewRecord(SCR_CMWAIT, conversationId));
  WriteConversationId(outcome, conversationId);
  if (conversationRc != nullptr) *conversationRc = outcome.Out.ConversationRc;
  Finish(outcome, rc);
}

SCR_VERB void CM_ENTRY cmsdt(unsigned char* conversationId, CM_INT32* deallocateType,
                             CM_INT32* rc) {
  RecordedCall record = NewRecord(SCR_CMSDT, conversationId);
  record.Call.Value = ValueOf(deallocateType);
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  Finish(outcome, rc);
}

SCR_VERB void CM_ENTRY cmdeal(unsigned char* conversationId, CM_INT32* rc) {
  IdOnly(SCR_CMDEAL, conversationId, rc);
}

SCR_VERB void CM_ENTRY cmrcv(unsigned char* conversationId, unsigned char* buffer,
                             CM_INT32* requestedLength, CM_INT32* dataReceived,
                             CM_INT32* receivedLength, CM_INT32* statusReceived,
                             CM_INT32* requestToSendReceived, CM_INT32* rc) {
  RecordedCall record = NewRecord(SCR_CMRCV, conversationId);
  record.Call.Value = ValueOf(requestedLength);
  record.Call.Buffer = reinterpret_cast<uintptr_t>(buffer);
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  /* The requested length is all the room the caller gave: never write beyond it. */
  int32_t copied =
      std::min(static_cast<int32_t>(outcome.Data.size()), std::max(ValueOf(requestedLength), 0));
  if (buffer == nullptr) copied = 0;
  if (copied > 0) memcpy(buffer, outcome.Data.data(), copied);
  if (receivedLength != nullptr) *receivedLength = copied;
  if (dataReceived != nullptr) *dataReceived = outcome.Out.DataReceived;
  if (statusReceived != nullptr) *statusReceived = outcome.Out.StatusReceived;
  if (requestToSendReceived != nullptr) *requestToSendReceived = outcome.Out.RequestToSendReceived;
  Finish(outcome, rc);
}

#if !defined(SCR_OMIT_SEND)
SCR_VERB void CM_ENTRY cmsend(unsigned char* conversationId, unsigned char* data,
                              CM_INT32* sendLength, CM_INT32* requestToSendReceived, CM_INT32* rc) {
  RecordedCall record = NewRecord(SCR_CMSEND, conversationId);
  const int32_t length = ValueOf(sendLength);
  record.Call.Value = length;
  record.Call.Buffer = reinterpret_cast<uintptr_t>(data);
  if (data != nullptr && length > 0) record.Sent.assign(data, data + length);
  record.Call.DataLength = static_cast<int32_t>(record.Sent.size());
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  if (requestToSendReceived != nullptr) *requestToSendReceived = outcome.Out.RequestToSendReceived;
  Finish(outcome, rc);
}
#endif

SCR_VERB void CM_ENTRY cmflus(unsigned char* conversationId, CM_INT32* rc) {
  IdOnly(SCR_CMFLUS, conversationId, rc);
}

SCR_VERB void CM_ENTRY cmstpn(unsigned char* conversationId, unsigned char* text,
                              CM_INT32* textLength, CM_INT32* rc) {
  SetText(SCR_CMSTPN, conversationId, text, textLength, rc);
}

SCR_VERB void CM_ENTRY cmspln(unsigned char* conversationId, unsigned char* text,
                              CM_INT32* textLength, CM_INT32* rc) {
  SetText(SCR_CMSPLN, conversationId, text, textLength, rc);
}

SCR_VERB void CM_ENTRY cmsmn(unsigned char* conversationId, unsigned char* text,
                             CM_INT32* textLength, CM_INT32* rc) {
  SetText(SCR_CMSMN, conversationId, text, textLength, rc);
}

SCR_VERB void CM_ENTRY xcscsp(unsigned char* conversationId, unsigned char* text,
                              CM_INT32* textLength, CM_INT32* rc) {
  SetText(SCR_XCSCSP, conversationId, text, textLength, rc);
}

SCR_VERB void CM_ENTRY xcscst(unsigned char* conversationId, CM_INT32* securityType, CM_INT32* rc) {
  RecordedCall record = NewRecord(SCR_XCSCST, conversationId);
  record.Call.Value = ValueOf(securityType);
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  Finish(outcome, rc);
}

SCR_VERB void CM_ENTRY xcscsu(unsigned char* conversationId, unsigned char* text,
                              CM_INT32* textLength, CM_INT32* rc) {
  SetText(SCR_XCSCSU, conversationId, text, textLength, rc);
}

/* A variant declares the call it leaves out, so that its form is checked like the others; with
 * no definition, the library neither has nor exports it. */
#if defined(SCR_OMIT_STARTUP)
extern "C" int CM_ENTRY WinCPICStartup(uint16_t versionRequested, WCPICDATA* data);
#endif
#if defined(SCR_OMIT_SEND)
extern "C" void CM_ENTRY cmsend(unsigned char* conversationId, unsigned char* data,
                                CM_INT32* sendLength, CM_INT32* requestToSendReceived,
                                CM_INT32* rc);
#endif
#include "../provider_forms.h"

/* ------------------------------------------------------------------------------------------ */
/* The control interface                                                                       */
/* ------------------------------------------------------------------------------------------ */

extern "C" {

SCR_API void scrPush(scrVerb verb, const scrOutcome* outcome) {
  if (!ValidVerb(verb) || outcome == nullptr) return;
  StoredOutcome stored = Store(*outcome);
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.Lock);
  s.Queue[verb].push_back(std::move(stored));
}

SCR_API void scrPushRc(scrVerb verb, int32_t rc) {
  if (!ValidVerb(verb)) return;
  StoredOutcome stored;
  stored.Out.Rc = rc;
  stored.RcOnly = true;
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.Lock);
  s.Queue[verb].push_back(std::move(stored));
}

SCR_API void scrSetDefault(scrVerb verb, const scrOutcome* outcome) {
  if (!ValidVerb(verb) || outcome == nullptr) return;
  StoredOutcome stored = Store(*outcome);
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.Lock);
  s.Default[verb] = std::move(stored);
}

SCR_API uint32_t scrCallCount(void) {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.Lock);
  return static_cast<uint32_t>(s.Calls.size());
}

SCR_API uint32_t scrVerbCount(scrVerb verb) {
  if (!ValidVerb(verb)) return 0;
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.Lock);
  return s.Count[verb];
}

SCR_API int32_t scrGetCall(uint32_t index, scrCall* call) {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.Lock);
  if (index >= s.Calls.size()) return 0;
  if (call != nullptr) *call = s.Calls[index].Call;
  return 1;
}

SCR_API int32_t scrGetCallData(uint32_t index, unsigned char* buffer, int32_t capacity) {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.Lock);
  if (index >= s.Calls.size()) return 0;
  const std::vector<unsigned char>& sent = s.Calls[index].Sent;
  const int32_t full = static_cast<int32_t>(sent.size());
  const int32_t copied = buffer == nullptr ? 0 : std::clamp(capacity, 0, full);
  if (copied > 0) memcpy(buffer, sent.data(), copied);
  return full;
}

SCR_API void scrReset(void) {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.Lock);
  s.ResetLocked();
}

}  // extern "C"
