// Every failure point of every entry point, failing in every way: each verb call site on each
// entry point's path, and the host services whose codes the module passes on, given the return
// codes -1, 0 to 40, 100 and 0x7FFFFFFF (20 with an errno). Whatever the code, the entry point must
// keep its frame balanced, set failFlag exactly when it fails, report at most once (exactly once
// where it reports the verb's failure), lose no receive buffer, stop at the first failure, and
// return only a result its call site can give. All cases run in this one process.
#include <algorithm>
#include <string>
#include <vector>

#include "module_fixture.h"

namespace zeptest {
namespace {

constexpr int32_t kErrno = 4711;
constexpr int32_t kEntryDepth = 2;
constexpr int32_t kEntryIndex = 100;
constexpr uint32_t kUntouchedFlag = 0x5A5A5A5Au;

std::vector<int32_t> SweptCodes() {
  std::vector<int32_t> codes{-1};
  for (int32_t code = 0; code <= 40; ++code) codes.push_back(code);
  codes.push_back(100);
  codes.push_back(0x7FFFFFFF);
  return codes;
}

enum class Entry { kAlloc, kAccept, kSend, kReceive, kFree, kAllocMem };

// Where a case injects its code.
enum class Point {
  kVerb,            // the return code of the site's verb (its `call`-th call in the entry point)
  kConversationRc,  // the conversation return code of cmwait, whose own return code is 0
  kStartUp,         // the result of WinCPICStartup
  kAllocBuffer,     // ccxAllocMem
  kCommsTrace,      // the `call`-th cciCommsTrace
  kGetMem,          // xcsGetMem
};

// What a failure at a site leads to, besides its result.
enum Effect : unsigned {
  kSilent = 0,
  kReported = 1,   // the entry point reports the failure
  kErrnoPath = 2,  // 20 is reported with the errno the provider left
  kNotifies = 4,   // the block is marked and FailureNotify called
  kVariant = 8,    // alloc: no user id (the XC_SECURITY_NONE call); accept: an id handed in
  kVerbReport = kReported | kErrnoPath,
};

struct Site {
  const char* name;
  Entry entry;
  Point point;
  scrVerb verb;
  int call;
  // Codes after which the entry point goes on as if the verb had succeeded (besides 0).
  std::vector<int32_t> carry_on;
  // The results the site may give when the code makes it fail. Empty: the code itself (a host
  // service's code, or release's raw cmdeal code).
  std::vector<uint32_t> reasons;
  unsigned effects;

  bool Has(unsigned effect) const { return (effects & effect) == effect; }
};

const std::vector<uint32_t> kSetters{CCI_RC_COMMS_ERROR, CCI_RC_SYSTEM_ERROR};
const std::vector<uint32_t> kAllocate{CCI_RC_ALLOC_FAILED,  CCI_RC_ALLOC_RETRY,
                                      CCI_RC_CONN_REJECTED, CCI_RC_ALLOC_BAD_PARAMETER,
                                      CCI_RC_COMMS_ERROR,   CCI_RC_SYSTEM_ERROR};
const std::vector<uint32_t> kReceiving{CCI_RC_ALLOC_FAILED, CCI_RC_ALLOC_RETRY,
                                       CCI_RC_RECEIVE_FAILED, CCI_RC_COMMS_ERROR,
                                       CCI_RC_SYSTEM_ERROR};
const std::vector<uint32_t> kSending{CCI_RC_ALLOC_FAILED, CCI_RC_ALLOC_RETRY, CCI_RC_CONN_REJECTED,
                                     CCI_RC_SEND_FAILED,  CCI_RC_COMMS_ERROR, CCI_RC_SYSTEM_ERROR};
const std::vector<uint32_t> kFlushing{CCI_RC_SEND_FAILED, CCI_RC_COMMS_ERROR, CCI_RC_SYSTEM_ERROR};
const std::vector<uint32_t> kInitialize{CCI_RC_ALLOC_BAD_PARAMETER, CCI_RC_INIT_SYSTEM_ERROR};
const std::vector<uint32_t> kWaiting{CCI_RC_COMMS_ERROR};
const std::vector<int32_t> kDeallocated{CM_DEALLOCATED_NORMAL};
const std::vector<int32_t> kIncomplete{CM_OPERATION_INCOMPLETE};

// clang-format off
const std::vector<Site> kSites = {
    // Outbound allocation, explicit path with conversation security.
    {"alloc cminit",         Entry::kAlloc, Point::kVerb, SCR_CMINIT, 1, {}, kInitialize, kVerbReport},
    {"alloc cmsmn",          Entry::kAlloc, Point::kVerb, SCR_CMSMN,  1, {}, kSetters,    kVerbReport},
    {"alloc cmspln",         Entry::kAlloc, Point::kVerb, SCR_CMSPLN, 1, {}, kSetters,    kVerbReport},
    {"alloc cmstpn",         Entry::kAlloc, Point::kVerb, SCR_CMSTPN, 1, {}, kSetters,    kVerbReport},
    {"alloc xcscst none",    Entry::kAlloc, Point::kVerb, SCR_XCSCST, 1, {}, kSetters,    kVerbReport | kVariant},
    {"alloc xcscst program", Entry::kAlloc, Point::kVerb, SCR_XCSCST, 1, {}, kSetters,    kVerbReport},
    {"alloc xcscsu",         Entry::kAlloc, Point::kVerb, SCR_XCSCSU, 1, {}, kSetters,    kVerbReport},
    {"alloc xcscsp",         Entry::kAlloc, Point::kVerb, SCR_XCSCSP, 1, {}, kSetters,    kVerbReport},
    {"alloc cmallc",         Entry::kAlloc, Point::kVerb, SCR_CMALLC, 1, {}, kAllocate,   kVerbReport},
    {"alloc cmepln",         Entry::kAlloc, Point::kVerb, SCR_CMEPLN, 1, {}, kSetters,    kVerbReport | kNotifies},
    // Inbound acceptance of a new conversation, and of one handed in.
    {"accept WinCPICStartup",      Entry::kAccept, Point::kStartUp, SCR_STARTUP, 1, {}, {}, kSilent},
    {"accept cmsltp",              Entry::kAccept, Point::kVerb, SCR_CMSLTP, 1, {}, kSetters, kVerbReport | kNotifies},
    {"accept cmaccp",              Entry::kAccept, Point::kVerb, SCR_CMACCP, 1, kIncomplete, kSetters, kVerbReport | kNotifies},
    {"accept cmwait",              Entry::kAccept, Point::kVerb, SCR_CMWAIT, 1, {}, kWaiting, kReported | kNotifies},
    {"accept cmwait conversation", Entry::kAccept, Point::kConversationRc, SCR_CMWAIT, 1, {}, kWaiting, kReported | kNotifies},
    {"accept cmepln",              Entry::kAccept, Point::kVerb, SCR_CMEPLN, 1, {}, kSetters, kVerbReport},
    {"accept given cmepln",        Entry::kAccept, Point::kVerb, SCR_CMEPLN, 1, {}, kSetters, kVerbReport | kVariant},
    // Sending without the send right, with a flush and the comms trace.
    {"send cmrcv",         Entry::kSend, Point::kVerb,       SCR_CMRCV,  1, {}, kReceiving, kVerbReport},
    {"send cmsend",        Entry::kSend, Point::kVerb,       SCR_CMSEND, 1, {}, kSending,   kVerbReport},
    {"send cciCommsTrace", Entry::kSend, Point::kCommsTrace, SCR_CMSEND, 1, {}, {},         kSilent},
    {"send cmflus",        Entry::kSend, Point::kVerb,       SCR_CMFLUS, 1, {}, kFlushing,  kVerbReport},
    // Receiving a segment in three pieces: the first receive, the one completing the header and
    // the one completing the segment.
    {"receive ccxAllocMem",   Entry::kReceive, Point::kAllocBuffer, SCR_CMRCV, 0, {}, {}, kSilent},
    {"receive cmrcv first",   Entry::kReceive, Point::kVerb, SCR_CMRCV, 1, kDeallocated, kReceiving, kVerbReport},
    {"receive cmrcv header",  Entry::kReceive, Point::kVerb, SCR_CMRCV, 2, kDeallocated, kReceiving, kVerbReport},
    {"receive cmrcv segment", Entry::kReceive, Point::kVerb, SCR_CMRCV, 3, kDeallocated, kReceiving, kVerbReport},
    {"receive cciCommsTrace", Entry::kReceive, Point::kCommsTrace, SCR_CMRCV, 2, {}, {}, kSilent},
    // Release: neither verb's failure is reported; cmdeal's code is the result.
    {"free cmsdt",  Entry::kFree, Point::kVerb, SCR_CMSDT,  1, {}, {}, kSilent},
    {"free cmdeal", Entry::kFree, Point::kVerb, SCR_CMDEAL, 1, {}, {}, kSilent},
    // The memory entry point passes the host's code on, with a report.
    {"allocmem xcsGetMem", Entry::kAllocMem, Point::kGetMem, SCR_STARTUP, 0, {}, {}, kReported},
};
// clang-format on

uint16_t FrameId(Entry entry) {
  switch (entry) {
    case Entry::kAlloc:
      return 0x2019;
    case Entry::kAccept:
      return 0x201A;
    case Entry::kSend:
      return 0x201C;
    case Entry::kReceive:
      return 0x201D;
    case Entry::kFree:
      return 0x201B;
    case Entry::kAllocMem:
      break;
  }
  return 0;  // no frame
}

bool HasFailFlag(Entry entry) {
  return entry == Entry::kAlloc || entry == Entry::kSend || entry == Entry::kReceive;
}

void PushVerbCode(scrVerb verb, int32_t code) {
  if (code == CM_PRODUCT_SPECIFIC_ERROR) {
    PushRcWithErrno(verb, code, kErrno);
  } else {
    scrPushRc(verb, code);
  }
}

class FaultSweepTest : public ModuleTest {
 protected:
  // Sets the records up for the site's entry point and queues every provider answer of the path,
  // with `code` at the site.
  void Prepare(const Site& site, int32_t code) {
    scrReset();
    cmemReset();
    xcsReset();
    Notifications() = NotifyLog{};
    std::memset(area_, 0, sizeof *area_);
    area_->StackDepth = kEntryDepth;
    area_->HistoryIndex = kEntryIndex;
    env_.Flags = 0;
    channel_ = BlankChannel();
    std::memset(&block_, 0, sizeof block_);
    block_.ErrorInserts = &inserts_;
    block_.FailureNotify = &CountingNotify;
    std::memset(block_.PartnerLuName, ' ', CCI_PARTNER_NAME_LENGTH);
    std::memcpy(block_.PartnerLuName, "PARTNERLU", 9);
    std::memcpy(block_.ConversationId, "SCRCONV1", CCI_CONVERSATION_ID_LENGTH);
    delivered_ = nullptr;

    switch (site.entry) {
      case Entry::kAlloc:
        SetField(channel_.ConnectionName, "PARTNER1");
        SetField(channel_.ModeName, "#INTER");
        SetField(channel_.TpName, "ZEPTP");
        if (!site.Has(kVariant)) {
          SetField(channel_.UserId, "USER1");
          SetField(channel_.Password, "PASS1");
        }
        break;
      case Entry::kAccept:
        SetField(channel_.TpName, "ZEPTP");
        if (site.Has(kVariant)) std::memcpy(channel_.GivenConversationId, "GIVENID1", 8);
        if (site.verb == SCR_CMWAIT) scrPushRc(SCR_CMACCP, CM_OPERATION_INCOMPLETE);
        break;
      case Entry::kSend:
        block_.InSendState = 0;
        block_.FlushPending = 1;
        block_.CommsTraceOn = 1;
        if (site.verb != SCR_CMRCV) PushReceive("", CM_OK, CM_SEND_RECEIVED);
        break;
      case Entry::kReceive: {
        block_.MaxReceiveLength = CCI_MAX_RECEIVE_LENGTH;
        block_.CommsTraceOn = 1;
        const std::string segment = Segment(100);
        const std::string pieces[3] = {segment.substr(0, 3), segment.substr(3, 10),
                                       segment.substr(13)};
        for (int i = 0; i < 3; ++i) {
          const bool here = site.point == Point::kVerb && site.call == i + 1;
          scrOutcome outcome{};
          outcome.Rc = here ? code : CM_OK;
          outcome.SetErrno = here && code == CM_PRODUCT_SPECIFIC_ERROR ? 1 : 0;
          outcome.Errno = kErrno;
          outcome.Data = reinterpret_cast<const unsigned char*>(pieces[i].data());
          outcome.DataLength = static_cast<int32_t>(pieces[i].size());
          outcome.DataReceived = CM_COMPLETE_DATA_RECEIVED;
          scrPush(SCR_CMRCV, &outcome);
        }
        break;
      }
      case Entry::kFree:
        block_.InSendState = 1;
        break;
      case Entry::kAllocMem:
        break;
    }

    switch (site.point) {
      case Point::kVerb:
        if (site.entry != Entry::kReceive) PushVerbCode(site.verb, code);
        break;
      case Point::kConversationRc: {
        scrOutcome outcome{};
        outcome.ConversationRc = code;
        scrPush(SCR_CMWAIT, &outcome);
        break;
      }
      case Point::kStartUp:
        scrPushRc(SCR_STARTUP, code);
        break;
      case Point::kAllocBuffer:
        // The stand-in fails only with a nonzero code; 0 is the call that succeeds.
        if (code != 0) cmemFailAllocAt(1, static_cast<uint32_t>(code));
        break;
      case Point::kCommsTrace:
        cmemFailCommsTraceAt(static_cast<uint32_t>(site.call), static_cast<uint32_t>(code));
        break;
      case Point::kGetMem:
        if (code != 0) xcsFailGetMemAt(1, static_cast<uint32_t>(code));
        break;
    }
  }

  uint32_t Run(Entry entry) {
    fail_flag_ = kUntouchedFlag;
    switch (entry) {
      case Entry::kAlloc:
        return cciLu62AllocConv(&env_, &channel_, &block_, &fail_flag_);
      case Entry::kAccept:
        return cciLu62AcceptConv(&env_, &channel_, &block_);
      case Entry::kSend: {
        static const char kData[] = "TSH \0\0\0\x10payload!";
        return cciLu62Send(&env_, &block_, 16, kData, &fail_flag_);
      }
      case Entry::kReceive: {
        uint32_t length = 0;
        void* data = nullptr;
        const uint32_t result = cciLu62Receive(&env_, &block_, &length, &data, &fail_flag_);
        if (result == 0) delivered_ = data;
        return result;
      }
      case Entry::kFree:
        return cciLu62FreeConv(&env_, &block_, 0, 0);
      case Entry::kAllocMem: {
        void* memory = nullptr;
        const uint32_t result = cciLu62AllocMem(&env_, &block_, 0, 64, &memory);
        if (result == 0) cciLu62FreeMem(&env_, &block_, memory);
        return result;
      }
    }
    return 0xFFFFFFFF;
  }

  // The frame: back to its depth, two records per frame opened, the entry point's own outermost.
  void ExpectFrame(Entry entry, uint32_t result) const {
    const uint16_t id = FrameId(entry);
    if (id == 0) {
      EXPECT_EQ(area_->HistoryIndex, kEntryIndex) << "no frame";
      EXPECT_EQ(area_->StackDepth, kEntryDepth);
      return;
    }
    const uint32_t verbs = scrCallCount() - scrVerbCount(SCR_STARTUP);
    EXPECT_EQ(area_->StackDepth, kEntryDepth);
    EXPECT_EQ(area_->HistoryIndex,
              static_cast<int32_t>((kEntryIndex + 2 * (1 + verbs)) % CCI_FUNC_HISTORY_SIZE));
    EXPECT_EQ(area_->FuncHistory[kEntryIndex], CCI_ENTRY_MARK | id);
    const int32_t last = (area_->HistoryIndex + CCI_FUNC_HISTORY_SIZE - 1) % CCI_FUNC_HISTORY_SIZE;
    EXPECT_EQ(area_->FuncHistory[last], (result << CCI_EXIT_VALUE_SHIFT) + id)
        << std::hex << area_->FuncHistory[last];
  }

  void* delivered_ = nullptr;
  uint32_t fail_flag_ = 0;
};

TEST_F(FaultSweepTest, EveryFailurePointFailsCleanlyWithEveryCode) {
  const std::vector<int32_t> codes = SweptCodes();
  for (const Site& site : kSites) {
    for (const int32_t code : codes) {
      SCOPED_TRACE(std::string(site.name) + " code " + std::to_string(code));
      Prepare(site, code);
      const uint32_t result = Run(site.entry);
      const bool carries_on = code == 0 || std::find(site.carry_on.begin(), site.carry_on.end(),
                                                     code) != site.carry_on.end();
      const std::vector<cmemReport> reports = Reports();

      ExpectFrame(site.entry, result);
      EXPECT_LE(reports.size(), 1u);

      // The result: success where the code lets the path go on, else one the site can give.
      if (site.point == Point::kStartUp || (site.entry == Entry::kFree && site.verb == SCR_CMSDT)) {
        EXPECT_EQ(result, 0u) << "the code is not examined";
      } else if (site.reasons.empty()) {
        EXPECT_EQ(result, static_cast<uint32_t>(code)) << "the code is passed on unchanged";
      } else if (carries_on) {
        EXPECT_EQ(result, 0u);
      } else {
        EXPECT_NE(std::find(site.reasons.begin(), site.reasons.end(), result), site.reasons.end())
            << "result 0x" << std::hex << result;
      }
      const bool failed = result != 0;

      if (HasFailFlag(site.entry)) {
        EXPECT_EQ(fail_flag_, failed ? 1u : kUntouchedFlag);
      }

      // Reports: exactly one for a failure the entry point reports, none otherwise.
      const bool expect_report = failed && site.Has(kReported);
      ASSERT_EQ(reports.size(), expect_report ? 1u : 0u);
      if (expect_report) {
        EXPECT_EQ(reports[0].Reason, result) << std::hex << reports[0].Reason;
        if (site.Has(kErrnoPath) && code == CM_PRODUCT_SPECIFIC_ERROR) {
          EXPECT_EQ(result,
                    site.verb == SCR_CMINIT ? CCI_RC_INIT_SYSTEM_ERROR : CCI_RC_SYSTEM_ERROR);
          EXPECT_EQ(reports[0].Number1, CM_PRODUCT_SPECIFIC_ERROR);
          EXPECT_EQ(reports[0].Number2, kErrno);
          EXPECT_STREQ(reports[0].Text[2], "errno");
        }
      }

      // The first failure ends the call: the failing verb is the last one called.
      if (failed && site.point == Point::kVerb && site.entry != Entry::kFree) {
        const std::vector<scrVerb> verbs = Verbs();
        ASSERT_FALSE(verbs.empty());
        EXPECT_EQ(verbs.back(), site.verb);
        EXPECT_EQ(scrVerbCount(site.verb), static_cast<uint32_t>(site.call));
      }

      // FailureNotify: once, on a marked block, exactly where the site's failure calls for it.
      EXPECT_EQ(Notifications().calls, failed && site.Has(kNotifies) ? 1 : 0);
      if (Notifications().calls != 0) {
        EXPECT_EQ(Notifications().state_mark_seen, '?');
      }

      // Receive buffers: every one obtained is either freed (marked) or delivered.
      cmemCounters counters;
      cmemGetCounters(&counters);
      const uint32_t obtained = counters.AllocCalls - counters.AllocFailures;
      EXPECT_EQ(obtained, counters.FreeCalls + (delivered_ != nullptr ? 1u : 0u));
      if (counters.FreeCalls != 0) {
        EXPECT_EQ(counters.LastFreedFirstByte, '?');
      }
      EXPECT_EQ(delivered_ != nullptr, site.entry == Entry::kReceive && !failed);
      if (delivered_ != nullptr) {
        EXPECT_EQ(block_.PartnerDeallocated, code == CM_DEALLOCATED_NORMAL ? 1u : 0u);
        ccxFreeMem(&env_, &block_, delivered_);
      }
      cmemGetCounters(&counters);
      EXPECT_EQ(counters.Outstanding, 0u);
    }
  }
}

}  // namespace
}  // namespace zeptest
