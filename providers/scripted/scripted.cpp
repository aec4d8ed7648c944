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
  scrOutcome out{};
  std::vector<unsigned char> data;
  std::string partner_name;
  /* Pushed by scrPushRc: the verb's default at the time of the call, with this Rc. */
  bool rc_only = false;
};

struct RecordedCall {
  scrCall call{};
  std::vector<unsigned char> sent; /* cmsend only */
};

struct State {
  std::mutex lock;
  std::deque<StoredOutcome> queue[SCR_VERB_COUNT];
  StoredOutcome defaults[SCR_VERB_COUNT];
  std::vector<RecordedCall> calls;
  uint32_t count[SCR_VERB_COUNT] = {};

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
  stored.out = outcome;
  if (outcome.Data != nullptr && outcome.DataLength > 0) {
    stored.data.assign(outcome.Data, outcome.Data + outcome.DataLength);
  }
  /* Only the first 264 characters can ever be delivered; strnlen keeps the copy from reading
   * past a name that is not terminated within them. */
  if (outcome.PartnerName != nullptr) {
    stored.partner_name.assign(outcome.PartnerName, strnlen(outcome.PartnerName, kMaxPartnerName));
  }
  /* The pointers belong to the caller; the copies above stand for them from now on. */
  stored.out.Data = nullptr;
  stored.out.PartnerName = nullptr;
  stored.out.DataLength = static_cast<int32_t>(stored.data.size());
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
    queue[v].clear();
    defaults[v] = BuiltInDefault(static_cast<scrVerb>(v));
    count[v] = 0;
  }
  calls.clear();
}

/* Takes the verb's next outcome and appends the call record, both under the lock. */
StoredOutcome TakeAndRecord(RecordedCall&& record) {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  const scrVerb verb = record.call.Verb;
  StoredOutcome outcome;
  if (s.queue[verb].empty()) {
    outcome = s.defaults[verb];
  } else {
    outcome = std::move(s.queue[verb].front());
    s.queue[verb].pop_front();
    if (outcome.rc_only) {
      const int32_t rc = outcome.out.Rc;
      outcome = s.defaults[verb];
      outcome.out.Rc = rc;
    }
  }
  ++s.count[verb];
  s.calls.push_back(std::move(record));
  return outcome;
}

RecordedCall NewRecord(scrVerb verb, const unsigned char* conversation_id) {
  RecordedCall record;
  record.call.Verb = verb;
  if (conversation_id != nullptr) memcpy(record.call.ConversationId, conversation_id, kIdLength);
  return record;
}

/* Copies a text argument of the given length, clamped to what the record holds. */
void RecordText(RecordedCall& record, const unsigned char* text, int32_t length) {
  record.call.TextLength = length;
  const int32_t copied = text == nullptr ? 0 : std::clamp(length, 0, kMaxTextCopy);
  if (copied > 0) memcpy(record.call.Text, text, copied);
  record.call.Text[copied] = '\0';
}

/* The last thing every verb does: nothing may run between this and the caller's read of errno. */
void LeaveErrno(const StoredOutcome& outcome) {
  if (outcome.out.SetErrno != 0) errno = outcome.out.Errno;
}

void Finish(const StoredOutcome& outcome, CM_INT32* rc) {
  if (rc != nullptr) *rc = outcome.out.Rc;
  LeaveErrno(outcome);
}

void WriteConversationId(const StoredOutcome& outcome, unsigned char* conversation_id) {
  if (outcome.out.SetConversationId != 0 && conversation_id != nullptr) {
    memcpy(conversation_id, outcome.out.ConversationId, kIdLength);
  }
}

int32_t ValueOf(const CM_INT32* value) {
  return value == nullptr ? 0 : *value;
}

/* cmstpn, cmspln, cmsmn, xcscsp and xcscsu differ only in their verb. */
void SetText(scrVerb verb, unsigned char* conversation_id, unsigned char* text,
             CM_INT32* text_length, CM_INT32* rc) {
  RecordedCall record = NewRecord(verb, conversation_id);
  RecordText(record, text, ValueOf(text_length));
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  Finish(outcome, rc);
}

/* cmallc, cmdeal and cmflus take only the identifier. */
void IdOnly(scrVerb verb, unsigned char* conversation_id, CM_INT32* rc) {
  const StoredOutcome outcome = TakeAndRecord(NewRecord(verb, conversation_id));
  Finish(outcome, rc);
}

}  // namespace

/* ------------------------------------------------------------------------------------------ */
/* The CPI-C calls                                                                             */
/* ------------------------------------------------------------------------------------------ */

#if !defined(SCR_OMIT_STARTUP)
SCR_VERB int CM_ENTRY WinCPICStartup(uint16_t version_requested, WCPICDATA* data) {
  RecordedCall record = NewRecord(SCR_STARTUP, nullptr);
  record.call.Value = version_requested;
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  if (data != nullptr) {
    data->wVersion = version_requested;
    static_assert(sizeof(kStartupDescription) <= sizeof(data->szDescription));
    memcpy(data->szDescription, kStartupDescription, sizeof(kStartupDescription));
  }
  const int result = outcome.out.Rc;
  LeaveErrno(outcome);
  return result;
}
#endif

SCR_VERB void CM_ENTRY cminit(unsigned char* conversation_id, unsigned char* sym_dest_name,
                              CM_INT32* rc) {
  RecordedCall record = NewRecord(SCR_CMINIT, conversation_id);
  RecordText(record, sym_dest_name, kSymDestLength);
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  WriteConversationId(outcome, conversation_id);
  Finish(outcome, rc);
}

SCR_VERB void CM_ENTRY cmallc(unsigned char* conversation_id, CM_INT32* rc) {
  IdOnly(SCR_CMALLC, conversation_id, rc);
}

SCR_VERB void CM_ENTRY cmepln(unsigned char* conversation_id, unsigned char* partner_name,
                              CM_INT32* partner_name_length, CM_INT32* rc) {
  RecordedCall record = NewRecord(SCR_CMEPLN, conversation_id);
  record.call.Buffer = reinterpret_cast<uintptr_t>(partner_name);
  if (partner_name != nullptr) record.call.FirstByte = partner_name[0];
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  const size_t copied = std::min({outcome.partner_name.size(),
                                  static_cast<size_t>(std::max(outcome.out.PartnerNameLength, 0)),
                                  static_cast<size_t>(kMaxPartnerName)});
  if (partner_name != nullptr && copied > 0) {
    memcpy(partner_name, outcome.partner_name.data(), copied);
  }
  if (partner_name_length != nullptr) *partner_name_length = outcome.out.PartnerNameLength;
  Finish(outcome, rc);
}

SCR_VERB void CM_ENTRY cmsltp(unsigned char* tp_name, CM_INT32* tp_name_length, CM_INT32* rc) {
  RecordedCall record = NewRecord(SCR_CMSLTP, nullptr);
  RecordText(record, tp_name, ValueOf(tp_name_length));
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  Finish(outcome, rc);
}

SCR_VERB void CM_ENTRY cmaccp(unsigned char* conversation_id, CM_INT32* rc) {
  const StoredOutcome outcome = TakeAndRecord(NewRecord(SCR_CMACCP, conversation_id));
  WriteConversationId(outcome, conversation_id);
  Finish(outcome, rc);
}

SCR_VERB void CM_ENTRY cmwait(unsigned char* conversation_id, CM_INT32* conversation_rc,
                              CM_INT32* rc) {
  const StoredOutcome outcome = TakeAndRecord(NewRecord(SCR_CMWAIT, conversation_id));
  WriteConversationId(outcome, conversation_id);
  if (conversation_rc != nullptr) *conversation_rc = outcome.out.ConversationRc;
  Finish(outcome, rc);
}

SCR_VERB void CM_ENTRY cmsdt(unsigned char* conversation_id, CM_INT32* deallocate_type,
                             CM_INT32* rc) {
  RecordedCall record = NewRecord(SCR_CMSDT, conversation_id);
  record.call.Value = ValueOf(deallocate_type);
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  Finish(outcome, rc);
}

SCR_VERB void CM_ENTRY cmdeal(unsigned char* conversation_id, CM_INT32* rc) {
  IdOnly(SCR_CMDEAL, conversation_id, rc);
}

SCR_VERB void CM_ENTRY cmrcv(unsigned char* conversation_id, unsigned char* buffer,
                             CM_INT32* requested_length, CM_INT32* data_received,
                             CM_INT32* received_length, CM_INT32* status_received,
                             CM_INT32* request_to_send_received, CM_INT32* rc) {
  RecordedCall record = NewRecord(SCR_CMRCV, conversation_id);
  record.call.Value = ValueOf(requested_length);
  record.call.Buffer = reinterpret_cast<uintptr_t>(buffer);
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  /* The requested length is all the room the caller gave: never write beyond it. */
  int32_t copied =
      std::min(static_cast<int32_t>(outcome.data.size()), std::max(ValueOf(requested_length), 0));
  if (buffer == nullptr) copied = 0;
  if (copied > 0) memcpy(buffer, outcome.data.data(), copied);
  if (received_length != nullptr) *received_length = copied;
  if (data_received != nullptr) *data_received = outcome.out.DataReceived;
  if (status_received != nullptr) *status_received = outcome.out.StatusReceived;
  if (request_to_send_received != nullptr)
    *request_to_send_received = outcome.out.RequestToSendReceived;
  Finish(outcome, rc);
}

#if !defined(SCR_OMIT_SEND)
SCR_VERB void CM_ENTRY cmsend(unsigned char* conversation_id, unsigned char* data,
                              CM_INT32* send_length, CM_INT32* request_to_send_received,
                              CM_INT32* rc) {
  RecordedCall record = NewRecord(SCR_CMSEND, conversation_id);
  const int32_t length = ValueOf(send_length);
  record.call.Value = length;
  record.call.Buffer = reinterpret_cast<uintptr_t>(data);
  if (data != nullptr && length > 0) record.sent.assign(data, data + length);
  record.call.DataLength = static_cast<int32_t>(record.sent.size());
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  if (request_to_send_received != nullptr)
    *request_to_send_received = outcome.out.RequestToSendReceived;
  Finish(outcome, rc);
}
#endif

SCR_VERB void CM_ENTRY cmflus(unsigned char* conversation_id, CM_INT32* rc) {
  IdOnly(SCR_CMFLUS, conversation_id, rc);
}

/* The calls that hand over one text and its length. */
#define SCR_TEXT_VERB(verb, constant)                                              \
  SCR_VERB void CM_ENTRY verb(unsigned char* conversation_id, unsigned char* text, \
                              CM_INT32* text_length, CM_INT32* rc) {               \
    SetText(constant, conversation_id, text, text_length, rc);                     \
  }
SCR_TEXT_VERB(cmstpn, SCR_CMSTPN)
SCR_TEXT_VERB(cmspln, SCR_CMSPLN)
SCR_TEXT_VERB(cmsmn, SCR_CMSMN)
SCR_TEXT_VERB(xcscsp, SCR_XCSCSP)

SCR_VERB void CM_ENTRY xcscst(unsigned char* conversation_id, CM_INT32* security_type,
                              CM_INT32* rc) {
  RecordedCall record = NewRecord(SCR_XCSCST, conversation_id);
  record.call.Value = ValueOf(security_type);
  const StoredOutcome outcome = TakeAndRecord(std::move(record));
  Finish(outcome, rc);
}

SCR_TEXT_VERB(xcscsu, SCR_XCSCSU)
#undef SCR_TEXT_VERB

/* A variant declares the call it leaves out, so that its form is checked like the others; with
 * no definition, the library neither has nor exports it. */
#if defined(SCR_OMIT_STARTUP)
extern "C" int CM_ENTRY WinCPICStartup(uint16_t version_requested, WCPICDATA* data);
#endif
#if defined(SCR_OMIT_SEND)
extern "C" void CM_ENTRY cmsend(unsigned char* conversation_id, unsigned char* data,
                                CM_INT32* send_length, CM_INT32* request_to_send_received,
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
  std::lock_guard<std::mutex> guard(s.lock);
  s.queue[verb].push_back(std::move(stored));
}

SCR_API void scrPushRc(scrVerb verb, int32_t rc) {
  if (!ValidVerb(verb)) return;
  StoredOutcome stored;
  stored.out.Rc = rc;
  stored.rc_only = true;
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.queue[verb].push_back(std::move(stored));
}

SCR_API void scrSetDefault(scrVerb verb, const scrOutcome* outcome) {
  if (!ValidVerb(verb) || outcome == nullptr) return;
  StoredOutcome stored = Store(*outcome);
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.defaults[verb] = std::move(stored);
}

SCR_API uint32_t scrCallCount(void) {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  return static_cast<uint32_t>(s.calls.size());
}

SCR_API uint32_t scrVerbCount(scrVerb verb) {
  if (!ValidVerb(verb)) return 0;
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.count[verb];
}

SCR_API int32_t scrGetCall(uint32_t index, scrCall* call) {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  if (index >= s.calls.size()) return 0;
  if (call != nullptr) *call = s.calls[index].call;
  return 1;
}

SCR_API int32_t scrGetCallData(uint32_t index, unsigned char* buffer, int32_t capacity) {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  if (index >= s.calls.size()) return 0;
  const std::vector<unsigned char>& sent = s.calls[index].sent;
  const int32_t full = static_cast<int32_t>(sent.size());
  const int32_t copied = buffer == nullptr ? 0 : std::clamp(capacity, 0, full);
  if (copied > 0) memcpy(buffer, sent.data(), copied);
  return full;
}

SCR_API void scrReset(void) {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.ResetLocked();
}

}  // extern "C"
