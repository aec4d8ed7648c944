// Inbound acceptance through the real loader and the scripted provider: every path of a new
// conversation and of an adopted one, the partner name, the start-up on each call, the parameter
// trace, and an accepted conversation carried to its end.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module_fixture.h"

namespace zeptest {
namespace {

constexpr uint16_t kAcceptId = 0x201A;
constexpr uint16_t kCmaccpId = 0x20BD;
constexpr uint16_t kCmeplnId = 0x20C0;
constexpr uint16_t kCmsltpId = 0x20C6;
constexpr uint16_t kCmwaitId = 0x20CA;
constexpr int32_t kErrno = 42;

const std::string kOldId = "OLDCONV0";
const std::string kProviderId = "SCRCONV1";  // what the scripted cmaccp writes by default
const std::string kWaitId = "WAITCONV";
const unsigned char kGivenId[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};

std::string Padded(std::string_view text, size_t width) {
  std::string padded(text);
  padded.resize(width, ' ');
  return padded;
}

// PartnerLuName as a successful acceptance leaves it: the name, blanks, and the NUL at 264.
std::string PartnerField(std::string_view name) {
  return Padded(name, CCI_PARTNER_NAME_LENGTH) + '\0';
}

std::string Id(const unsigned char* id) {
  return std::string(reinterpret_cast<const char*>(id), CCI_CONVERSATION_ID_LENGTH);
}

// What the host's FailureNotify saw, including how many reports had been made by then: the
// report must come first.
struct AcceptNotifyLog {
  int calls = 0;
  int32_t code = 0;
  char state_mark = 0;
  uint32_t reports_before = 0;
  cciCallEnv* env = nullptr;
  cciConvBlock* block = nullptr;
  int32_t* scratch = nullptr;
};
AcceptNotifyLog& AcceptNotifications() {
  static AcceptNotifyLog log;
  return log;
}
int32_t RecordingNotify(cciCallEnv* env, cciConvBlock* block, int32_t* scratch, int32_t code) {
  AcceptNotifyLog& log = AcceptNotifications();
  log.calls++;
  log.code = code;
  log.state_mark = block->StateMark;
  cmemCounters counters;
  cmemGetCounters(&counters);
  log.reports_before = counters.ReportCalls;
  log.env = env;
  log.block = block;
  log.scratch = scratch;
  return 0;
}

void PushAcceptWithId(int32_t rc, const std::string& id) {
  scrOutcome outcome{};
  outcome.Rc = rc;
  outcome.SetConversationId = 1;
  std::memcpy(outcome.ConversationId, id.data(), CCI_CONVERSATION_ID_LENGTH);
  scrPush(SCR_CMACCP, &outcome);
}

void PushWait(int32_t rc, int32_t conversation_rc, bool set_errno = false) {
  scrOutcome outcome{};
  outcome.Rc = rc;
  outcome.ConversationRc = conversation_rc;
  outcome.SetErrno = set_errno ? 1 : 0;
  outcome.Errno = kErrno;
  outcome.SetConversationId = 1;
  std::memcpy(outcome.ConversationId, kWaitId.data(), CCI_CONVERSATION_ID_LENGTH);
  scrPush(SCR_CMWAIT, &outcome);
}

class AcceptTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    SetField(channel_.TpName, "TPNAME1");
    AcceptNotifications() = AcceptNotifyLog{};
    block_.FailureNotify = &RecordingNotify;
  }

  uint32_t Accept() { return cciLu62AcceptConv(&env_, &channel_, &block_); }

  // A block whose every field acceptance may write holds a value it would never write.
  void DirtyBlock() {
    block_.StateMark = ' ';
    block_.MaxReceiveLength = 1;
    std::memset(block_.PartnerLuName, 'x', sizeof block_.PartnerLuName);
    std::memset(block_.LocalTpName, 'y', sizeof block_.LocalTpName);
    std::memcpy(block_.ConversationId, kOldId.data(), CCI_CONVERSATION_ID_LENGTH);
    block_.InSendState = 7;
    block_.FlushPending = 7;
  }

  // The recorded call of `verb` (the last one, should there be several).
  static std::optional<scrCall> CallOf(scrVerb verb) {
    std::optional<scrCall> found;
    for (const scrCall& call : Calls()) {
      if (call.Verb == verb) found = call;
    }
    return found;
  }
};

const std::string kUntouchedPartner(CCI_PARTNER_NAME_LENGTH + 1, 'x');
const std::string kUntouchedTp(CCI_TP_NAME_LENGTH + 1, 'y');
// The channel's TP name as SetUp gives it: blank padded, with no NUL in its 64 characters, so it
// is taken whole.
const std::string kWholeTp = Padded("TPNAME1", CCI_TP_NAME_LENGTH);

TEST_F(AcceptTest, EveryPathLeavesItsResultReportAndBlock) {
  struct Row {
    const char* what;
    std::function<void(cciChannelDef&)> channel;  // changes to the channel of SetUp
    std::function<void()> script;                 // outcomes queued for the provider
    uint32_t result;
    std::vector<scrVerb> verbs;
    std::vector<std::pair<uint16_t, uint32_t>> bracketed;
    std::optional<ExpectedReport> report;  // reason filled from result
    bool notifies;
    std::string conversation_id;
    std::optional<std::string> local_tp;  // null: LocalTpName untouched
    bool turn_reset;                      // InSendState and FlushPending set to 0
    bool partner_set;                     // PartnerLuName and MaxReceiveLength set
  };
  const auto no_change = [](cciChannelDef&) {};
  const auto nothing = [] {};
  const auto given_id = [](cciChannelDef& c) {
    std::memcpy(c.GivenConversationId, kGivenId, sizeof kGivenId);
  };
  const std::string given = Id(kGivenId);
  const std::vector<scrVerb> accepted = {SCR_STARTUP, SCR_CMSLTP, SCR_CMACCP, SCR_CMEPLN};
  const std::vector<scrVerb> waited = {SCR_STARTUP, SCR_CMSLTP, SCR_CMACCP, SCR_CMWAIT, SCR_CMEPLN};
  const std::vector<scrVerb> wait_failed = {SCR_STARTUP, SCR_CMSLTP, SCR_CMACCP, SCR_CMWAIT};
  const std::vector<scrVerb> accept_failed = {SCR_STARTUP, SCR_CMSLTP, SCR_CMACCP};
  const std::vector<scrVerb> sltp_failed = {SCR_STARTUP, SCR_CMSLTP};
  std::string eight_then_junk(CCI_TP_NAME_LENGTH, 'J');
  eight_then_junk.replace(0, 9, std::string("TPEIGHT8\0", 9));

  // clang-format off
  const std::vector<Row> rows = {
      {"accepted at once, blank-padded TpName without NUL taken whole", no_change, nothing, 0,
       accepted, {{kCmsltpId, 0}, {kCmaccpId, 0}, {kCmeplnId, 0}}, std::nullopt, false,
       kProviderId, kWholeTp, true, true},
      {"adopted: seven bytes 0xFF and one 0xFE", given_id, nothing, 0, {SCR_CMEPLN},
       {{kCmeplnId, 0}}, std::nullopt, false, given, std::nullopt, false, true},
      {"adopted, cmepln fails", given_id, [] { scrPushRc(SCR_CMEPLN, 26); }, CCI_RC_COMMS_ERROR,
       {SCR_CMEPLN}, {{kCmeplnId, 26}}, ExpectedReport{0, 26, 26, nullptr, "CPI-C", " (cmepln)"},
       false, given, std::nullopt, false, false},
      {"TpName starting with a blank",
       [](cciChannelDef& c) { SetField(c.TpName, " TPNAME1"); }, nothing, CCI_RC_NO_TP_NAME,
       {SCR_STARTUP}, {}, ExpectedReport{0, 0, 0, "TpName", "", ""}, true, kOldId, std::nullopt,
       false, false},
      {"TpName starting with 0xFF",
       [](cciChannelDef& c) {
         SetField(c.TpName, "?TPNAME1");
         c.TpName[0] = static_cast<char>(0xFF);
       },
       nothing,
       CCI_RC_NO_TP_NAME, {SCR_STARTUP}, {}, ExpectedReport{0, 0, 0, "TpName", "", ""}, true,
       kOldId, std::nullopt, false, false},
      {"TpName starting with NUL is an empty name",
       [](cciChannelDef& c) { c.TpName[0] = '\0'; }, nothing, 0, accepted,
       {{kCmsltpId, 0}, {kCmaccpId, 0}, {kCmeplnId, 0}}, std::nullopt, false, kProviderId,
       std::string(), true, true},
      {"eight characters then NUL",
       [&](cciChannelDef& c) { std::memcpy(c.TpName, eight_then_junk.data(), sizeof c.TpName); },
       nothing, 0, accepted, {{kCmsltpId, 0}, {kCmaccpId, 0}, {kCmeplnId, 0}}, std::nullopt,
       false, kProviderId, "TPEIGHT8", true, true},
      {"cmsltp 20", no_change, [] { PushRcWithErrno(SCR_CMSLTP, 20, kErrno); },
       CCI_RC_SYSTEM_ERROR, sltp_failed, {{kCmsltpId, 20}},
       ExpectedReport{0, 20, kErrno, " (cmsltp)", "CPI-C", "errno"}, true, kOldId, kWholeTp,
       false, false},
      {"cmsltp 19", no_change, [] { scrPushRc(SCR_CMSLTP, 19); }, CCI_RC_COMMS_ERROR,
       sltp_failed, {{kCmsltpId, 19}}, ExpectedReport{0, 19, 19, nullptr, "CPI-C", " (cmsltp)"},
       true, kOldId, kWholeTp, false, false},
      {"cmaccp 20", no_change, [] { PushRcWithErrno(SCR_CMACCP, 20, kErrno); },
       CCI_RC_SYSTEM_ERROR, accept_failed, {{kCmsltpId, 0}, {kCmaccpId, 20}},
       ExpectedReport{0, 20, kErrno, " (cmaccp)", "CPI-C", "errno"}, true, kOldId, kWholeTp,
       true, false},
      {"cmaccp 1 is not an allocation failure", no_change, [] { scrPushRc(SCR_CMACCP, 1); },
       CCI_RC_COMMS_ERROR, accept_failed, {{kCmsltpId, 0}, {kCmaccpId, 1}},
       ExpectedReport{0, 1, 1, nullptr, "CPI-C", " (cmaccp)"}, true, kProviderId, kWholeTp, true,
       false},
      {"cmaccp 19 is not a parameter class", no_change, [] { PushAcceptWithId(19, "HALFDONE"); }, CCI_RC_COMMS_ERROR,
       accept_failed, {{kCmsltpId, 0}, {kCmaccpId, 19}},
       ExpectedReport{0, 19, 19, nullptr, "CPI-C", " (cmaccp)"}, true, "HALFDONE", kWholeTp,
       true, false},
      {"cmaccp 35, cmwait completes", no_change,
       [] {
         PushAcceptWithId(CM_OPERATION_INCOMPLETE, "PENDING0");
         PushWait(0, 0);
       },
       0, waited, {{kCmsltpId, 0}, {kCmaccpId, 35}, {kCmwaitId, 0}, {kCmeplnId, 0}},
       std::nullopt, false, kWaitId, kWholeTp, true, true},
      {"cmaccp 35, conversation return code 17", no_change,
       [] {
         PushAcceptWithId(CM_OPERATION_INCOMPLETE, "PENDING0");
         PushWait(0, 17);
       },
       CCI_RC_COMMS_ERROR, wait_failed, {{kCmsltpId, 0}, {kCmaccpId, 35}, {kCmwaitId, 0}},
       ExpectedReport{0, 17, 0, " (cmaccp/cmwait)", "CPI-C", nullptr}, true, kWaitId, kWholeTp,
       true, false},
      {"cmaccp 35, cmwait 20 reads no errno", no_change,
       [] {
         PushAcceptWithId(CM_OPERATION_INCOMPLETE, "PENDING0");
         PushWait(20, 0, /*set_errno=*/true);
       },
       CCI_RC_COMMS_ERROR, wait_failed, {{kCmsltpId, 0}, {kCmaccpId, 35}, {kCmwaitId, 20}},
       ExpectedReport{0, 0, 20, " (cmaccp/cmwait)", "CPI-C", nullptr}, true, kWaitId, kWholeTp,
       true, false},
      {"cmaccp 35, both codes nonzero", no_change,
       [] {
         PushAcceptWithId(CM_OPERATION_INCOMPLETE, "PENDING0");
         PushWait(27, 26);
       },
       CCI_RC_COMMS_ERROR, wait_failed, {{kCmsltpId, 0}, {kCmaccpId, 35}, {kCmwaitId, 27}},
       ExpectedReport{0, 26, 27, " (cmaccp/cmwait)", "CPI-C", nullptr}, true, kWaitId, kWholeTp,
       true, false},
      {"new conversation, cmepln 20", no_change, [] { PushRcWithErrno(SCR_CMEPLN, 20, kErrno); },
       CCI_RC_SYSTEM_ERROR, accepted, {{kCmsltpId, 0}, {kCmaccpId, 0}, {kCmeplnId, 20}},
       ExpectedReport{0, 20, kErrno, " (cmepln)", "CPI-C", "errno"}, false, kProviderId,
       kWholeTp, true, false},
      {"new conversation, cmepln 26", no_change, [] { scrPushRc(SCR_CMEPLN, 26); },
       CCI_RC_COMMS_ERROR, accepted, {{kCmsltpId, 0}, {kCmaccpId, 0}, {kCmeplnId, 26}},
       ExpectedReport{0, 26, 26, nullptr, "CPI-C", " (cmepln)"}, false, kProviderId, kWholeTp,
       true, false},
  };
  // clang-format on

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    scrReset();
    cmemReset();
    AcceptNotifications() = AcceptNotifyLog{};
    std::memset(area_, 0, sizeof *area_);
    channel_ = BlankChannel();
    SetField(channel_.TpName, "TPNAME1");
    row.channel(channel_);
    DirtyBlock();
    env_.Flags = 0x1;
    row.script();

    const uint32_t result = Accept();
    EXPECT_EQ(result, row.result) << std::hex << result;
    EXPECT_EQ(env_.Flags, 0x1u | CCI_ENV_LU62_CALLED);

    if (row.report) {
      ExpectedReport expected = *row.report;
      expected.reason = row.result;
      ExpectOneReport(&expected);
    } else {
      ExpectOneReport(nullptr);
    }

    EXPECT_EQ(Verbs(), row.verbs);
    EXPECT_EQ(History(), Bracketed(kAcceptId, row.result, row.bracketed));
    EXPECT_EQ(area_->FuncStack[0], 0xF000201Au);
    ExpectBalanced();

    const AcceptNotifyLog& notify = AcceptNotifications();
    EXPECT_EQ(notify.calls, row.notifies ? 1 : 0);
    EXPECT_EQ(block_.StateMark, row.notifies ? '?' : ' ');
    if (row.notifies) {
      EXPECT_EQ(notify.code, 6);
      EXPECT_EQ(notify.state_mark, '?') << "the mark is set before the host hears";
      EXPECT_EQ(notify.reports_before, 1u) << "the report comes before the notification";
      EXPECT_EQ(notify.env, &env_);
      EXPECT_EQ(notify.block, &block_);
      EXPECT_NE(notify.scratch, nullptr);
    }

    // The calls themselves.
    if (const std::optional<scrCall> startup = CallOf(SCR_STARTUP)) {
      EXPECT_EQ(startup->Value, 1) << "requested version";
    }
    if (const std::optional<scrCall> sltp = CallOf(SCR_CMSLTP)) {
      ASSERT_TRUE(row.local_tp.has_value());
      EXPECT_EQ(sltp->TextLength, static_cast<int32_t>(row.local_tp->size()));
      EXPECT_EQ(std::string(sltp->Text), *row.local_tp);
    }
    if (const std::optional<scrCall> wait = CallOf(SCR_CMWAIT)) {
      EXPECT_EQ(Id(wait->ConversationId), "PENDING0") << "cmwait waits on what cmaccp left";
    }
    if (const std::optional<scrCall> epln = CallOf(SCR_CMEPLN)) {
      EXPECT_EQ(Id(epln->ConversationId), row.conversation_id) << "cmepln's identifier";
      EXPECT_EQ(epln->FirstByte, ' ') << "cmepln gets a blank-filled buffer";
    }

    // The block afterwards.
    EXPECT_EQ(Id(block_.ConversationId), row.conversation_id);
    if (row.local_tp) {
      EXPECT_EQ(std::string(block_.LocalTpName, row.local_tp->size() + 1), *row.local_tp + '\0');
    } else {
      EXPECT_EQ(std::string(block_.LocalTpName, sizeof block_.LocalTpName), kUntouchedTp);
    }
    EXPECT_EQ(block_.InSendState, row.turn_reset ? 0u : 7u);
    EXPECT_EQ(block_.FlushPending, row.turn_reset ? 0u : 7u);
    if (row.partner_set) {
      EXPECT_EQ(std::string(block_.PartnerLuName, sizeof block_.PartnerLuName),
                PartnerField("PARTNERLU"));
      EXPECT_EQ(block_.MaxReceiveLength, 32762u);
    } else {
      EXPECT_EQ(std::string(block_.PartnerLuName, sizeof block_.PartnerLuName), kUntouchedPartner);
      EXPECT_EQ(block_.MaxReceiveLength, 1u);
    }
  }
}

TEST_F(AcceptTest, CommonPathWritesTheseRecordsInOrder) {
  ASSERT_EQ(Accept(), 0u);
  EXPECT_EQ(History(), (std::vector<uint32_t>{0xF000201A, 0xF00020C6, 0x000020C6, 0xF00020BD,
                                              0x000020BD, 0xF00020C0, 0x000020C0, 0x0000201A}));
  // The deepest frame opened was a verb inside the entry point's own.
  EXPECT_EQ(area_->FuncStack[0], 0xF000201Au);
  EXPECT_EQ(area_->FuncStack[1], 0xF00020C0u);
  ExpectBalanced();
}

// A provider's cmepln that fills the whole name buffer and reports a chosen length, so that what
// reaches PartnerLuName shows how much of the buffer was copied.
struct EplnStandIn {
  static inline int32_t length = 0;
  static inline bool buffer_was_blank = false;
  static void CM_ENTRY Epln(unsigned char*, unsigned char* name, CM_INT32* name_length,
                            CM_INT32* rc) {
    buffer_was_blank = std::all_of(name, name + CCI_PARTNER_NAME_LENGTH,
                                   [](unsigned char c) { return c == ' '; }) &&
                       name[CCI_PARTNER_NAME_LENGTH] == '\0';
    for (int i = 0; i < CCI_PARTNER_NAME_LENGTH; ++i)
      name[i] = static_cast<unsigned char>('A' + i % 26);
    *name_length = length;
    *rc = CM_OK;
  }
};

// Puts a procedure variable back however the test ends.
class EplnSwap {
 public:
  explicit EplnSwap(cciCmEplnProcType replacement) : saved_(CmEplnProc) {
    CmEplnProc = replacement;
  }
  ~EplnSwap() { CmEplnProc = saved_; }
  EplnSwap(const EplnSwap&) = delete;
  EplnSwap& operator=(const EplnSwap&) = delete;

 private:
  cciCmEplnProcType saved_;
};

TEST_F(AcceptTest, PartnerNameTakesTheReportedLengthWithinTheField) {
  const EplnSwap swap(&EplnStandIn::Epln);
  std::string pattern(CCI_PARTNER_NAME_LENGTH, ' ');
  for (int i = 0; i < CCI_PARTNER_NAME_LENGTH; ++i) pattern[i] = static_cast<char>('A' + i % 26);

  constexpr struct {
    int32_t length;
    size_t copied;
  } kRows[] = {{-1, 0}, {-300, 0}, {0, 0}, {5, 5}, {264, 264}, {265, 264}, {100000, 264}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.length);
    std::memset(block_.PartnerLuName, 'x', sizeof block_.PartnerLuName);
    EplnStandIn::length = row.length;
    EplnStandIn::buffer_was_blank = false;
    ASSERT_EQ(Accept(), 0u);
    EXPECT_TRUE(EplnStandIn::buffer_was_blank) << "264 blanks and a NUL go to cmepln";
    const std::string expected = pattern.substr(0, row.copied) +
                                 std::string(CCI_PARTNER_NAME_LENGTH - row.copied, ' ') + '\0';
    EXPECT_EQ(std::string(block_.PartnerLuName, sizeof block_.PartnerLuName), expected);
  }
  ExpectOneReport(nullptr);
}

TEST_F(AcceptTest, EveryAcceptanceStartsTheProviderAgain) {
  // Outbound allocation starts the provider once per process; acceptance takes no notice of that.
  SetField(channel_.ConnectionName, "PARTNER1");
  uint32_t fail_flag = 0;
  ASSERT_EQ(cciLu62AllocConv(&env_, &channel_, &block_, &fail_flag), 0u);
  ASSERT_EQ(cciLu62AllocConv(&env_, &channel_, &block_, &fail_flag), 0u);
  const uint32_t after_allocation = scrVerbCount(SCR_STARTUP);
  EXPECT_LE(after_allocation, 1u);

  ASSERT_EQ(Accept(), 0u);
  ASSERT_EQ(Accept(), 0u);
  EXPECT_EQ(scrVerbCount(SCR_STARTUP), after_allocation + 2);

  // The start-up comes even when the TP name then turns out to be missing.
  SetField(channel_.TpName, "");
  EXPECT_EQ(Accept(), CCI_RC_NO_TP_NAME);
  EXPECT_EQ(scrVerbCount(SCR_STARTUP), after_allocation + 3);
}

// Restores the process trace switches and the output sink, which outlive a test.
class TraceSwitches {
 public:
  TraceSwitches() : on_(xtrTraceIsOn), process_(xihProcess) { xcsSetSink(&CollectLine, nullptr); }
  ~TraceSwitches() {
    xtrTraceIsOn = on_;
    xihProcess = process_;
    xcsSetSink(nullptr, nullptr);
  }
  TraceSwitches(const TraceSwitches&) = delete;
  TraceSwitches& operator=(const TraceSwitches&) = delete;

 private:
  int32_t on_;
  xihProcessRecord process_;
};

TEST_F(AcceptTest, ParameterTraceNamesThePartnerOnTheThreadSlotsArea) {
  const TraceSwitches switches;
  // The frame goes to the environment's area; the trace labels to the thread-local one.
  ThreadDiagArea env_area{};
  env_.ThreadArea = &env_area;

  struct Row {
    const char* what;
    int32_t trace_on;
    uint32_t options;
    uint32_t forced;
    int32_t epln_rc;
    bool traced;
  };
  // clang-format off
  const Row rows[] = {
      {"forced", 0, 0, 1, 0, true},
      {"tracing on, option 0x80000", 1, 0x80000, 0, 0, true},
      {"tracing on, option 0x40000", 1, 0x40000, 0, 0, true},
      {"tracing on, other options", 1, ~0xC0000u, 0, 0, false},
      {"options without tracing", 0, 0xC0000, 0, 0, false},
      {"forced, but cmepln fails", 0, 0, 1, 26, false},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    xcsReset();
    Output().clear();
    area_->TraceComponent = 0;
    area_->TraceFunction = 0;
    area_->TracePoint = 0;
    xtrTraceIsOn = row.trace_on;
    xihProcess.TraceOptions = row.options;
    xihProcess.TraceForced = row.forced;
    if (row.epln_rc != 0) scrPushRc(SCR_CMEPLN, row.epln_rc);

    Accept();
    xcsCounters counters;
    xcsGetCounters(&counters);
    EXPECT_EQ(counters.ParmsCalls, row.traced ? 1u : 0u);
    if (row.traced) {
      EXPECT_EQ(area_->TraceComponent, 8u);
      EXPECT_EQ(area_->TraceFunction, 0x1Au);
      EXPECT_EQ(area_->TracePoint, 2u);
      const std::string line =
          "component 8 function 0x1a point 2: PLU Name = " + Padded("PARTNERLU", 20) + "\n";
      EXPECT_NE(Output().find(line), std::string::npos) << Output();
    }
    EXPECT_EQ(env_area.TraceComponent, 0u);
  }
  EXPECT_EQ(area_->HistoryIndex, 0) << "frame records go to the environment's area";
  EXPECT_GT(env_area.HistoryIndex, 0);
}

TEST_F(AcceptTest, AcceptedConversationCarriesSendReceiveAndRelease) {
  ASSERT_EQ(Accept(), 0u);
  EXPECT_EQ(block_.InSendState, 0u) << "the partner starts with the turn";

  // Sending first takes the turn with a status-only receive, then sends and flushes.
  block_.FlushPending = 1;
  scrOutcome turn{};
  turn.DataReceived = CM_NO_DATA_RECEIVED;
  turn.StatusReceived = CM_SEND_RECEIVED;
  scrPush(SCR_CMRCV, &turn);
  const std::string outgoing = Segment(24);
  uint32_t fail_flag = 5;
  ASSERT_EQ(cciLu62Send(&env_, &block_, static_cast<int32_t>(outgoing.size()), outgoing.data(),
                        &fail_flag),
            0u);
  EXPECT_EQ(block_.FlushPending, 0u);

  const std::string incoming = Segment(40);
  PushReceive(incoming, CM_OK, CM_SEND_RECEIVED);
  uint32_t received_length = 0;
  void* received = nullptr;
  ASSERT_EQ(cciLu62Receive(&env_, &block_, &received_length, &received, &fail_flag), 0u);
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(received), received_length), incoming);
  EXPECT_EQ(block_.InSendState, 1u);
  EXPECT_EQ(ccxFreeMem(&env_, &block_, received), 0u);

  EXPECT_EQ(cciLu62FreeConv(&env_, &block_, 0, 0), 0u);
  EXPECT_EQ(fail_flag, 5u);
  ExpectOneReport(nullptr);

  EXPECT_EQ(Verbs(),
            (std::vector<scrVerb>{SCR_STARTUP, SCR_CMSLTP, SCR_CMACCP, SCR_CMEPLN, SCR_CMRCV,
                                  SCR_CMSEND, SCR_CMFLUS, SCR_CMRCV, SCR_CMSDT, SCR_CMDEAL}));
  const std::vector<scrCall> calls = Calls();
  for (size_t i = 3; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Id(calls[i].ConversationId), kProviderId) << "the accepted conversation is used";
  }
  unsigned char sent[64] = {};
  ASSERT_EQ(scrGetCallData(5, sent, sizeof sent), static_cast<int32_t>(outgoing.size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent), outgoing.size()), outgoing);
  EXPECT_EQ(calls[7].Value, 32762) << "receive asks for the length acceptance set";
  EXPECT_EQ(calls[8].Value, CM_DEALLOCATE_FLUSH);

  std::vector<uint32_t> expected =
      Bracketed(kAcceptId, 0, {{kCmsltpId, 0}, {kCmaccpId, 0}, {kCmeplnId, 0}});
  for (const std::vector<uint32_t>& part :
       {Bracketed(0x201C, 0, {{0x20C3, 0}, {0x20C4, 0}, {0x20C1, 0}}),
        Bracketed(0x201D, 0, {{0x20C3, 0}}), Bracketed(0x201B, 0, {{0x20C5, 0}, {0x20BF, 0}})}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(History(), expected);
  ExpectBalanced();

  cmemCounters counters;
  cmemGetCounters(&counters);
  EXPECT_EQ(counters.Outstanding, 0u);
}

}  // namespace
}  // namespace zeptest
