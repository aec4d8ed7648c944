// Which failures end a conversation: the one rule every call's work returns through.
#include <gtest/gtest.h>

#include "tcp_engine.h"
#include "zepcc62a.h"

namespace {

TEST(TcpipEndTest, EveryCodeButOkAndThePartnersErrorEndsTheConversationAndGivesItsPlaceBack) {
  const struct {
    int32_t code;
    bool ends;
  } kRows[] = {
      {CM_OK, false},
      // The partner's Send_Error: the conversation goes on, in Receive state.
      {CM_PROGRAM_ERROR_PURGING, false},
      {CM_PROGRAM_ERROR_NO_TRUNC, false},
      {CM_DEALLOCATED_NORMAL, true},
      {CM_DEALLOCATED_ABEND, true},
      {CM_RESOURCE_FAILURE_NO_RETRY, true},
      {CM_ALLOCATE_FAILURE_RETRY, true},
      {CM_ALLOCATE_FAILURE_NO_RETRY, true},
      {CM_SECURITY_NOT_VALID, true},
      {CM_TPN_NOT_RECOGNIZED, true},
      {CM_TP_NOT_AVAILABLE_RETRY, true},
      {CM_PARAMETER_ERROR, true},
      {CM_PRODUCT_SPECIFIC_ERROR, true},
      // Returned once the work has begun (a partner's verdict), a program check ends it too:
      // the calls' own checks return before their work, and never come here.
      {CM_PROGRAM_STATE_CHECK, true},
  };
  cpictcp::Counter& conversations = cpictcp::ThePlaces().conversations;
  const uint32_t before = conversations.Taken();
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.code);
    cpictcp::ConversationPtr conv = cpictcp::NewConversation();
    ASSERT_NE(conv, nullptr);
    conv->place = conversations.TryTake(before + 1);
    ASSERT_TRUE(conv->place);
    conv->password.Assign("secret", 6);
    unsigned char id[cpictcp::kConversationIdLength];
    cpictcp::EncodeConversationId(conv->id, id);

    EXPECT_EQ(cpictcp::Conclude(*conv, row.code), row.code) << "the code is passed on";
    cpictcp::Conversation* found = nullptr;
    EXPECT_EQ(cpictcp::FindConversation(id, &found), row.ends ? CM_PROGRAM_PARAMETER_CHECK : CM_OK);
    EXPECT_EQ(conv->ended.load(), row.ends);
    EXPECT_EQ(conversations.Taken(), row.ends ? before : before + 1);
    EXPECT_EQ(conv->password.size(), row.ends ? 0u : 6u) << "an ended one keeps no secret";
    if (!row.ends) cpictcp::EndConversation(*conv);
    EXPECT_EQ(conversations.Taken(), before);
    // Ending twice changes nothing, nor gives a place back twice.
    cpictcp::EndConversation(*conv);
    EXPECT_EQ(conversations.Taken(), before);
  }
}

}  // namespace
