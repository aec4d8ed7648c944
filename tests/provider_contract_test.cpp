// A provider that breaks its side of cmrcv: a received length outside the room it was given.
// The module must not take such a length for bytes in the buffer, or the segment it delivers,
// and the data traces of it, would run past the end of the buffer.
#include <string>
#include <vector>

#include "module_fixture.h"

namespace zeptest {
namespace {

// Calls the scripted cmrcv, then, on the chosen call, replaces the received length it wrote.
cciCmRcvProcType real_receive = nullptr;
int claiming_call = 0;  // 1 = the first receive of the test
CM_INT32 claimed_length = 0;
int receive_calls = 0;

void CM_ENTRY ClaimingReceive(unsigned char* conversationId, unsigned char* buffer,
                              CM_INT32* requestedLength, CM_INT32* dataReceived,
                              CM_INT32* receivedLength, CM_INT32* statusReceived,
                              CM_INT32* requestToSendReceived, CM_INT32* rc) {
  real_receive(conversationId, buffer, requestedLength, dataReceived, receivedLength,
               statusReceived, requestToSendReceived, rc);
  if (++receive_calls == claiming_call) *receivedLength = claimed_length;
}

class ProviderContractTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    std::memset(block_.PartnerLuName, ' ', CCI_PARTNER_NAME_LENGTH);
    block_.PartnerLuName[CCI_PARTNER_NAME_LENGTH] = '\0';
    real_receive = CmRcvProc;
    CmRcvProc = &ClaimingReceive;
  }
  void TearDown() override { CmRcvProc = real_receive; }
};

TEST_F(ProviderContractTest, AReceivedLengthBeyondTheRoomGivenFailsTheReceive) {
  const std::string segment = Segment(100);
  struct Row {
    const char* what;
    uint32_t max_length;
    std::vector<std::string> pieces;
    int call;
    CM_INT32 claim;
    CM_INT32 requested;  // of the claiming call
  };
  const std::vector<Row> rows = {
      {"more than asked once the header is in",
       32762,
       {segment.substr(0, 10), segment.substr(10)},
       2,
       91,
       90},
      {"a whole buffer and one byte more", 32762, {segment}, 1, 32763, 32762},
      {"past a small buffer", 200, {segment.substr(0, 10), segment.substr(10, 10)}, 2, 1000, 90},
      {"less than nothing", 32762, {segment.substr(0, 10), segment.substr(10)}, 2, -20, 90},
      {"less than nothing at the start", 32762, {segment}, 1, -1, 32762},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    scrReset();
    cmemReset();
    xcsReset();
    std::memset(area_, 0, sizeof *area_);
    receive_calls = 0;
    claiming_call = row.call;
    claimed_length = row.claim;
    block_.MaxReceiveLength = row.max_length;
    block_.CommsTraceOn = 1;
    for (const std::string& piece : row.pieces) PushReceive(piece);

    uint32_t length = 0xDEAD;
    void* data = reinterpret_cast<void*>(0x1);
    uint32_t fail = 0;
    EXPECT_EQ(cciLu62Receive(&env_, &block_, &length, &data, &fail), CCI_RC_COMMS_ERROR);
    EXPECT_EQ(fail, 1u);
    EXPECT_EQ(length, 0xDEADu) << "*receivedLength is not written on failure";
    EXPECT_EQ(data, nullptr);
    const ExpectedReport expected{CCI_RC_COMMS_ERROR, row.claim, row.requested, nullptr, "CPI-C",
                                  " (cmrcv)"};
    ExpectOneReport(&expected);
    EXPECT_EQ(receive_calls, row.call) << "the claim ends the receive";
    cmemCounters counters;
    cmemGetCounters(&counters);
    EXPECT_EQ(counters.Outstanding, 0u);
    EXPECT_EQ(counters.LastFreedFirstByte, '?');
    EXPECT_EQ(counters.CommsTraceCalls, static_cast<uint32_t>(row.call - 1))
        << "the claimed bytes are not traced";
    ExpectBalanced();
  }
}

}  // namespace
}  // namespace zeptest
