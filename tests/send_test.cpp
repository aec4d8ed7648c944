// Sending: the turn, the send itself, the data trace and the flush.
#include <string>
#include <vector>

#include "module_fixture.h"

namespace zeptest {
namespace {

// Drives cciLu62Send against the scripted provider and checks the path it takes: a zero-length
// receive if the block does not hold the send right, then cmsend, then the data trace, then cmflus
// if a flush is pending. A failure at one step ends the send there. The tests script outcomes
// first, call Send(), and then compare the result, the verbs recorded, the error report, the entry
// and exit history and the state left in the block. SetUp grants the send right, so a test that
// wants the receive must take it away.
constexpr uint16_t kSendId = 0x201C;
constexpr int32_t kErrno = 33;

class SendTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    SetPartnerLuName("PARTNERLU");
    block_.InSendState = 1;
  }

  uint32_t Send() {
    return cciLu62Send(&env_, &block_, static_cast<int32_t>(data_.size()), data_.data(),
                       &fail_flag_);
  }

  // The partner name as reports carry it: 9 characters and 247 blanks make 256.
  std::string partner_ = std::string("PARTNERLU").append(256 - 9, ' ');
  std::string data_ = "TSH \x00\x00\x00\x10payload!";
  // Neither 0 nor 1, so a success that leaves the flag alone (still 5) can be told from a failure
  // that sets it to 1.
  uint32_t fail_flag_ = 5;
};

TEST_F(SendTest, HoldingTheSendRightMakesOneCallWithTheDataUnchanged) {
  // The explicit length keeps the bytes after the first NUL: 4 for "TSH ", 4 for the binary word
  // and 8 for "payload!" make 16.
  data_.assign("TSH \x00\x00\x00\x10payload!", 16);
  EXPECT_EQ(Send(), 0u);
  EXPECT_EQ(fail_flag_, 5u);
  EXPECT_EQ(Verbs(), std::vector<scrVerb>{SCR_CMSEND});
  scrCall call;
  ASSERT_TRUE(scrGetCall(0, &call));
  EXPECT_EQ(call.Value, 16);
  EXPECT_EQ(call.Buffer, reinterpret_cast<uintptr_t>(data_.data())) << "the data is not copied";
  unsigned char sent[32];
  ASSERT_EQ(scrGetCallData(0, sent, sizeof sent), 16);
  EXPECT_EQ(std::memcmp(sent, data_.data(), 16), 0);
  xcsCounters counters;
  xcsGetCounters(&counters);
  EXPECT_EQ(counters.CommCalls, 1u);
  cmemCounters cmem;
  cmemGetCounters(&cmem);
  EXPECT_EQ(cmem.CommsTraceCalls, 0u) << "no comms trace unless the block asks for it";
  EXPECT_NE(env_.Flags & CCI_ENV_LU62_CALLED, 0u);
  EXPECT_EQ(History(), Bracketed(kSendId, 0, {{0x20C4, 0}}));
  ExpectOneReport(nullptr);

  // Zero bytes are sent like any other length.
  scrReset();
  data_.clear();
  EXPECT_EQ(Send(), 0u);
  ASSERT_TRUE(scrGetCall(0, &call));
  EXPECT_EQ(call.Verb, SCR_CMSEND);
  EXPECT_EQ(call.Value, 0);
}

TEST_F(SendTest, WithoutTheSendRightAStatusOnlyReceiveComesFirst) {
  for (const int32_t status : {CM_SEND_RECEIVED, CM_NO_STATUS_RECEIVED}) {
    SCOPED_TRACE(status);
    scrReset();
    // Set again in each round, because the first one ends with the send right granted.
    block_.InSendState = 0;
    PushReceive("", CM_OK, status);
    EXPECT_EQ(Send(), 0u);
    EXPECT_EQ(Verbs(), (std::vector<scrVerb>{SCR_CMRCV, SCR_CMSEND}));
    scrCall receive;
    ASSERT_TRUE(scrGetCall(0, &receive));
    EXPECT_EQ(receive.Value, 0) << "requested length";
    // Only CM_SEND_RECEIVED grants the right in the block. Without it the send is still made, and
    // the next one would ask again.
    EXPECT_EQ(block_.InSendState, status == CM_SEND_RECEIVED ? 1u : 0u);
  }
}

TEST_F(SendTest, FlushPendingFlushesAfterTheSendAndIsCleared) {
  block_.FlushPending = 1;
  EXPECT_EQ(Send(), 0u);
  EXPECT_EQ(Verbs(), (std::vector<scrVerb>{SCR_CMSEND, SCR_CMFLUS}));
  EXPECT_EQ(block_.FlushPending, 0u);
}

TEST_F(SendTest, EachFailingVerbGivesItsReasonAndReport) {
  // One failure per row: the verb that fails, its return code, and what must follow. The verbs
  // list ends with the failing one, since nothing may be called after it. The report's reason is 0
  // in the table and is filled in from the row before comparing.
  struct Row {
    scrVerb verb;
    int32_t rc;
    uint32_t reason;
    ExpectedReport report;
    std::vector<scrVerb> verbs;
  };
  const char* p = partner_.c_str();
  const std::vector<scrVerb> receive_only = {SCR_CMRCV};
  const std::vector<scrVerb> receive_send = {SCR_CMRCV, SCR_CMSEND};
  const std::vector<scrVerb> send_only = {SCR_CMSEND};
  const std::vector<scrVerb> all = {SCR_CMRCV, SCR_CMSEND, SCR_CMFLUS};
  // clang-format off
  const std::vector<Row> rows = {
      // The status-only receive, classified as a receive.
      {SCR_CMRCV, 20, CCI_RC_SYSTEM_ERROR, {0, 20, kErrno, " (cmrcv)", "CPI-C", "errno"},
       receive_only},
      {SCR_CMRCV, 18, CCI_RC_COMMS_ERROR, {0, 18, 18, nullptr, "CPI-C", " (cmrcv)"}, receive_only},
      {SCR_CMRCV, 6, CCI_RC_COMMS_ERROR, {0, 6, 6, nullptr, "CPI-C", " (cmrcv)"}, receive_only},
      {SCR_CMRCV, 25, CCI_RC_RECEIVE_FAILED, {0, 25, 25, p, "CPI-C", " (cmrcv)"}, receive_only},
      {SCR_CMRCV, 24, CCI_RC_RECEIVE_FAILED, {0, 24, 24, p, "CPI-C", " (cmrcv)"}, receive_only},
      {SCR_CMRCV, 1, CCI_RC_ALLOC_FAILED, {0, 1, 1, p, "CPI-C", " (cmrcv)"}, receive_only},
      {SCR_CMRCV, 11, CCI_RC_ALLOC_RETRY, {0, 11, 11, p, "CPI-C", nullptr}, receive_only},
      // The send.
      {SCR_CMSEND, 20, CCI_RC_SYSTEM_ERROR, {0, 20, kErrno, " (cmsend)", "CPI-C", "errno"},
       receive_send},
      {SCR_CMSEND, 6, CCI_RC_CONN_REJECTED, {0, 6, 6, p, "CPI-C", " (cmsend)"}, receive_send},
      {SCR_CMSEND, 25, CCI_RC_SEND_FAILED, {0, 25, 25, p, "CPI-C", " (cmsend)"}, receive_send},
      {SCR_CMSEND, 24, CCI_RC_SEND_FAILED, {0, 24, 24, p, "CPI-C", " (cmsend)"}, receive_send},
      {SCR_CMSEND, 17, CCI_RC_COMMS_ERROR, {0, 17, 17, nullptr, "CPI-C", " (cmsend)"},
       receive_send},
      {SCR_CMSEND, 1, CCI_RC_ALLOC_FAILED, {0, 1, 1, p, "CPI-C", " (cmsend)"}, receive_send},
      {SCR_CMSEND, 2, CCI_RC_ALLOC_RETRY, {0, 2, 2, p, "CPI-C", nullptr}, receive_send},
      {SCR_CMSEND, 100, CCI_RC_COMMS_ERROR, {0, 100, 100, nullptr, "CPI-C", " (cmsend)"},
       receive_send},
      // The flush knows only two outcomes.
      {SCR_CMFLUS, 20, CCI_RC_SYSTEM_ERROR, {0, 20, kErrno, " (cmflus)", "CPI-C", "errno"}, all},
      {SCR_CMFLUS, 25, CCI_RC_SEND_FAILED, {0, 25, 25, p, "CPI-C", " (cmflus)"}, all},
      {SCR_CMFLUS, 19, CCI_RC_SEND_FAILED, {0, 19, 19, p, "CPI-C", " (cmflus)"}, all},
      {SCR_CMFLUS, 6, CCI_RC_COMMS_ERROR, {0, 6, 6, nullptr, "CPI-C", " (cmflus)"}, all},
      {SCR_CMFLUS, 2, CCI_RC_COMMS_ERROR, {0, 2, 2, nullptr, "CPI-C", " (cmflus)"}, all},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "verb " << row.verb << " rc " << row.rc);
    scrReset();
    cmemReset();
    xcsReset();
    // Clears the trace switch too, so TraceActive has to be set again after this and before the
    // send.
    std::memset(area_, 0, sizeof *area_);
    fail_flag_ = 0;
    block_.InSendState = 0;
    block_.FlushPending = 1;
    // A good receive lets the send and flush rows get as far as their failing verb. In a cmrcv row
    // it would be taken first and hide the failure.
    if (row.verb != SCR_CMRCV) PushReceive("", CM_OK, CM_SEND_RECEIVED);
    PushRcWithErrno(row.verb, row.rc, kErrno);
    // The host's exit trace runs as each verb's frame closes and here changes errno: a report
    // must still carry the errno the verb left.
    area_->TraceActive = 1;
    // Rows with return code 20 expect errno 33 in the report; 34 there would mean it was read
    // after the exit trace had run.
    xcsSetRetcodeErrno(kErrno + 1);

    const uint32_t result = Send();
    EXPECT_EQ(result, row.reason) << std::hex << result;
    EXPECT_EQ(fail_flag_, 1u);
    ExpectedReport expected = row.report;
    expected.reason = row.reason;
    ExpectOneReport(&expected);
    EXPECT_EQ(Verbs(), row.verbs);
    EXPECT_EQ(block_.PartnerDeallocated, 0u);

    // Data that cmsend did not take is neither traced nor flushed; a flush clears the request
    // whatever it returned.
    xcsCounters counters;
    xcsGetCounters(&counters);
    EXPECT_EQ(counters.CommCalls, row.verb == SCR_CMFLUS ? 1u : 0u);
    EXPECT_EQ(block_.FlushPending, row.verb == SCR_CMFLUS ? 0u : 1u);
    // A failed receive grants nothing. In the other rows the receive had already granted the
    // right, and a failing send or flush does not take it back.
    EXPECT_EQ(block_.InSendState, row.verb == SCR_CMRCV ? 0u : 1u);

    const std::vector<uint32_t> history = History();
    // Two records for the send itself and two for each verb called: a row that fails in cmsend
    // after the receive has 6.
    EXPECT_EQ(history.size(), 2 + 2 * row.verbs.size());
    EXPECT_EQ(history.back(), (row.reason << CCI_EXIT_VALUE_SHIFT) + kSendId);
    ExpectBalanced();
  }
}

TEST_F(SendTest, FailingCommsTraceEndsTheSendWithItsCodeAndNoFlush) {
  block_.CommsTraceOn = 1;
  block_.FlushPending = 1;
  cmemFailCommsTraceAt(1, 0x20001234);
  // The data has already gone out when the trace fails. The trace's own code is returned
  // unchanged, no error is reported, and the flush stays pending.
  EXPECT_EQ(Send(), 0x20001234u);
  EXPECT_EQ(fail_flag_, 1u);
  ExpectOneReport(nullptr);
  EXPECT_EQ(Verbs(), std::vector<scrVerb>{SCR_CMSEND});
  EXPECT_EQ(block_.FlushPending, 1u);

  // A trace that succeeds gets the sent direction and the same bytes as the send.
  cmemReset();
  scrReset();
  Output().clear();
  data_.assign("TSH \x00\x00\x00\x10payload!", 16);
  xtrSetTrace(1);
  area_->TraceActive = 0;
  const uint32_t result = Send();
  // Switched off before the checks, so that a failing one does not leave tracing on for later
  // tests.
  xtrSetTrace(0);
  EXPECT_EQ(result, 0u);
  cmemCounters counters;
  cmemGetCounters(&counters);
  EXPECT_EQ(counters.CommsTraceCalls, 1u);
  // The NULs and 0x10 print as dots in the text column, and both traces must show this same dump.
  const std::string dump =
      "  00000000  54 53 48 20 00 00 00 10 70 61 79 6c 6f 61 64 21  |TSH ....payload!|\n";
  for (const char* source : {"xtr COMM", "cmem COMMS"}) {
    SCOPED_TRACE(source);
    EXPECT_NE(Output().find(std::string(source) + " 301 (sent) length 16\n" + dump),
              std::string::npos)
        << Output();
  }
}

TEST_F(SendTest, CommsErrorExitRecordKeepsTheLowHalfOfTheReason) {
  scrPushRc(SCR_CMSEND, CM_DEALLOCATED_ABEND);
  EXPECT_EQ(Send(), CCI_RC_COMMS_ERROR);
  // The reason is shifted up by 16 bits in a 32-bit word, so its high half drops out: 0x9213 is
  // the low half and 0x201C is kSendId.
  EXPECT_EQ(History().back(), 0x9213201Cu);
}

}  // namespace
}  // namespace zeptest
