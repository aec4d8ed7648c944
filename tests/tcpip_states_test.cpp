// The TCP/IP provider's state rules, identifiers and arguments, driven through its exported
// calls with both ends of each conversation in this process (tcpip_calls.h).
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tcpip_calls.h"

namespace tcptest {
namespace {

// --------------------------------------------------------------------------------------------
// The state rules: a script per case, the steps of each side run in order on that side's own
// thread. The sides meet only through the conversation and at the sync steps.
// --------------------------------------------------------------------------------------------

enum class Op { kSend, kFlush, kReceive, kDeallocate, kAllocate, kSetTp, kSync };

struct Step {
  char side;  // 'A' allocating, 'B' accepting; both for kSync
  Op op;
  CM_INT32 arg = 0;  // receive: requested length; deallocate: type
  std::string data;  // send: the record; receive: the bytes expected
  CM_INT32 rc = CM_OK;
  CM_INT32 data_received = CM_NO_DATA_RECEIVED;
  CM_INT32 status = CM_NO_STATUS_RECEIVED;
};

Step Snd(char side, std::string data, CM_INT32 rc = CM_OK) {
  return {side, Op::kSend, 0, std::move(data), rc};
}
Step Fls(char side, CM_INT32 rc = CM_OK) {
  return {side, Op::kFlush, 0, {}, rc};
}
Step Rcv(char side, CM_INT32 requested, CM_INT32 rc, CM_INT32 data_received, std::string data,
         CM_INT32 status) {
  return {side, Op::kReceive, requested, std::move(data), rc, data_received, status};
}
// A receive that gets nothing but its return code.
Step RcvEnd(char side, CM_INT32 rc) {
  return Rcv(side, 100, rc, CM_NO_DATA_RECEIVED, {}, 0);
}
Step Deal(char side, CM_INT32 type, CM_INT32 rc = CM_OK) {
  return {side, Op::kDeallocate, type, {}, rc};
}
Step Allc(char side, CM_INT32 rc) {
  return {side, Op::kAllocate, 0, {}, rc};
}
Step Stpn(char side, CM_INT32 rc) {
  return {side, Op::kSetTp, 0, {}, rc};
}
Step Sync() {
  return {'*', Op::kSync, 0, {}, CM_OK};
}

constexpr CM_INT32 kFlush = CM_DEALLOCATE_FLUSH;
constexpr CM_INT32 kAbend = CM_DEALLOCATE_ABEND;
constexpr CM_INT32 kComplete = CM_COMPLETE_DATA_RECEIVED;
constexpr CM_INT32 kIncomplete = CM_INCOMPLETE_DATA_RECEIVED;
constexpr CM_INT32 kNoData = CM_NO_DATA_RECEIVED;
constexpr CM_INT32 kTurn = CM_SEND_RECEIVED;
constexpr CM_INT32 kNoStatus = CM_NO_STATUS_RECEIVED;

struct StateCase {
  const char* name;
  std::vector<Step> steps;
};

std::vector<StateCase> StateCases() {
  const std::string big = Pattern(cpictcp::kMaxRecordLength, 1);
  return {
      {"a flushed record arrives whole; the deallocation is the next receive's news",
       {Snd('A', "hello"), Fls('A'), Deal('A', kFlush),
        Rcv('B', 100, CM_OK, kComplete, "hello", kNoStatus), RcvEnd('B', CM_DEALLOCATED_NORMAL),
        RcvEnd('B', CM_PROGRAM_PARAMETER_CHECK)}},
      {"a deallocation riding on the last record still comes one receive later",
       {Snd('A', "bye"), Deal('A', kFlush), Rcv('B', 100, CM_OK, kComplete, "bye", kNoStatus),
        RcvEnd('B', CM_DEALLOCATED_NORMAL)}},
      {"the turn rides on the last record before the receive",
       {Snd('A', "ping"), Rcv('B', 100, CM_OK, kComplete, "ping", kTurn), Snd('B', "pong"),
        Rcv('A', 100, CM_OK, kComplete, "pong", kTurn), Deal('A', kFlush),
        RcvEnd('B', CM_DEALLOCATED_NORMAL)}},
      {"after a flushed record the turn comes alone, for a status-only receive",
       {Snd('A', "seg"), Fls('A'), Rcv('B', 100, CM_OK, kComplete, "seg", kNoStatus),
        Rcv('B', 0, CM_OK, kNoData, {}, kTurn), Snd('B', "echo"), Deal('B', kFlush),
        Rcv('A', 100, CM_OK, kComplete, "echo", kNoStatus), RcvEnd('A', CM_DEALLOCATED_NORMAL)}},
      {"a status-only receive leaves a waiting record whole",
       {Snd('A', "seg"), Rcv('B', 0, CM_OK, kIncomplete, {}, kNoStatus),
        Rcv('B', 100, CM_OK, kComplete, "seg", kTurn), Deal('B', kFlush),
        RcvEnd('A', CM_DEALLOCATED_NORMAL)}},
      {"a record longer than the request comes in pieces",
       {Snd('A', "abcdefghij"), Deal('A', kFlush),
        Rcv('B', 4, CM_OK, kIncomplete, "abcd", kNoStatus),
        Rcv('B', 4, CM_OK, kIncomplete, "efgh", kNoStatus),
        Rcv('B', 4, CM_OK, kComplete, "ij", kNoStatus), RcvEnd('B', CM_DEALLOCATED_NORMAL)}},
      {"records of length 0 are records",
       {Snd('A', ""), Snd('A', "x"), Snd('A', ""), Deal('A', kFlush),
        Rcv('B', 10, CM_OK, kComplete, "", kNoStatus),
        Rcv('B', 10, CM_OK, kComplete, "x", kNoStatus),
        Rcv('B', 0, CM_OK, kComplete, "", kNoStatus), RcvEnd('B', CM_DEALLOCATED_NORMAL)}},
      {"an empty record carries the turn to a status-only receive",
       {Snd('A', ""), Rcv('B', 0, CM_OK, kComplete, "", kTurn), Deal('B', kFlush),
        RcvEnd('A', CM_DEALLOCATED_NORMAL)}},
      {"the largest record passes and one byte more is refused",
       {Snd('A', big), Snd('A', big + "x", CM_PROGRAM_PARAMETER_CHECK), Deal('A', kFlush),
        Rcv('B', cpictcp::kMaxRecordLength, CM_OK, kComplete, big, kNoStatus),
        RcvEnd('B', CM_DEALLOCATED_NORMAL)}},
      {"unflushed records beyond the send buffer go out whole and in order",
       {Snd('A', Pattern(30000, 2)), Snd('A', Pattern(30000, 3)), Snd('A', Pattern(30000, 4)),
        Deal('A', kFlush), Rcv('B', 30000, CM_OK, kComplete, Pattern(30000, 2), kNoStatus),
        Rcv('B', 30000, CM_OK, kComplete, Pattern(30000, 3), kNoStatus),
        Rcv('B', 30000, CM_OK, kComplete, Pattern(30000, 4), kNoStatus),
        RcvEnd('B', CM_DEALLOCATED_NORMAL)}},
      {"an abend discards what was not yet sent",
       {Snd('A', "lost"), Deal('A', kAbend), RcvEnd('A', CM_PROGRAM_PARAMETER_CHECK),
        RcvEnd('B', CM_DEALLOCATED_ABEND), RcvEnd('B', CM_PROGRAM_PARAMETER_CHECK)}},
      {"an abend keeps what was flushed before it",
       {Snd('A', "kept"), Fls('A'), Deal('A', kAbend),
        Rcv('B', 100, CM_OK, kComplete, "kept", kNoStatus), RcvEnd('B', CM_DEALLOCATED_ABEND)}},
      {"an abend by the receiving side reaches the sender's receive",
       {Snd('A', "never read"), Fls('A'), Sync(), Deal('B', kAbend), Sync(),
        RcvEnd('A', CM_DEALLOCATED_ABEND), Snd('A', "late", CM_PROGRAM_PARAMETER_CHECK)}},
      {"a deallocation with flush ends normally though the partner's abend has arrived",
       {Snd('A', "END."), Fls('A'), Rcv('B', 100, CM_OK, kComplete, "END.", kNoStatus),
        Deal('B', kAbend), Sync(), Deal('A', kFlush),
        Snd('A', "late", CM_PROGRAM_PARAMETER_CHECK)}},
      {"the receiving side may not send, flush or deallocate with flush",
       {Snd('B', "x", CM_PROGRAM_STATE_CHECK), Fls('B', CM_PROGRAM_STATE_CHECK),
        Deal('B', kFlush, CM_PROGRAM_STATE_CHECK), Snd('A', "ok"), Deal('A', kFlush),
        Rcv('B', 100, CM_OK, kComplete, "ok", kNoStatus), RcvEnd('B', CM_DEALLOCATED_NORMAL)}},
      {"an allocated conversation takes no second allocate and no new TP name",
       {Allc('A', CM_PROGRAM_STATE_CHECK), Stpn('A', CM_PROGRAM_STATE_CHECK),
        Stpn('B', CM_PROGRAM_STATE_CHECK), Deal('A', kFlush), RcvEnd('B', CM_DEALLOCATED_NORMAL)}},
      {"after the send right went over, the former sender is in Receive state",
       {Snd('A', "q"), Rcv('B', 100, CM_OK, kComplete, "q", kTurn), Snd('B', "r"), Fls('B'),
        Rcv('A', 100, CM_OK, kComplete, "r", kNoStatus), Snd('A', "x", CM_PROGRAM_STATE_CHECK),
        Fls('A', CM_PROGRAM_STATE_CHECK), Deal('A', kFlush, CM_PROGRAM_STATE_CHECK), Sync(),
        Deal('B', kFlush), RcvEnd('A', CM_DEALLOCATED_NORMAL)}},
      {"after the end the identifier is no longer assigned",
       {Deal('A', kFlush), RcvEnd('B', CM_DEALLOCATED_NORMAL), Sync(),
        Snd('A', "x", CM_PROGRAM_PARAMETER_CHECK), Fls('A', CM_PROGRAM_PARAMETER_CHECK),
        Deal('A', kFlush, CM_PROGRAM_PARAMETER_CHECK), Snd('B', "x", CM_PROGRAM_PARAMETER_CHECK),
        RcvEnd('B', CM_PROGRAM_PARAMETER_CHECK), Deal('B', kAbend, CM_PROGRAM_PARAMETER_CHECK)}},
  };
}

void RunSide(char side, const StateCase& script, ConvId& id, std::barrier<>& meet) {
  int index = 0;
  for (const Step& step : script.steps) {
    ++index;
    if (step.op == Op::kSync) {
      meet.arrive_and_wait();
      continue;
    }
    if (step.side != side) continue;
    const std::string where =
        std::string(script.name) + ", step " + std::to_string(index) + " (" + side + ")";
    switch (step.op) {
      case Op::kSend:
        EXPECT_EQ(Send(id, step.data), step.rc) << where;
        break;
      case Op::kFlush:
        EXPECT_EQ(Flush(id), step.rc) << where;
        break;
      case Op::kReceive: {
        const Received got = Receive(id, step.arg);
        EXPECT_EQ(got.rc, step.rc) << where;
        EXPECT_EQ(got.data_received, step.data_received) << where;
        EXPECT_EQ(got.status, step.status) << where;
        EXPECT_EQ(got.data.size(), step.data.size()) << where;
        EXPECT_TRUE(got.data == step.data) << where << ": the bytes differ";
        EXPECT_FALSE(got.overrun) << where;
        break;
      }
      case Op::kDeallocate: {
        CM_INT32 type = step.arg;
        CM_INT32 rc = -1;
        cmsdt(id.data(), &type, &rc);
        cmdeal(id.data(), &rc);
        EXPECT_EQ(rc, step.rc) << where;
        break;
      }
      case Op::kAllocate:
        EXPECT_EQ(Allocate(id), step.rc) << where;
        break;
      case Op::kSetTp:
        EXPECT_EQ(SetText(cmstpn, id, "OTHER"), step.rc) << where;
        break;
      case Op::kSync:
        break;
    }
  }
}

TEST_F(TcpipTest, StateRules) {
  for (const StateCase& script : StateCases()) {
    SCOPED_TRACE(script.name);
    ConvId a{}, b{};
    OpenPair(&a, &b);
    if (HasFatalFailure()) return;
    std::barrier<> meet(2);
    std::thread acceptor([&] { RunSide('B', script, b, meet); });
    RunSide('A', script, a, meet);
    acceptor.join();
  }
}

// --------------------------------------------------------------------------------------------
// Identifiers and arguments.
// --------------------------------------------------------------------------------------------

// Every verb that takes an identifier, called with `id`; the codes in call order.
std::vector<CM_INT32> EveryVerb(ConvId id) {
  std::vector<CM_INT32> codes;
  CM_INT32 rc = -1;
  CM_INT32 value = 0;
  CM_INT32 out1 = 0, out2 = 0, out3 = 0, out4 = 0;
  unsigned char buffer[300] = {};
  std::string text = "TEXT";
  CM_INT32 length = 4;
  cmallc(id.data(), &rc);
  codes.push_back(rc);
  cmepln(id.data(), buffer, &out1, &rc);
  codes.push_back(rc);
  value = CM_DEALLOCATE_FLUSH;
  cmsdt(id.data(), &value, &rc);
  codes.push_back(rc);
  cmrcv(id.data(), buffer, &length, &out1, &out2, &out3, &out4, &rc);
  codes.push_back(rc);
  cmsend(id.data(), Bytes(text), &length, &out1, &rc);
  codes.push_back(rc);
  cmflus(id.data(), &rc);
  codes.push_back(rc);
  for (TextVerb verb :
       {TextVerb{cmstpn}, TextVerb{cmspln}, TextVerb{cmsmn}, TextVerb{xcscsu}, TextVerb{xcscsp}}) {
    length = 4;
    verb(id.data(), Bytes(text), &length, &rc);
    codes.push_back(rc);
  }
  value = XC_SECURITY_NONE;
  xcscst(id.data(), &value, &rc);
  codes.push_back(rc);
  cmdeal(id.data(), &rc);
  codes.push_back(rc);
  return codes;
}

TEST_F(TcpipTest, AnIdentifierNeverIssuedOrEndedIsAParameterCheck) {
  const std::vector<CM_INT32> parameter_check(13, CM_PROGRAM_PARAMETER_CHECK);
  EXPECT_EQ(EveryVerb(ConvId{}), parameter_check) << "all zero";
  ConvId stray;
  stray.fill(0xFF);
  EXPECT_EQ(EveryVerb(stray), parameter_check) << "all 0xFF, the module's 'none given'";

  ConvId a{}, b{};
  OpenPair(&a, &b);
  ConvId unissued = a;
  unissued[7] ^= 0x40;  // an identifier of the same form, but not one this provider gave out
  EXPECT_EQ(EveryVerb(unissued), parameter_check);
  EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
  EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_NORMAL);
  EXPECT_EQ(EveryVerb(a), parameter_check);
  EXPECT_EQ(EveryVerb(b), parameter_check);
}

// A conversation may move between threads from call to call. Each thread finds the one it used
// last without the table; one that ended on another thread in the meantime must still read as
// ended there, not as the live conversation it was.
TEST_F(TcpipTest, AConversationEndedOnAnotherThreadReadsAsEndedOnThisOne) {
  ConvId a{}, b{};
  OpenPair(&a, &b);
  EXPECT_EQ(Send(a, "here"), CM_OK) << "this thread now holds a as its last one";
  std::thread other([&] {
    EXPECT_EQ(Send(a, "there"), CM_OK);
    EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
  });
  other.join();
  EXPECT_EQ(Send(a, "late"), CM_PROGRAM_PARAMETER_CHECK);
  EXPECT_EQ(Receive(b, 100).data, "here");
  EXPECT_EQ(Receive(b, 100).data, "there");
  EXPECT_EQ(Receive(b, 100).rc, CM_DEALLOCATED_NORMAL);
  EXPECT_EQ(Receive(b, 100).rc, CM_PROGRAM_PARAMETER_CHECK);
}

TEST_F(TcpipTest, SettersCheckTheirArgumentsAndTheState) {
  ConvId id{};
  ASSERT_EQ(Init(&id, ""), CM_OK);
  const struct {
    TextVerb verb;
    std::string text;
    CM_INT32 rc;
  } kRows[] = {
      {cmspln, std::string(17, 'L'), CM_OK},
      {cmspln, std::string(18, 'L'), CM_PROGRAM_PARAMETER_CHECK},
      {cmspln, "", CM_PROGRAM_PARAMETER_CHECK},
      {cmspln, "B" + std::string(263, ' '), CM_OK},  // a blank-padded field
      {cmstpn, std::string(64, 'T'), CM_OK},
      {cmstpn, std::string(65, 'T'), CM_PROGRAM_PARAMETER_CHECK},
      {cmstpn, "TP\nNAME", CM_PROGRAM_PARAMETER_CHECK},
      {cmsmn, "#INTER", CM_OK},
      {cmsmn, std::string(9, 'M'), CM_PROGRAM_PARAMETER_CHECK},
      {xcscsu, "", CM_PROGRAM_PARAMETER_CHECK},
      {xcscsu, "alice", CM_OK},
      {xcscsp, std::string(255, 'p'), CM_OK},
      {xcscsp, std::string(256, 'p'), CM_PROGRAM_PARAMETER_CHECK},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.text.substr(0, 20) + " (" + std::to_string(row.text.size()) + ")");
    EXPECT_EQ(SetText(row.verb, id, row.text), row.rc);
  }
  EXPECT_EQ(SetSecurity(id, XC_SECURITY_PROGRAM), CM_OK);
  EXPECT_EQ(SetSecurity(id, 1), CM_PROGRAM_PARAMETER_CHECK) << "same as the LU's: not offered";
  EXPECT_EQ(SetDeallocateType(id, 2), CM_PROGRAM_PARAMETER_CHECK) << "confirm is not offered";
  // Nothing moves before the allocation.
  EXPECT_EQ(Send(id, "early"), CM_PROGRAM_STATE_CHECK);
  EXPECT_EQ(Flush(id), CM_PROGRAM_STATE_CHECK);
  EXPECT_EQ(Receive(id, 10).rc, CM_PROGRAM_STATE_CHECK);
  CM_INT32 rc = -1;
  cmdeal(id.data(), &rc);
  EXPECT_EQ(rc, CM_OK) << "a conversation never allocated just ends";
  EXPECT_EQ(SetText(cmstpn, id, kTestTp), CM_PROGRAM_PARAMETER_CHECK);
}

}  // namespace
}  // namespace tcptest
