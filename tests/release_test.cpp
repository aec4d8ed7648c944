// Release: the deallocate type, the skip after a partner's deallocation, and the raw result.
#include <vector>

#include "module_fixture.h"

namespace zeptest {
namespace {

// Releases a conversation through cciLu62FreeConv and checks the verbs issued, the result and the
// history. A release normally sets the deallocate type with cmsdt and then issues cmdeal, whose
// code alone becomes the result. A partner's deallocation, noted in the block, replaces both verbs
// once and is then cleared, so tests set the block's state before each call.
constexpr uint16_t kFreeId = 0x201B;

class ReleaseTest : public ModuleTest {
 protected:
  uint32_t Free(uint32_t options) { return cciLu62FreeConv(&env_, &block_, 0xABCD, options); }
};

// Flush needs both the send right and a clear bit 0. Thus 0xFFFFFFFE still flushes, 0xFFFFFFFF
// abends, and without the send right the type is abend whatever the options say.
TEST_F(ReleaseTest, DeallocateTypeComesFromTheTurnAndBitZeroOnly) {
  struct Row {
    uint32_t in_send_state;
    uint32_t options;
    int32_t type;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {1, 0, CM_DEALLOCATE_FLUSH},          {1, CCI_FREE_ABEND, CM_DEALLOCATE_ABEND},
      {0, 0, CM_DEALLOCATE_ABEND},          {0, CCI_FREE_ABEND, CM_DEALLOCATE_ABEND},
      {1, 0x100, CM_DEALLOCATE_FLUSH},      {1, 0xFFFFFFFE, CM_DEALLOCATE_FLUSH},
      {1, 0xFFFFFFFF, CM_DEALLOCATE_ABEND},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.in_send_state << " " << std::hex << row.options);
    scrReset();
    std::memset(area_, 0, sizeof *area_);
    block_.InSendState = row.in_send_state;
    EXPECT_EQ(Free(row.options), 0u);
    // Must hold before call 0 is read as the cmsdt whose value is the type.
    ASSERT_EQ(Verbs(), (std::vector<scrVerb>{SCR_CMSDT, SCR_CMDEAL}));
    scrCall set_type;
    ASSERT_TRUE(scrGetCall(0, &set_type));
    EXPECT_EQ(set_type.Value, row.type);
    EXPECT_EQ(std::memcmp(set_type.ConversationId, block_.ConversationId, 8), 0);
    EXPECT_EQ(block_.InSendState, row.in_send_state) << "release never changes the turn";
    EXPECT_EQ(History(), Bracketed(kFreeId, 0, {{0x20C5, 0}, {0x20BF, 0}}));
    ExpectBalanced();
  }
}

TEST_F(ReleaseTest, ResultIsCmdealsRawCodeAndNothingIsReported) {
  struct Row {
    int32_t cmsdt_rc;
    int32_t cmdeal_rc;
  };
  // A failed cmsdt does not stop cmdeal and does not show in the result: {24, 0} returns 0 and
  // {19, 27} returns 27.
  for (const Row& row : std::vector<Row>{{24, 0}, {0, 25}, {0, 20}, {19, 27}}) {
    SCOPED_TRACE(testing::Message() << row.cmsdt_rc << " " << row.cmdeal_rc);
    scrReset();
    std::memset(area_, 0, sizeof *area_);
    block_.InSendState = 1;
    scrPushRc(SCR_CMSDT, row.cmsdt_rc);
    scrPushRc(SCR_CMDEAL, row.cmdeal_rc);
    EXPECT_EQ(Free(0), static_cast<uint32_t>(row.cmdeal_rc));
    EXPECT_EQ(Verbs(), (std::vector<scrVerb>{SCR_CMSDT, SCR_CMDEAL}));
    // cmdeal's exit record carries 0 whatever it returned.
    EXPECT_EQ(History(), Bracketed(kFreeId, static_cast<uint32_t>(row.cmdeal_rc),
                                   {{0x20C5, static_cast<uint32_t>(row.cmsdt_rc)}, {0x20BF, 0}}));
  }
  // The last row's result, 27 or 0x1B, in the upper half, and the function's id in the lower.
  EXPECT_EQ(History().back(), 0x001B201Bu);
  ExpectOneReport(nullptr);
  EXPECT_EQ(Notifications().calls, 0);
}

TEST_F(ReleaseTest, PartnerDeallocationSkipsTheVerbsOnce) {
  block_.PartnerDeallocated = 1;
  block_.InSendState = 1;
  // Fills the name with non-blank bytes so that a write of blanks or zeros to it would show in the
  // comparison below.
  std::memset(block_.PartnerLuName, 'P', sizeof block_.PartnerLuName);
  const cciConvBlock before = block_;
  EXPECT_EQ(Free(0), 0u);
  EXPECT_EQ(scrCallCount(), 0u);
  EXPECT_EQ(block_.PartnerDeallocated, 0u);
  // Entry and exit with result 0 and no verb records between them.
  EXPECT_EQ(History(), (std::vector<uint32_t>{0xF000201Bu, 0x0000201Bu}));
  cciConvBlock expected = before;
  expected.PartnerDeallocated = 0;
  EXPECT_EQ(std::memcmp(&block_, &expected, sizeof block_), 0) << "no other field changes";

  // The flag is spent: a second release deallocates.
  scrPushRc(SCR_CMDEAL, CM_PROGRAM_STATE_CHECK);
  EXPECT_EQ(Free(0), static_cast<uint32_t>(CM_PROGRAM_STATE_CHECK));
  EXPECT_EQ(Verbs(), (std::vector<scrVerb>{SCR_CMSDT, SCR_CMDEAL}));
  EXPECT_EQ(env_.Flags & CCI_ENV_LU62_CALLED, 0u) << "release leaves the flags alone";
}

TEST_F(ReleaseTest, NullThreadAreaIssuesTheSameVerbs) {
  env_.ThreadArea = nullptr;
  block_.InSendState = 1;
  scrPushRc(SCR_CMDEAL, 26);
  EXPECT_EQ(Free(0), 26u);
  EXPECT_EQ(Verbs(), (std::vector<scrVerb>{SCR_CMSDT, SCR_CMDEAL}));
  // Without a thread area there is nowhere to record history, so the fixture's own area stays
  // untouched while the verbs and the result are as usual.
  EXPECT_EQ(area_->HistoryIndex, 0);
}

}  // namespace
}  // namespace zeptest
