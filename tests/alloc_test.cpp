// Outbound allocation through the real loader and the scripted provider.
#include <string>
#include <vector>

#include "module_fixture.h"

namespace zeptest {
namespace {

// Runs cciLu62AllocConv against the scripted provider and checks what it leaves behind: the verbs
// made, the report, the history words and the conversation block. The fixture fills the channel
// with five values that select the explicit path, and a test changes fields or scripts an outcome
// before it calls Allocate. The provider's call record grows across allocations, so a test that
// allocates again and compares the whole verb list calls scrReset first. Return codes and partner
// names are scripted after such a reset and before the allocation that is to meet them.
constexpr uint16_t kAllocId = 0x2019;

// Pads with blanks up to the width and cuts a longer text to it: Padded("PARTNER1", 256) is the 8
// characters followed by 248 blanks.
std::string Padded(std::string_view text, size_t width) {
  std::string padded(text);
  padded.resize(width, ' ');
  return padded;
}

// A partner name as the reports carry it: the blank-padded field, cut to 256 characters.
const std::string kPartner = Padded("PARTNER1", 256);
// The destination cminit gets when a TP name is set. The failure table also expects it as the
// first report text of a failing cminit.
const std::string kBlankDestination(8, ' ');

class AllocTest : public ModuleTest {
 protected:
  // The base set-up runs first so that these values land on top of what it leaves in the channel.
  // The TP name decides the path: while it is set, allocation passes mode, partner and TP name
  // itself; a test that clears it gets the side-information path.
  void SetUp() override {
    ModuleTest::SetUp();
    SetField(channel_.ConnectionName, "PARTNER1");
    SetField(channel_.ModeName, "#INTER");
    SetField(channel_.TpName, "TPNAME1");
    SetField(channel_.UserId, "USER1");
    SetField(channel_.Password, "PASSW0RD");
  }

  // Passes the member flag rather than a local one, so a test can give it a value beforehand and
  // see whether the call wrote it.
  uint32_t Allocate() { return cciLu62AllocConv(&env_, &channel_, &block_, &fail_flag_); }

  // The verbs the call made, without the once-per-process start-up.
  static std::vector<scrVerb> ConversationVerbs() {
    std::vector<scrVerb> verbs;
    for (scrVerb verb : Verbs()) {
      // The start-up shows in at most one test of a process, so keeping it would make the expected
      // lists depend on which test ran first.
      if (verb != SCR_STARTUP) verbs.push_back(verb);
    }
    return verbs;
  }

  // Neither 0 nor the 1 that a failure writes, so a write of either value on the success path
  // would show.
  uint32_t fail_flag_ = 7;
};

// The order matters beyond the comparison of lists: the first test indexes its recorded calls by
// position here, so calls[3] is SCR_CMSTPN and calls[8] is SCR_CMEPLN. A verb added or moved here
// shifts those indexes.
const std::vector<scrVerb> kExplicitPath = {SCR_CMINIT, SCR_CMSMN,  SCR_CMSPLN,
                                            SCR_CMSTPN, SCR_XCSCST, SCR_XCSCSU,
                                            SCR_XCSCSP, SCR_CMALLC, SCR_CMEPLN};

TEST_F(AllocTest, ExplicitPathSucceedsWithEveryValueSet) {
  EXPECT_EQ(Allocate(), 0u);
  EXPECT_EQ(fail_flag_, 7u) << "failFlag is not written on success";
  EXPECT_EQ(ConversationVerbs(), kExplicitPath);

  // The same filter as ConversationVerbs, but it keeps the whole records, because the checks below
  // need each call's text, length and value.
  const std::vector<scrCall> calls = [] {
    std::vector<scrCall> all;
    for (const scrCall& call : Calls()) {
      if (call.Verb != SCR_STARTUP) all.push_back(call);
    }
    return all;
  }();
  EXPECT_EQ(std::string(calls[0].Text, 8), kBlankDestination);
  // The length passed counts the characters up to the first blank and not the width of the field,
  // hence 6 for "#INTER".
  EXPECT_EQ(calls[1].TextLength, 6);  // #INTER
  EXPECT_STREQ(calls[1].Text, "#INTER");
  EXPECT_EQ(calls[2].TextLength, 8);  // PARTNER1
  EXPECT_EQ(calls[3].TextLength, 7);  // TPNAME1
  // A user id is set, so security type PROGRAM is asked for; without one the explicit path still
  // makes this call, with XC_SECURITY_NONE.
  EXPECT_EQ(calls[4].Value, XC_SECURITY_PROGRAM);
  EXPECT_EQ(calls[5].TextLength, 5);
  EXPECT_STREQ(calls[5].Text, "USER1");
  EXPECT_EQ(calls[6].TextLength, 8);
  EXPECT_EQ(calls[8].FirstByte, ' ') << "cmepln gets a blank-filled buffer";

  EXPECT_EQ(block_.InSendState, 1u);
  EXPECT_EQ(block_.FlushPending, 0u);
  EXPECT_EQ(block_.MaxReceiveLength, 32762u);
  // Reading the field as a C string works because a NUL follows its 264 characters: here the 9 of
  // PARTNERLU and 255 blanks.
  EXPECT_EQ(std::string(block_.PartnerLuName), Padded("PARTNERLU", 264));
  EXPECT_EQ(std::memcmp(block_.ConversationId, "SCRCONV1", 8), 0);
  EXPECT_NE(env_.Flags & CCI_ENV_LU62_CALLED, 0u);
  ExpectOneReport(nullptr);
  EXPECT_EQ(Notifications().calls, 0);

  // clang-format off
  EXPECT_EQ(History(), Bracketed(kAllocId, 0,
                                 {{0x20C2, 0}, {0x20C7, 0}, {0x20C8, 0}, {0x20C9, 0}, {0x20CC, 0},
                                  {0x20CD, 0}, {0x20CB, 0}, {0x20BE, 0}, {0x20C0, 0}}));
  // clang-format on
  EXPECT_EQ(area_->FuncStack[0], 0xF0002019u);
  ExpectBalanced();
}

// With the TP name blank, the calls that set mode, partner and TP name drop out and cminit gets
// the first 8 characters of the connection name instead of blanks. The security calls stay, as
// they depend on the user id.
TEST_F(AllocTest, SideInformationPathLeavesPartnerValuesToTheDestination) {
  SetField(channel_.TpName, "");
  EXPECT_EQ(Allocate(), 0u);
  EXPECT_EQ(ConversationVerbs(), (std::vector<scrVerb>{SCR_CMINIT, SCR_XCSCST, SCR_XCSCSU,
                                                       SCR_XCSCSP, SCR_CMALLC, SCR_CMEPLN}));
  // Starts zeroed, so if no cminit was recorded the comparison below fails on eight NULs.
  scrCall init{};
  for (const scrCall& call : Calls()) {
    if (call.Verb == SCR_CMINIT) init = call;
  }
  EXPECT_EQ(std::string(init.Text, 8), "PARTNER1");

  // A failing cminit names the destination it was given: here the connection-name copy.
  for (const int32_t rc : {CM_PRODUCT_SPECIFIC_ERROR, CM_PARAMETER_ERROR}) {
    SCOPED_TRACE(rc);
    scrReset();
    cmemReset();
    // Errno 9 is scripted for both codes, yet it may appear in one report only:
    // CM_PRODUCT_SPECIFIC_ERROR reports the errno as its second number, while CM_PARAMETER_ERROR
    // repeats the return code there.
    PushRcWithErrno(SCR_CMINIT, rc, 9);
    const uint32_t reason =
        rc == CM_PRODUCT_SPECIFIC_ERROR ? CCI_RC_INIT_SYSTEM_ERROR : CCI_RC_ALLOC_BAD_PARAMETER;
    EXPECT_EQ(Allocate(), reason);
    const ExpectedReport expected{
        reason,           rc,      rc == CM_PRODUCT_SPECIFIC_ERROR ? 9 : rc,
        kPartner.c_str(), "CPI-C", rc == CM_PRODUCT_SPECIFIC_ERROR ? "errno" : " (cminit)"};
    ExpectOneReport(&expected);
  }

  // The copy stops at a NUL in the connection name and is NUL-filled behind it.
  scrReset();
  // Nine bytes are copied, so NER1 really stands behind the NUL. The destination must come out as
  // PART and four NULs, with nothing of NER1 in it.
  std::memcpy(channel_.ConnectionName, "PART\0NER1", 9);
  EXPECT_EQ(Allocate(), 0u);
  for (const scrCall& call : Calls()) {
    if (call.Verb == SCR_CMINIT) {
      EXPECT_EQ(std::string(call.Text, 8), std::string("PART\0\0\0\0", 8));
    }
  }
  SetField(channel_.ConnectionName, "PARTNER1");

  // Without a user id the side-information path sets no security at all.
  scrReset();
  // A NUL in the first byte counts as no TP name, just as a blank field does.
  channel_.TpName[0] = '\0';
  SetField(channel_.UserId, "");
  EXPECT_EQ(Allocate(), 0u);
  // This differs from the explicit path, where a missing user id still leads to an xcscst call
  // with XC_SECURITY_NONE.
  EXPECT_EQ(ConversationVerbs(), (std::vector<scrVerb>{SCR_CMINIT, SCR_CMALLC, SCR_CMEPLN}));
}

TEST_F(AllocTest, FieldLengthsStopAtTheFirstBlankOrFillTheField) {
  struct Row {
    const char* what;
    std::string mode;
    std::string connection;
    std::string user;
    std::string password;
    std::vector<scrVerb> verbs;
    // A length of 0 marks a verb the row does not expect. It is not compared, since the checks
    // below look at recorded calls alone.
    int32_t mode_length, connection_length, user_length;
  };
  // As long as the partner field itself, so there is no blank to stop at and the length must end
  // at 264.
  const std::string full_connection(264, 'C');
  // clang-format off
  const std::vector<Row> rows = {
      {"embedded blank", "AB CD", "PARTNER1", "USER1", "PW", kExplicitPath, 2, 8, 5},
      {"full-width fields", "#INTER", full_connection, "USERUSERUSER", "PW", kExplicitPath, 6,
       264, 12},
      {"blank mode, blank password", "", "PARTNER1", "USER1", "",
       {SCR_CMINIT, SCR_CMSPLN, SCR_CMSTPN, SCR_XCSCST, SCR_XCSCSU, SCR_CMALLC, SCR_CMEPLN},
       0, 8, 5},
      {"no user id", "#INTER", "PARTNER1", "", "PW",
       {SCR_CMINIT, SCR_CMSMN, SCR_CMSPLN, SCR_CMSTPN, SCR_XCSCST, SCR_CMALLC, SCR_CMEPLN},
       6, 8, 0},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    scrReset();
    SetField(channel_.ModeName, row.mode);
    SetField(channel_.ConnectionName, row.connection);
    SetField(channel_.UserId, row.user);
    SetField(channel_.Password, row.password);
    ASSERT_EQ(Allocate(), 0u);
    // This comparison catches a verb that is missing or superfluous; the loop after it would pass
    // silently if a verb had not been called.
    EXPECT_EQ(ConversationVerbs(), row.verbs);
    for (const scrCall& call : Calls()) {
      if (call.Verb == SCR_CMSMN) {
        EXPECT_EQ(call.TextLength, row.mode_length);
      }
      if (call.Verb == SCR_CMSPLN) {
        EXPECT_EQ(call.TextLength, row.connection_length);
      }
      if (call.Verb == SCR_XCSCSU) {
        EXPECT_EQ(call.TextLength, row.user_length);
      }
      if (call.Verb == SCR_XCSCST) {
        EXPECT_EQ(call.Value, row.user.empty() ? XC_SECURITY_NONE : XC_SECURITY_PROGRAM);
      }
    }
  }

  // A password whose first byte is NUL is absent too.
  scrReset();
  // The last row left the user id blank. It has to be set again, or xcscsp would be absent for
  // want of a user and the password check would prove nothing.
  SetField(channel_.ModeName, "#INTER");
  SetField(channel_.ConnectionName, "PARTNER1");
  SetField(channel_.UserId, "USER1");
  SetField(channel_.Password, "");
  channel_.Password[0] = '\0';
  ASSERT_EQ(Allocate(), 0u);
  EXPECT_EQ(scrVerbCount(SCR_XCSCSP), 0u);
}

// Every verb call site of allocation, by return-code class.
TEST_F(AllocTest, EachFailingVerbGivesItsReasonAndReport) {
  // One row scripts one verb to fail. For return code 20 the report carries the errno as second
  // number and "errno" as third text; for other codes the second number repeats the return code.
  // Where the verb's name appears, it is the first text in some rows and the third in others, so a
  // new row has to follow its own call site.
  struct Row {
    scrVerb verb;
    int32_t rc;
    uint32_t reason;
    ExpectedReport report;  // numbers of a 20 row are (20, errno)
    bool notifies;
  };
  // Differs from every return code in the table, so the second report number tells plainly whether
  // the errno or the return code was used.
  constexpr int32_t kErrno = 42;
  const char* partner = kPartner.c_str();
  const char* blanks = kBlankDestination.c_str();
  // clang-format off
  const std::vector<Row> rows = {
      {SCR_CMINIT, 20, CCI_RC_INIT_SYSTEM_ERROR,
       {0, 20, kErrno, blanks, "CPI-C", "errno"}, false},
      {SCR_CMINIT, 24, CCI_RC_ALLOC_BAD_PARAMETER, {0, 24, 24, blanks, "CPI-C", " (cminit)"}, false},
      {SCR_CMSMN, 20, CCI_RC_SYSTEM_ERROR, {0, 20, kErrno, " (cmsmn)", "CPI-C", "errno"}, false},
      {SCR_CMSMN, 19, CCI_RC_COMMS_ERROR, {0, 19, 19, " (cmsmn)", "CPI-C", nullptr}, false},
      {SCR_CMSPLN, 20, CCI_RC_SYSTEM_ERROR, {0, 20, kErrno, " (cmspln)", "CPI-C", "errno"}, false},
      {SCR_CMSPLN, 26, CCI_RC_COMMS_ERROR, {0, 26, 26, " (cmspln)", "CPI-C", nullptr}, false},
      {SCR_CMSTPN, 20, CCI_RC_SYSTEM_ERROR, {0, 20, kErrno, " (cmstpn)", "CPI-C", "errno"}, false},
      {SCR_CMSTPN, 25, CCI_RC_COMMS_ERROR, {0, 25, 25, " (cmstpn)", "CPI-C", nullptr}, false},
      {SCR_XCSCST, 20, CCI_RC_SYSTEM_ERROR, {0, 20, kErrno, " (xcscst)", "CPI-C", "errno"}, false},
      {SCR_XCSCST, 24, CCI_RC_COMMS_ERROR, {0, 24, 24, nullptr, "CPI-C", " (xcscst)"}, false},
      {SCR_XCSCSU, 20, CCI_RC_SYSTEM_ERROR, {0, 20, kErrno, " (xcscsu)", "CPI-C", "errno"}, false},
      {SCR_XCSCSU, 6, CCI_RC_COMMS_ERROR, {0, 6, 6, nullptr, "CPI-C", " (xcscsu)"}, false},
      {SCR_XCSCSP, 20, CCI_RC_SYSTEM_ERROR, {0, 20, kErrno, " (xcscsp)", "CPI-C", "errno"}, false},
      {SCR_XCSCSP, 19, CCI_RC_COMMS_ERROR, {0, 19, 19, nullptr, "CPI-C", " (xcscsp)"}, false},
      {SCR_CMALLC, 20, CCI_RC_SYSTEM_ERROR, {0, 20, kErrno, " (cmallc)", "CPI-C", "errno"}, false},
      {SCR_CMALLC, 1, CCI_RC_ALLOC_FAILED, {0, 1, 1, partner, "CPI-C", " (cmallc)"}, false},
      {SCR_CMALLC, 9, CCI_RC_ALLOC_FAILED, {0, 9, 9, partner, "CPI-C", " (cmallc)"}, false},
      {SCR_CMALLC, 2, CCI_RC_ALLOC_RETRY, {0, 2, 2, partner, "CPI-C", nullptr}, false},
      {SCR_CMALLC, 11, CCI_RC_ALLOC_RETRY, {0, 11, 11, partner, "CPI-C", nullptr}, false},
      {SCR_CMALLC, 6, CCI_RC_CONN_REJECTED, {0, 6, 6, partner, "CPI-C", " (cmallc)"}, false},
      {SCR_CMALLC, 19, CCI_RC_ALLOC_BAD_PARAMETER, {0, 19, 19, partner, "CPI-C", " (cmallc)"},
       false},
      {SCR_CMALLC, 24, CCI_RC_ALLOC_BAD_PARAMETER, {0, 24, 24, partner, "CPI-C", " (cmallc)"},
       false},
      {SCR_CMALLC, 17, CCI_RC_COMMS_ERROR, {0, 17, 17, nullptr, "CPI-C", " (cmallc)"}, false},
      {SCR_CMALLC, 25, CCI_RC_COMMS_ERROR, {0, 25, 25, nullptr, "CPI-C", " (cmallc)"}, false},
      {SCR_CMALLC, -1, CCI_RC_COMMS_ERROR, {0, -1, -1, nullptr, "CPI-C", " (cmallc)"}, false},
      {SCR_CMEPLN, 20, CCI_RC_SYSTEM_ERROR, {0, 20, kErrno, " (cmepln)", "CPI-C", "errno"}, true},
      {SCR_CMEPLN, 26, CCI_RC_COMMS_ERROR, {0, 26, 26, nullptr, "CPI-C", " (cmepln)"}, true},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "verb " << row.verb << " rc " << row.rc);
    scrReset();
    cmemReset();
    Notifications() = NotifyLog{};
    // Clearing the area also takes the history back to its start, which the checks of its first
    // word, last word and size rely on.
    std::memset(area_, 0, sizeof *area_);
    // A filler that shows whether the call wrote the partner name at all.
    std::memset(&block_.PartnerLuName, 'x', sizeof block_.PartnerLuName);
    block_.StateMark = ' ';
    block_.MaxReceiveLength = 0;
    // A reused block: the turn and a stale flush request are reset before the first verb.
    block_.InSendState = 0;
    block_.FlushPending = 7;
    // Starts at 0 so that the 1 expected below must come from this call and not from the row
    // before.
    fail_flag_ = 0;
    PushRcWithErrno(row.verb, row.rc, kErrno);

    const uint32_t result = Allocate();
    EXPECT_EQ(result, row.reason) << std::hex << result;
    EXPECT_EQ(fail_flag_, 1u);
    ExpectedReport expected = row.report;
    // The rows leave the reason in their report at 0; it is filled in here, so the value returned
    // and the value reported are checked against one entry.
    expected.reason = row.reason;
    ExpectOneReport(&expected);

    // Nothing runs after the failing verb, and the frame is closed with the reason.
    const std::vector<scrVerb> verbs = ConversationVerbs();
    // Stops the test here on an empty list, because back() below needs an element.
    ASSERT_FALSE(verbs.empty());
    EXPECT_EQ(verbs.back(), row.verb);
    const std::vector<uint32_t> history = History();
    EXPECT_EQ(history.front(), 0xF0002019u);
    EXPECT_EQ(history.back(), (row.reason << CCI_EXIT_VALUE_SHIFT) + kAllocId);
    // Two words for the frame of the allocation and two for each verb: a failing cmsmn comes after
    // cminit, so 2 + 2 * 2 = 6.
    EXPECT_EQ(history.size(), 2 + 2 * verbs.size());
    ExpectBalanced();

    // Holds even when cminit, the first verb, fails, because both fields are reset before it.
    EXPECT_EQ(block_.InSendState, 1u);
    EXPECT_EQ(block_.FlushPending, 0u);
    // Only a failing cmepln notifies: cmallc has succeeded by then, so a conversation exists. A
    // failure at an earlier verb leaves the state mark and the receive length as they were.
    EXPECT_EQ(Notifications().calls, row.notifies ? 1 : 0);
    if (row.notifies) {
      EXPECT_EQ(Notifications().last_code, 6);
      EXPECT_EQ(Notifications().state_mark_seen, '?');
      EXPECT_EQ(block_.StateMark, '?');
      EXPECT_EQ(block_.MaxReceiveLength, 32762u) << "set after cmallc succeeded";
      EXPECT_EQ(block_.PartnerLuName[0], 'x') << "partner name is not set";
    } else {
      EXPECT_EQ(block_.StateMark, ' ');
      EXPECT_EQ(block_.MaxReceiveLength, 0u);
    }
  }
}

// The scripted length, not the text, decides how much of the name is taken. Length 9 cuts the 11
// characters of LONGPARTNER to LONGPARTN and pads with 255 blanks; 300 is held to 264; 0 and -5
// both give a field of blanks.
TEST_F(AllocTest, PartnerNameLengthIsBoundedByTheField) {
  struct Row {
    int32_t length;
    std::string expected;
  };
  const std::string long_name(300, 'P');
  // clang-format off
  const std::vector<Row> rows = {
      {9, Padded("LONGPARTN", 264)},
      {300, std::string(264, 'P')},
      {0, std::string(264, ' ')},
      {-5, std::string(264, ' ')},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    // Zeroed, so its return code is 0 and cmepln succeeds with the scripted name.
    scrOutcome outcome{};
    outcome.PartnerName = row.length == 9 ? "LONGPARTNER" : long_name.c_str();
    outcome.PartnerNameLength = row.length;
    scrPush(SCR_CMEPLN, &outcome);
    ASSERT_EQ(Allocate(), 0u);
    EXPECT_EQ(std::string(block_.PartnerLuName), row.expected);
    // Index 264 is the byte behind the last character. It must stay NUL even when the name fills
    // the field, or the string read above would run on past it.
    EXPECT_EQ(block_.PartnerLuName[264], '\0');
  }
}

TEST_F(AllocTest, NullThreadAreaChangesNothingButTheRecords) {
  // Only the environment loses its pointer. The test still holds area_ and can show that nothing
  // was written there, while the verbs and the result stay the same.
  env_.ThreadArea = nullptr;
  EXPECT_EQ(Allocate(), 0u);
  EXPECT_EQ(ConversationVerbs(), kExplicitPath);
  EXPECT_EQ(area_->HistoryIndex, 0);
  xcsCounters counters;
  xcsGetCounters(&counters);
  EXPECT_EQ(counters.FncEntryCalls, 0u);
}

}  // namespace
}  // namespace zeptest
