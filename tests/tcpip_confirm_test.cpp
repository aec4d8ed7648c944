// The TCP/IP provider's confirmations, errors, requests for the send right, send types and
// extract calls, between two ends in this process (tcpip_calls.h). Where one end waits for the
// other's answer, the answering end runs on a thread of its own.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tcpip_calls.h"

namespace tcptest {
namespace {

// Ends a conversation whatever state it is in, if it is still there.
void EndQuietly(ConvId& id) {
  SetValue(cmsdt, id, CM_DEALLOCATE_ABEND);
  Simple(cmdeal, id);
}

class ConfirmTest : public TcpipTest {
 protected:
  // a allocates at the sync level, b accepts.
  void Open(CM_INT32 sync_level) {
    ASSERT_EQ(InitExplicit(&a_, kLocalLu, kTestTp), CM_OK);
    ASSERT_EQ(SetValue(cmssl, a_, sync_level), CM_OK);
    ASSERT_EQ(Allocate(a_), CM_OK);
    ASSERT_EQ(Accept(&b_), CM_OK);
  }
  void TearDown() override {
    if (answer_.joinable()) answer_.join();
    EndQuietly(a_);
    EndQuietly(b_);
  }

  ConvId a_{}, b_{};
  std::thread answer_;
};

// What a sender's request for confirmation shows the receiver, and where each side is once the
// receiver has confirmed it.
TEST_F(ConfirmTest, EachConfirmationRequestArrivesWithItsStatusAndConfirmedEndsIt) {
  enum class How {
    kConfirm,
    kSendAndConfirm,
    kPrepareToReceive,
    kSendAndPrepare,
    kDeallocate,
    kSendAndDeallocate
  };
  const struct {
    const char* name;
    How how;
    CM_INT32 status;
    CM_INT32 receiver_state;  // when the request has arrived
    CM_INT32 sender_after;
    CM_INT32 receiver_after;  // once confirmed; -1: ended
  } kRows[] = {
      {"cmcfm", How::kConfirm, CM_CONFIRM_RECEIVED, CM_CONFIRM_STATE, CM_SEND_STATE,
       CM_RECEIVE_STATE},
      {"send type confirm", How::kSendAndConfirm, CM_CONFIRM_RECEIVED, CM_CONFIRM_STATE,
       CM_SEND_STATE, CM_RECEIVE_STATE},
      {"cmptr at sync level confirm", How::kPrepareToReceive, CM_CONFIRM_SEND_RECEIVED,
       CM_CONFIRM_SEND_STATE, CM_RECEIVE_STATE, CM_SEND_STATE},
      {"send type prepare to receive", How::kSendAndPrepare, CM_CONFIRM_SEND_RECEIVED,
       CM_CONFIRM_SEND_STATE, CM_RECEIVE_STATE, CM_SEND_STATE},
      {"cmdeal at sync level confirm", How::kDeallocate, CM_CONFIRM_DEALLOC_RECEIVED,
       CM_CONFIRM_DEALLOCATE_STATE, -1, -1},
      {"send type deallocate", How::kSendAndDeallocate, CM_CONFIRM_DEALLOC_RECEIVED,
       CM_CONFIRM_DEALLOCATE_STATE, -1, -1},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    Open(CM_CONFIRM);
    EXPECT_EQ(Extracted(cmesl, b_), CM_CONFIRM) << "the sync level travels with the attach";
    CM_INT32 sender_rc = -1;
    answer_ = std::thread([&] {
      switch (row.how) {
        case How::kConfirm:
          Send(a_, "rec");
          sender_rc = WithIndicator(cmcfm, a_);
          break;
        case How::kSendAndConfirm:
          SetValue(cmsst, a_, CM_SEND_AND_CONFIRM);
          sender_rc = Send(a_, "rec");
          break;
        case How::kPrepareToReceive:
          Send(a_, "rec");
          sender_rc = Simple(cmptr, a_);
          break;
        case How::kSendAndPrepare:
          SetValue(cmsst, a_, CM_SEND_AND_PREP_TO_RECEIVE);
          sender_rc = Send(a_, "rec");
          break;
        case How::kDeallocate:
          Send(a_, "rec");
          sender_rc = Simple(cmdeal, a_);
          break;
        case How::kSendAndDeallocate:
          SetValue(cmsst, a_, CM_SEND_AND_DEALLOCATE);
          sender_rc = Send(a_, "rec");
          break;
      }
    });
    const Received got = Receive(b_, 100);
    EXPECT_EQ(got.rc, CM_OK);
    EXPECT_EQ(got.data, "rec");
    EXPECT_EQ(got.data_received, CM_COMPLETE_DATA_RECEIVED);
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(Extracted(cmecs, b_), row.receiver_state);
    EXPECT_EQ(Simple(cmcfmd, b_), CM_OK);
    answer_.join();
    EXPECT_EQ(sender_rc, CM_OK);
    EXPECT_EQ(Extracted(cmecs, a_), row.sender_after);
    EXPECT_EQ(Extracted(cmecs, b_), row.receiver_after);
    EndQuietly(a_);
    EndQuietly(b_);
  }
}

TEST_F(ConfirmTest, SendErrorAnswersAConfirmationRequestAndTheSenderReceives) {
  Open(CM_CONFIRM);
  CM_INT32 sender_rc = -1;
  answer_ = std::thread([&] {
    Send(a_, "bad");
    sender_rc = WithIndicator(cmcfm, a_);
  });
  EXPECT_EQ(Receive(b_, 100).status, CM_CONFIRM_RECEIVED);
  EXPECT_EQ(WithIndicator(cmserr, b_), CM_OK);
  answer_.join();
  EXPECT_EQ(sender_rc, CM_PROGRAM_ERROR_PURGING);
  EXPECT_EQ(Extracted(cmecs, a_), CM_RECEIVE_STATE);
  EXPECT_EQ(Extracted(cmecs, b_), CM_SEND_STATE);
  // The conversation goes on the other way.
  ASSERT_EQ(Send(b_, "why"), CM_OK);
  ASSERT_EQ(SetValue(cmsdt, b_, CM_DEALLOCATE_FLUSH), CM_OK);
  ASSERT_EQ(Simple(cmdeal, b_), CM_OK);
  EXPECT_EQ(Receive(a_, 100).data, "why");
  EXPECT_EQ(Receive(a_, 100).rc, CM_DEALLOCATED_NORMAL);
}

// A receiver's Send_Error purges what the sender is still sending: the sender learns of it on
// its next call and receives, and nothing it sent before that reaches the receiver.
TEST_F(ConfirmTest, SendErrorWhileReceivingPurgesWhatTheSenderStillSends) {
  Open(CM_NONE);
  ASSERT_EQ(Send(a_, "first"), CM_OK);
  ASSERT_EQ(Flush(a_), CM_OK);
  EXPECT_EQ(Receive(b_, 100).data, "first");
  ASSERT_EQ(Send(a_, "purged one"), CM_OK);
  ASSERT_EQ(Flush(a_), CM_OK);
  EXPECT_EQ(WithIndicator(cmserr, b_), CM_OK);
  EXPECT_EQ(Extracted(cmecs, b_), CM_SEND_STATE);
  // The sender's next call that looks at the link gets the error; until then it may still send.
  ASSERT_EQ(Send(a_, "purged two"), CM_OK);
  const Received turned = Receive(a_, 100);
  EXPECT_EQ(turned.rc, CM_PROGRAM_ERROR_PURGING);
  EXPECT_EQ(Extracted(cmecs, a_), CM_RECEIVE_STATE);
  ASSERT_EQ(Send(b_, "answer"), CM_OK);
  ASSERT_EQ(SetValue(cmsptr, b_, CM_PREP_TO_RECEIVE_FLUSH), CM_OK);
  ASSERT_EQ(Simple(cmptr, b_), CM_OK);
  const Received answer = Receive(a_, 100);
  EXPECT_EQ(answer.data, "answer") << "nothing purged came through";
  EXPECT_EQ(answer.status, CM_SEND_RECEIVED);
}

// A sender's Send_Error goes behind its records; the receiver gets them, then the error.
TEST_F(ConfirmTest, SendErrorWhileSendingReachesTheReceiverAfterTheRecords) {
  Open(CM_NONE);
  ASSERT_EQ(Send(a_, "kept"), CM_OK);
  EXPECT_EQ(WithIndicator(cmserr, a_), CM_OK);
  EXPECT_EQ(Extracted(cmecs, a_), CM_SEND_STATE);
  EXPECT_EQ(Receive(b_, 100).data, "kept");
  EXPECT_EQ(Receive(b_, 100).rc, CM_PROGRAM_ERROR_NO_TRUNC);
  EXPECT_EQ(Extracted(cmecs, b_), CM_RECEIVE_STATE);
  ASSERT_EQ(Send(a_, "after"), CM_OK);
  ASSERT_EQ(Deallocate(a_, CM_DEALLOCATE_FLUSH), CM_OK);
  EXPECT_EQ(Receive(b_, 100).data, "after");
  EXPECT_EQ(Receive(b_, 100).rc, CM_DEALLOCATED_NORMAL);
}

TEST_F(ConfirmTest, ARequestToSendIsReportedOnceToTheSender) {
  Open(CM_NONE);
  EXPECT_EQ(Simple(cmrts, b_), CM_OK);
  CM_INT32 rts = -1;
  // The request travels on its own; a test call looks at the link, until it has come (the
  // watchdog bounds the wait).
  while (rts != CM_REQ_TO_SEND_RECEIVED) {
    ASSERT_EQ(WithIndicator(cmtrts, a_, &rts), CM_OK);
    if (rts != CM_REQ_TO_SEND_RECEIVED) std::this_thread::yield();
  }
  EXPECT_EQ(rts, CM_REQ_TO_SEND_RECEIVED);
  EXPECT_EQ(WithIndicator(cmtrts, a_, &rts), CM_OK);
  EXPECT_EQ(rts, CM_REQ_TO_SEND_NOT_RECEIVED) << "reported once";
  // A request that came before a record is reported by the receive that delivers it.
  ASSERT_EQ(Simple(cmrts, a_), CM_OK);
  ASSERT_EQ(Send(a_, "y"), CM_OK);
  ASSERT_EQ(Flush(a_), CM_OK);
  const Received got = Receive(b_, 100);
  EXPECT_EQ(got.data, "y");
  EXPECT_EQ(got.request_to_send, CM_REQ_TO_SEND_RECEIVED);
}

TEST_F(ConfirmTest, SyncLevelNoneTakesNoConfirmation) {
  Open(CM_NONE);
  EXPECT_EQ(Extracted(cmesl, b_), CM_NONE);
  EXPECT_EQ(WithIndicator(cmcfm, a_), CM_PROGRAM_PARAMETER_CHECK);
  EXPECT_EQ(SetValue(cmsst, a_, CM_SEND_AND_CONFIRM), CM_PROGRAM_PARAMETER_CHECK);
  EXPECT_EQ(SetValue(cmsdt, a_, CM_DEALLOCATE_CONFIRM), CM_PROGRAM_PARAMETER_CHECK);
  EXPECT_EQ(SetValue(cmsptr, a_, CM_PREP_TO_RECEIVE_CONFIRM), CM_PROGRAM_PARAMETER_CHECK);
  // The sync-level types mean flush here.
  ASSERT_EQ(Send(a_, "r"), CM_OK);
  ASSERT_EQ(Simple(cmptr, a_), CM_OK);
  const Received got = Receive(b_, 100);
  EXPECT_EQ(got.status, CM_SEND_RECEIVED);
  EXPECT_EQ(Extracted(cmecs, b_), CM_SEND_PENDING_STATE) << "data and the send right together";
  ASSERT_EQ(Simple(cmdeal, b_), CM_OK);
  EXPECT_EQ(Receive(a_, 100).rc, CM_DEALLOCATED_NORMAL);
}

TEST_F(ConfirmTest, SetCallsTakeTheValuesOfferedAndExtractCallsGiveTheCharacteristics) {
  ConvId id{};
  ASSERT_EQ(InitExplicit(&id, kLocalLu, kTestTp), CM_OK);
  const struct {
    const char* name;
    ValueVerb verb;
    CM_INT32 value;
    CM_INT32 rc;
  } kRows[] = {
      {"basic", cmsct, CM_BASIC_CONVERSATION, CM_OK},
      {"conversation type out of range", cmsct, 2, CM_PROGRAM_PARAMETER_CHECK},
      {"mapped", cmsct, CM_MAPPED_CONVERSATION, CM_OK},
      {"sync point: not offered", cmssl, CM_SYNC_POINT, CM_PROGRAM_PARAMETER_CHECK},
      {"receive immediate: not offered", cmsrt, CM_RECEIVE_IMMEDIATE, CM_PROGRAM_PARAMETER_CHECK},
      {"receive and wait", cmsrt, CM_RECEIVE_AND_WAIT, CM_OK},
      {"return control immediate", cmsrc, CM_IMMEDIATE, CM_OK},
      {"error direction send", cmsed, CM_SEND_ERROR, CM_OK},
      {"error direction out of range", cmsed, 2, CM_PROGRAM_PARAMETER_CHECK},
      {"fill buffer", cmsf, CM_FILL_BUFFER, CM_OK},
      {"send type out of range", cmsst, 5, CM_PROGRAM_PARAMETER_CHECK},
      {"security program", cmscst, CM_SECURITY_PROGRAM, CM_OK},
      {"security same: not offered", cmscst, 1, CM_PROGRAM_PARAMETER_CHECK},
      {"security none", cmscst, CM_SECURITY_NONE, CM_OK},
      {"sync level confirm", cmssl, CM_CONFIRM, CM_OK},
      {"send type confirm at confirm", cmsst, CM_SEND_AND_CONFIRM, CM_OK},
      {"send type buffer", cmsst, CM_BUFFER_DATA, CM_OK},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SetValue(row.verb, id, row.value), row.rc);
  }
  EXPECT_EQ(SetText(cmsmn, id, "#BATCH"), CM_OK);
  EXPECT_EQ(Extracted(cmect, id), CM_MAPPED_CONVERSATION);
  EXPECT_EQ(Extracted(cmesl, id), CM_CONFIRM);
  EXPECT_EQ(Extracted(cmecs, id), CM_INITIALIZE_STATE);
  const struct {
    TextVerb verb;
    const char* text;
  } kTexts[] = {{cmemn, "#BATCH"}, {cmepln, kLocalLu}, {cmetpn, kTestTp}, {cmesui, ""}};
  for (const auto& row : kTexts) {
    SCOPED_TRACE(row.text);
    unsigned char text[80];
    CM_INT32 length = -1, rc = -1;
    row.verb(id.data(), text, &length, &rc);
    EXPECT_EQ(rc, CM_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(length)),
              row.text);
  }
  CM_INT32 size = -1, rc = -1;
  cmembs(&size, &rc);
  EXPECT_EQ(rc, CM_OK);
  EXPECT_EQ(size, 32767);
  ASSERT_EQ(Allocate(id), CM_OK);
  EXPECT_EQ(SetValue(cmssl, id, CM_NONE), CM_PROGRAM_STATE_CHECK) << "fixed once allocated";
  EXPECT_EQ(SetValue(cmsst, id, CM_SEND_AND_FLUSH), CM_OK) << "the send type may change";
  ConvId accepted{};
  ASSERT_EQ(Accept(&accepted), CM_OK);
  EXPECT_EQ(Extracted(cmesl, accepted), CM_CONFIRM);
  unsigned char text[80];
  CM_INT32 length = -1;
  cmetpn(accepted.data(), text, &length, &rc);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(length)), kTestTp);
  EndQuietly(id);
  EndQuietly(accepted);
}

}  // namespace
}  // namespace tcptest
