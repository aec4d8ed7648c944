// The TCP/IP provider's basic conversations: logical records led by their length (LL), sent in
// pieces and received whole, in pieces or as a stream, between two ends in this process
// (cpic_pair.h), on Linux and under Wine alike.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cpic_pair.h"
#include "support/text.h"

namespace cpicpair {
namespace {

// A logical record: the LL field as given, then length - 2 bytes of pattern.
std::string Record(uint16_t ll, std::size_t length, unsigned seed) {
  std::string record;
  record.push_back(static_cast<char>(ll >> 8));
  record.push_back(static_cast<char>(ll & 0xFF));
  return record + zeptest::Pattern(length - 2, seed);
}

std::string Record(std::size_t length, unsigned seed) {
  return Record(static_cast<uint16_t>(length), length, seed);
}

void EndQuietly(ConvId& id) {
  SetValue(cmsdt, id, CM_DEALLOCATE_ABEND);
  Simple(cmdeal, id);
}

class BasicTest : public PairTest {
 protected:
  // a allocates a basic conversation at the sync level, b accepts.
  void Open(CM_INT32 sync_level = CM_NONE) {
    ASSERT_EQ(InitExplicit(&a_, kLocalLu, kTestTp), CM_OK);
    ASSERT_EQ(SetValue(cmsct, a_, CM_BASIC_CONVERSATION), CM_OK);
    ASSERT_EQ(SetValue(cmssl, a_, sync_level), CM_OK);
    ASSERT_EQ(Allocate(a_), CM_OK);
    ASSERT_EQ(Accept(&b_), CM_OK);
  }
  void TearDown() override {
    EndQuietly(a_);
    EndQuietly(b_);
  }
  // Sends the stream in pieces of at most `piece` bytes, whatever records they cut.
  void SendInPieces(const std::string& stream, std::size_t piece) {
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_EQ(Send(a_, stream.substr(at, piece)), CM_OK) << "piece at " << at;
    }
  }
  // What b receives until a's normal deallocation, call by call.
  std::vector<Received> ReceiveAll(CM_INT32 requested) {
    std::vector<Received> calls;
    for (;;) {
      Received got = Receive(b_, requested);
      if (got.rc != CM_OK) {
        EXPECT_EQ(got.rc, CM_DEALLOCATED_NORMAL);
        return calls;
      }
      EXPECT_FALSE(got.overrun);
      calls.push_back(std::move(got));
    }
  }

  ConvId a_{}, b_{};
};

// Records of every kind of size, cut into send calls anywhere (inside an LL too), come out of
// fill LL one record a call, in as many calls as the buffer needs, and out of fill buffer as the
// same stream in full buffers.
TEST_F(BasicTest, RecordsSentInPiecesAreReceivedWholeInPiecesOrAsAStream) {
  // An empty record (LL 2), short ones, one with the LL's high bit set (no part of its length),
  // and records longer than one send call may carry together.
  const std::vector<std::string> records = {
      Record(2, 1), Record(3, 2),    Record(0x8005, 5, 3), Record(300, 4),
      Record(2, 5), Record(2000, 6), Record(32767, 7),     Record(4, 8),
  };
  std::string stream;
  for (const auto& record : records) stream += record;
  const std::size_t kPieces[] = {1, 333, 32767};
  const struct {
    const char* name;
    CM_INT32 fill;
    CM_INT32 requested;
  } kReceivers[] = {
      {"fill LL, 1-byte buffer", CM_FILL_LL, 1},
      {"fill LL, 7-byte buffer", CM_FILL_LL, 7},
      {"fill LL, buffer of the largest record", CM_FILL_LL, 32767},
      {"fill buffer, 7 bytes", CM_FILL_BUFFER, 7},
      {"fill buffer, 1000 bytes", CM_FILL_BUFFER, 1000},
      {"fill buffer, larger than everything", CM_FILL_BUFFER, 32767},
  };
  for (const std::size_t piece : kPieces) {
    for (const auto& receiver : kReceivers) {
      SCOPED_TRACE(std::string(receiver.name) + ", pieces of " + std::to_string(piece));
      Open();
      ASSERT_EQ(SetValue(cmsf, b_, receiver.fill), CM_OK);
      SendInPieces(stream, piece);
      ASSERT_EQ(Simple(cmdeal, a_), CM_OK);
      const std::vector<Received> calls = ReceiveAll(receiver.requested);
      if (receiver.fill == CM_FILL_LL) {
        std::vector<std::string> got;
        std::string current;
        for (const auto& call : calls) {
          ASSERT_LE(call.data.size(), static_cast<std::size_t>(receiver.requested));
          current += call.data;
          if (call.data_received == CM_COMPLETE_DATA_RECEIVED) {
            got.push_back(current);
            current.clear();
          } else {
            ASSERT_EQ(call.data_received, CM_INCOMPLETE_DATA_RECEIVED);
            EXPECT_EQ(call.data.size(), static_cast<std::size_t>(receiver.requested))
                << "only a full buffer leaves a record incomplete";
          }
        }
        EXPECT_TRUE(current.empty()) << "a record left incomplete";
        EXPECT_EQ(got, records);
      } else {
        std::string got;
        for (std::size_t i = 0; i < calls.size(); ++i) {
          EXPECT_EQ(calls[i].data_received, CM_DATA_RECEIVED);
          if (i + 1 < calls.size()) {
            EXPECT_EQ(calls[i].data.size(), static_cast<std::size_t>(receiver.requested))
                << "call " << i << " did not fill the buffer";
          }
          got += calls[i].data;
        }
        EXPECT_EQ(got, stream);
      }
      TearDown();
    }
  }
}

// The turn travels with the last record, also when a flush cut that record in two frames.
TEST_F(BasicTest, TheTurnArrivesWithTheLastRecordWhereverTheSendsCutIt) {
  const struct {
    const char* name;
    CM_INT32 fill;
    CM_INT32 status;
    CM_INT32 state;
  } kRows[] = {
      {"fill LL, prepare to receive", CM_FILL_LL, CM_SEND_RECEIVED, CM_SEND_PENDING_STATE},
      {"fill buffer, prepare to receive", CM_FILL_BUFFER, CM_SEND_RECEIVED, CM_SEND_PENDING_STATE},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    Open();
    ASSERT_EQ(SetValue(cmsf, b_, row.fill), CM_OK);
    const std::string first = Record(10, 1), second = Record(6, 2);
    ASSERT_EQ(Send(a_, first + second.substr(0, 3)), CM_OK);
    ASSERT_EQ(Flush(a_), CM_OK) << "a flush may cut a record";
    ASSERT_EQ(Send(a_, second.substr(3)), CM_OK);
    ASSERT_EQ(Simple(cmptr, a_), CM_OK);
    std::string got;
    Received last;
    do {
      last = Receive(b_, 100);
      ASSERT_EQ(last.rc, CM_OK);
      got += last.data;
    } while (last.status == CM_NO_STATUS_RECEIVED);
    EXPECT_EQ(got, first + second);
    EXPECT_EQ(last.status, row.status);
    EXPECT_EQ(Extracted(cmecs, b_), row.state);
    // The roles turned: b's record reaches a whole.
    const std::string answer = Record(5, 3);
    ASSERT_EQ(Send(b_, answer), CM_OK);
    ASSERT_EQ(Simple(cmdeal, b_), CM_OK);
    const Received back = Receive(a_, 100);
    EXPECT_EQ(back.rc, CM_OK);
    EXPECT_EQ(back.data, answer);
    EXPECT_EQ(back.data_received, CM_COMPLETE_DATA_RECEIVED);
    EXPECT_EQ(Receive(a_, 100).rc, CM_DEALLOCATED_NORMAL);
    TearDown();
  }
  // A confirmation request on a basic conversation comes with the record before it.
  Open(CM_CONFIRM);
  const std::string record = Record(7, 4);
  CM_INT32 confirm_rc = -1;
  std::thread sender([&] {
    if (Send(a_, record) == CM_OK) confirm_rc = WithIndicator(cmcfm, a_);
  });
  const Received got = Receive(b_, 100);
  EXPECT_EQ(got.data, record);
  EXPECT_EQ(got.data_received, CM_COMPLETE_DATA_RECEIVED);
  EXPECT_EQ(got.status, CM_CONFIRM_RECEIVED);
  EXPECT_EQ(Simple(cmcfmd, b_), CM_OK);
  sender.join();
  EXPECT_EQ(confirm_rc, CM_OK);
}

// An LL that is no length refuses the whole buffer, wherever it stands in it; nothing of that
// call reaches the partner, and the conversation goes on.
TEST_F(BasicTest, AnInvalidLengthRefusesTheWholeSendCall) {
  const std::string valid = Record(5, 1);
  const uint16_t kInvalid[] = {0x0000, 0x0001, 0x8000, 0x8001};
  for (const uint16_t ll : kInvalid) {
    const std::string bad = {static_cast<char>(ll >> 8), static_cast<char>(ll & 0xFF)};
    const struct {
      const char* name;
      std::string before;  // sent (and taken) first
      std::string refused;
      std::string then;  // completes what `before` began, once the refused call is gone
    } kRows[] = {
        {"alone", "", bad + "xyz", ""},
        {"after a valid record in the same buffer", "", valid + bad, ""},
        {"its second byte in a call of its own", bad.substr(0, 1), bad.substr(1) + "abc",
         "\x05"
         "abc"},
    };
    for (const auto& row : kRows) {
      SCOPED_TRACE(std::string(row.name) + ", LL " + std::to_string(ll));
      Open();
      if (!row.before.empty()) {
        ASSERT_EQ(Send(a_, row.before), CM_OK);
      }
      EXPECT_EQ(Send(a_, row.refused), CM_PROGRAM_PARAMETER_CHECK);
      EXPECT_EQ(Extracted(cmecs, a_), CM_SEND_STATE);
      if (!row.then.empty()) {
        ASSERT_EQ(Send(a_, row.then), CM_OK);
      }
      ASSERT_EQ(Send(a_, valid), CM_OK);
      ASSERT_EQ(Simple(cmdeal, a_), CM_OK);
      std::vector<std::string> got;
      for (const auto& call : ReceiveAll(100)) got.push_back(call.data);
      std::vector<std::string> expected;
      if (!row.then.empty()) expected.push_back(row.before + row.then);
      expected.push_back(valid);
      EXPECT_EQ(got, expected);
      TearDown();
    }
  }
}

// While a record is incomplete, a call that ends what this side sends is out of turn and
// changes nothing: once the record is complete, the same call goes through. An abend may cut
// the record, and a Send_Error tells the partner its record was cut.
TEST_F(BasicTest, AnIncompleteRecordHoldsBackEveryCallThatNeedsItsEnd) {
  enum class How { kPrepare, kConfirm, kDeallocate, kReceive, kSendType };
  const struct {
    const char* name;
    How how;
    CM_INT32 type;  // deallocate or send type
    CM_INT32 sync_level;
  } kRows[] = {
      {"cmptr", How::kPrepare, 0, CM_NONE},
      {"cmcfm", How::kConfirm, 0, CM_CONFIRM},
      {"cmdeal flush", How::kDeallocate, CM_DEALLOCATE_FLUSH, CM_NONE},
      {"cmdeal sync level", How::kDeallocate, CM_DEALLOCATE_SYNC_LEVEL, CM_CONFIRM},
      {"cmdeal confirm", How::kDeallocate, CM_DEALLOCATE_CONFIRM, CM_CONFIRM},
      {"cmrcv in Send state", How::kReceive, 0, CM_NONE},
      {"send and prepare to receive", How::kSendType, CM_SEND_AND_PREP_TO_RECEIVE, CM_NONE},
      {"send and confirm", How::kSendType, CM_SEND_AND_CONFIRM, CM_CONFIRM},
      {"send and deallocate", How::kSendType, CM_SEND_AND_DEALLOCATE, CM_NONE},
  };
  const std::string record = Record(9, 1);
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    Open(row.sync_level);
    ASSERT_EQ(Send(a_, record.substr(0, 4)), CM_OK);
    // The send type's own call carries a part that still leaves the record open.
    const auto call = [&](const std::string& part) {
      switch (row.how) {
        case How::kPrepare:
          return Simple(cmptr, a_);
        case How::kConfirm:
          return WithIndicator(cmcfm, a_);
        case How::kDeallocate:
          return Deallocate(a_, row.type);
        case How::kReceive:
          return Receive(a_, 10).rc;
        case How::kSendType: {
          EXPECT_EQ(SetValue(cmsst, a_, row.type), CM_OK);
          const CM_INT32 rc = Send(a_, part);
          // Refused, the conversation goes on and sends the rest buffered.
          if (rc == CM_PROGRAM_STATE_CHECK) {
            EXPECT_EQ(SetValue(cmsst, a_, CM_BUFFER_DATA), CM_OK);
          }
          return rc;
        }
      }
      return CM_INT32{-1};
    };
    EXPECT_EQ(call(record.substr(4, 2)), CM_PROGRAM_STATE_CHECK);
    EXPECT_EQ(Extracted(cmecs, a_), CM_SEND_STATE);
    ASSERT_EQ(Send(a_, record.substr(4)), CM_OK);
    // Complete, the record lets the call through; one that waits for the partner's answer is
    // left to the confirmation tests, and a flush shows that nothing of the refused call went.
    const bool waits = row.sync_level == CM_CONFIRM || row.how == How::kReceive;
    EXPECT_EQ(waits ? Flush(a_) : call(""), CM_OK);
    const Received got = Receive(b_, 100);
    EXPECT_EQ(got.rc, CM_OK);
    EXPECT_EQ(got.data, record);
    EXPECT_EQ(got.data_received, CM_COMPLETE_DATA_RECEIVED);
    TearDown();
  }
}

TEST_F(BasicTest, AnAbendOrAnErrorMayCutARecord) {
  const std::string record = Record(9, 1);
  // Deallocate abend.
  Open();
  ASSERT_EQ(Send(a_, record.substr(0, 4)), CM_OK);
  ASSERT_EQ(Flush(a_), CM_OK);
  EXPECT_EQ(Deallocate(a_, CM_DEALLOCATE_ABEND), CM_OK);
  Received got = Receive(b_, 100);
  EXPECT_EQ(got.rc, CM_DEALLOCATED_ABEND);
  TearDown();
  // Send_Error: the partner learns that the record was cut, and the next one starts afresh.
  Open();
  ASSERT_EQ(Send(a_, record.substr(0, 4)), CM_OK);
  ASSERT_EQ(Flush(a_), CM_OK);
  got = Receive(b_, 2);
  ASSERT_EQ(got.rc, CM_OK);
  EXPECT_EQ(got.data_received, CM_INCOMPLETE_DATA_RECEIVED);
  EXPECT_EQ(WithIndicator(cmserr, a_), CM_OK);
  ASSERT_EQ(Send(a_, record), CM_OK);
  ASSERT_EQ(Flush(a_), CM_OK);
  got = Receive(b_, 100);
  EXPECT_EQ(got.rc, CM_PROGRAM_ERROR_TRUNC);
  got = Receive(b_, 100);
  EXPECT_EQ(got.rc, CM_OK);
  EXPECT_EQ(got.data, record);
  EXPECT_EQ(got.data_received, CM_COMPLETE_DATA_RECEIVED);
  TearDown();
}

// A fill-buffer receive that has gathered part of the stream when the partner's Send_Error comes
// delivers those bytes first, whole records and the start of the cut one alike, as a smaller
// buffer would have; the error comes with the next call, and what follows it arrives afresh.
TEST_F(BasicTest, AStreamGatheredBeforeAnErrorIsDeliveredBeforeTheError) {
  const std::string first = Record(5, 1) + Record(7, 2);
  const std::string after = Record(6, 3);
  const struct {
    const char* name;
    std::string cut;  // what a sends of a record it then leaves with Send_Error
    CM_INT32 error;
  } kCases[] = {
      {"between records", "", CM_PROGRAM_ERROR_NO_TRUNC},
      {"inside an LL", Record(9, 4).substr(0, 1), CM_PROGRAM_ERROR_TRUNC},
      {"inside a record", Record(9, 4).substr(0, 5), CM_PROGRAM_ERROR_TRUNC},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Open();
    ASSERT_EQ(SetValue(cmsf, b_, CM_FILL_BUFFER), CM_OK);
    ASSERT_EQ(Send(a_, first + c.cut), CM_OK);
    ASSERT_EQ(Flush(a_), CM_OK);
    EXPECT_EQ(WithIndicator(cmserr, a_), CM_OK);
    ASSERT_EQ(Send(a_, after), CM_OK);
    ASSERT_EQ(Flush(a_), CM_OK);
    Received got = Receive(b_, 1000);
    ASSERT_EQ(got.rc, CM_OK);
    EXPECT_EQ(got.data, first + c.cut);
    EXPECT_EQ(got.data_received, CM_DATA_RECEIVED);
    EXPECT_EQ(got.status, CM_NO_STATUS_RECEIVED);
    got = Receive(b_, 1000);
    EXPECT_EQ(got.rc, c.error);
    EXPECT_TRUE(got.data.empty());
    got = Receive(b_, static_cast<CM_INT32>(after.size()));
    EXPECT_EQ(got.rc, CM_OK);
    EXPECT_EQ(got.data, after);
    TearDown();
  }
}

// The type travels with the attach: both ends extract it, at either sync level, and a mapped
// conversation stays mapped, fill or no fill.
TEST_F(BasicTest, BothEndsExtractTheConversationType) {
  const struct {
    CM_INT32 type;
    CM_INT32 sync_level;
  } kRows[] = {
      {CM_BASIC_CONVERSATION, CM_NONE},
      {CM_BASIC_CONVERSATION, CM_CONFIRM},
      {CM_MAPPED_CONVERSATION, CM_NONE},
      {CM_MAPPED_CONVERSATION, CM_CONFIRM},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::to_string(row.type) + "/" + std::to_string(row.sync_level));
    ASSERT_EQ(InitExplicit(&a_, kLocalLu, kTestTp), CM_OK);
    ASSERT_EQ(SetValue(cmsct, a_, row.type), CM_OK);
    ASSERT_EQ(SetValue(cmssl, a_, row.sync_level), CM_OK);
    ASSERT_EQ(Allocate(a_), CM_OK);
    ASSERT_EQ(Accept(&b_), CM_OK);
    EXPECT_EQ(SetValue(cmsct, a_, row.type), CM_PROGRAM_STATE_CHECK) << "only before cmallc";
    EXPECT_EQ(Extracted(cmect, a_), row.type);
    EXPECT_EQ(Extracted(cmect, b_), row.type);
    EXPECT_EQ(Extracted(cmesl, b_), row.sync_level);
    if (row.type == CM_MAPPED_CONVERSATION) {
      // Bytes that would be no valid LL are a mapped record like any other.
      ASSERT_EQ(SetValue(cmsf, b_, CM_FILL_BUFFER), CM_OK);
      ASSERT_EQ(Send(a_, std::string("\0\0", 2)), CM_OK);
      ASSERT_EQ(Send(a_, "xy"), CM_OK);
      ASSERT_EQ(Flush(a_), CM_OK);
      EXPECT_EQ(Receive(b_, 100).data, std::string("\0\0", 2));
      EXPECT_EQ(Receive(b_, 100).data, "xy");
    }
    TearDown();
  }
}

}  // namespace
}  // namespace cpicpair
