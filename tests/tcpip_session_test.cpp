// Kept sessions (limit sessions): a conversation that ended normally on both sides leaves its
// connection to the next one between the same LUs and mode; one that abended does not; a kept
// session closes when it waits too long; no more are kept than the limit; and an attach over a
// kept session is judged like the first one of a connection.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tcp_wire.h"
#include "tcpip_calls.h"

namespace tcptest {
namespace {

using zeptest::Contains;
using zeptest::ReadFile;

// What the trace says from the moment the window is opened: how many attaches arrived on a new
// connection and how many over a kept session.
class TraceWindow {
 public:
  TraceWindow() : start_(ReadFile(TheHarness().TracePath()).size()) {}
  std::string Text() const { return ReadFile(TheHarness().TracePath()).substr(start_); }
  int Count(const std::string& part) const {
    const std::string text = Text();
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
      ++count;
    }
    return count;
  }
  int NewConnections() const { return Count("attach from B (127.0.0.1:"); }
  int KeptSessions() const { return Count(", kept session) for TP"); }

 private:
  std::size_t start_;
};

// Ends the pair with an abend, so that its connection is closed rather than kept.
void Abend(ConvId& a, ConvId& b) {
  EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_ABEND), CM_OK);
  EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_ABEND);
}

enum class Ender { kAllocating, kAccepting };

// How the other side takes the end: it receives the deallocation, or, knowing from the last
// record that nothing follows, releases abnormally before receiving it (as a responder does
// after a closing segment).
enum class Taken { kReceived, kReleased };

// A record from a and the conversation ended normally: by a right after the record, or by b
// after it has taken the turn and answered (a's receive then waits on a thread of its own).
void Converse(ConvId& a, ConvId& b, const std::string& text, Ender ender,
              Taken taken = Taken::kReceived) {
  EXPECT_EQ(Send(a, text), CM_OK);
  if (ender == Ender::kAllocating) {
    EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
    EXPECT_EQ(Receive(b, 100).data, text);
    if (taken == Taken::kReceived) {
      EXPECT_EQ(Receive(b, 100).rc, CM_DEALLOCATED_NORMAL);
    } else {
      EXPECT_EQ(Deallocate(b, CM_DEALLOCATE_ABEND), CM_OK);
    }
    return;
  }
  Received answer, end;
  CM_INT32 released = -1;
  std::thread receiver([&] {
    answer = Receive(a, 100);
    if (taken == Taken::kReceived) {
      end = Receive(a, 100);
    } else {
      released = Deallocate(a, CM_DEALLOCATE_ABEND);
    }
  });
  const Received got = Receive(b, 100);
  EXPECT_EQ(got.data, text);
  EXPECT_EQ(got.status, CM_SEND_RECEIVED);
  EXPECT_EQ(Send(b, text + " back"), CM_OK);
  EXPECT_EQ(Deallocate(b, CM_DEALLOCATE_FLUSH), CM_OK);
  receiver.join();
  EXPECT_EQ(answer.data, text + " back");
  if (taken == Taken::kReceived) {
    EXPECT_EQ(end.rc, CM_DEALLOCATED_NORMAL);
  } else {
    EXPECT_EQ(released, CM_OK);
  }
}

TEST_F(TcpipTest, LaterConversationsRunOverTheSessionOfOneThatEndedNormally) {
  const struct {
    const char* what;
    Ender ender;
    Taken taken;
  } kRows[] = {
      {"the allocating side deallocates", Ender::kAllocating, Taken::kReceived},
      {"the accepting side deallocates", Ender::kAccepting, Taken::kReceived},
      {"the allocating side deallocates, the accepting side releases before receiving it",
       Ender::kAllocating, Taken::kReleased},
      {"the accepting side deallocates, the allocating side releases before receiving it",
       Ender::kAccepting, Taken::kReleased},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    ConfigOverride sessions("limit sessions 1\n");
    const TraceWindow window;
    for (int round = 0; round < 3; ++round) {
      ConvId a{}, b{};
      OpenPair(&a, &b);
      CM_INT32 rc = -1;
      EXPECT_EQ(PartnerName(b, &rc), kLocalLu);
      // Each round's own bytes: one of an earlier conversation would show.
      Converse(a, b, "round " + std::to_string(round), row.ender, row.taken);
    }
    EXPECT_EQ(window.NewConnections(), 1) << window.Text();
    EXPECT_EQ(window.KeptSessions(), 2) << window.Text();
    ConvId a{}, b{};
    OpenPair(&a, &b);
    Abend(a, b);
  }
}

TEST_F(TcpipTest, AConversationThatAbendedLeavesNoSession) {
  const struct {
    const char* what;
    bool allocating_abends;
  } kRows[] = {
      {"the allocating side abends", true},
      {"the accepting side abends", false},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    ConfigOverride sessions("limit sessions 1\n");
    const TraceWindow window;
    {
      ConvId a{}, b{};
      OpenPair(&a, &b);
      EXPECT_EQ(Send(a, "before the abend"), CM_OK);
      EXPECT_EQ(Flush(a), CM_OK);
      EXPECT_EQ(Receive(b, 100).data, "before the abend");
      if (row.allocating_abends) {
        Abend(a, b);
      } else {
        EXPECT_EQ(Deallocate(b, CM_DEALLOCATE_ABEND), CM_OK);
        EXPECT_EQ(Receive(a, 10).rc, CM_DEALLOCATED_ABEND);
      }
    }
    ConvId a{}, b{};
    OpenPair(&a, &b);
    EXPECT_EQ(Send(a, "after"), CM_OK);
    EXPECT_EQ(Flush(a), CM_OK);
    EXPECT_EQ(Receive(b, 100).data, "after") << "nothing of the conversation before";
    Abend(a, b);
    EXPECT_EQ(window.NewConnections(), 2) << window.Text();
    EXPECT_EQ(window.KeptSessions(), 0) << window.Text();
  }
}

TEST_F(TcpipTest, AKeptSessionWithoutAConversationForItsTimeIsClosed) {
  ConfigOverride sessions("limit sessions 1\ntimeout session 1\n");
  const TraceWindow window;
  {
    ConvId a{}, b{};
    OpenPair(&a, &b);
    Converse(a, b, "once", Ender::kAllocating);
  }
  // The test's watchdog bounds the wait; what is checked is that it ends, not when.
  while (window.Count("no conversation for 1 s (timeout session)") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ConvId a{}, b{};
  OpenPair(&a, &b);
  Abend(a, b);
  EXPECT_EQ(window.NewConnections(), 2) << window.Text();
  EXPECT_EQ(window.KeptSessions(), 0) << window.Text();
}

TEST_F(TcpipTest, NoMoreSessionsAreKeptThanTheLimit) {
  ConfigOverride sessions("limit sessions 1\n");
  const TraceWindow window;
  {
    ConvId a1{}, b1{}, a2{}, b2{};
    OpenPair(&a1, &b1);
    OpenPair(&a2, &b2);
    Converse(a1, b1, "first", Ender::kAllocating);
    Converse(a2, b2, "second", Ender::kAllocating);
  }
  EXPECT_TRUE(Contains(window.Text(), "not kept")) << window.Text();
  ConvId a1{}, b1{}, a2{}, b2{};
  OpenPair(&a1, &b1);
  OpenPair(&a2, &b2);
  Abend(a1, b1);
  Abend(a2, b2);
  EXPECT_EQ(window.NewConnections(), 3) << window.Text();
  EXPECT_EQ(window.KeptSessions(), 1) << window.Text();
}

// The raw partner proves RAW's certificate, holds a conversation, ends it and, once told the
// session is free, attaches again over it claiming `claimed`.
TEST_F(TcpipTest, AnAttachOverAKeptSessionIsJudgedLikeTheFirst) {
  const struct {
    const char* claimed;
    CM_INT32 verdict;
  } kRows[] = {
      {kRawLu, CM_OK}, {kLocalLu, CM_SECURITY_NOT_VALID},  // RAW's certificate does not prove B
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.claimed);
    ConfigOverride sessions("limit sessions 1\n");
    RawEnd raw;
    ConvId b{};
    ASSERT_TRUE(raw.AttachToLocal(&b));
    unsigned char frame[cpictcp::kFrameHeaderLength];
    cpictcp::EncodeHeader(cpictcp::FrameType::kDeallocate, 0, 0, frame);
    ASSERT_TRUE(raw.Write(frame, sizeof frame));
    EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_NORMAL);
    ASSERT_TRUE(raw.Read(frame, sizeof frame));
    cpictcp::FrameHeader header{};
    ASSERT_TRUE(cpictcp::DecodeHeader(frame, &header));
    EXPECT_EQ(header.type, cpictcp::FrameType::kFree);

    cpictcp::Attach attach;
    RawEnd::OwnAttach(&attach);
    attach.source_lu = row.claimed;
    ASSERT_TRUE(raw.SendAttach(attach));
    EXPECT_EQ(raw.ReadReply(), row.verdict);
    if (row.verdict == CM_OK) {
      ConvId again{};
      ASSERT_EQ(Accept(&again), CM_OK);
      CM_INT32 rc = -1;
      EXPECT_EQ(PartnerName(again, &rc), kRawLu);
      cpictcp::EncodeHeader(cpictcp::FrameType::kAbend, 0, 0, frame);
      ASSERT_TRUE(raw.Write(frame, sizeof frame));
      EXPECT_EQ(Receive(again, 10).rc, CM_DEALLOCATED_ABEND);
    } else {
      EXPECT_EQ(raw.ReadToEnd(), "") << "refused, and the connection closed";
      const std::string log = ReadFile(TheHarness().LogPath());
      EXPECT_TRUE(Contains(log, "the certificate does not prove the LU claimed")) << log;
    }
  }
}

}  // namespace
}  // namespace tcptest
