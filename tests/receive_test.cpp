// Receiving: segment framing over every way a provider may split a segment, and every failure.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "module_fixture.h"

namespace zeptest {
namespace {

// Feeds scripted cmrcv results to cciLu62Receive and checks the delivered buffer, the lengths
// requested, the block's state, the reports, the traces and the history. Tests cut a segment into
// pieces, the fixture queues them, and the receive loop takes them in order: it asks for the whole
// remaining room until the 8 header bytes are in, then for what the declared length still lacks.
// Rows of a table share the script, the counters and the history, so NextCase must run before each
// row. A delivered buffer stays owned by the fixture, in data_, until ccxFreeMem takes it back.
constexpr uint16_t kReceiveId = 0x201D;

// The outcome of one cmrcv call. With bytes alone it is a normal receive that leaves the turn with
// the partner.
struct Piece {
  std::string bytes;
  int32_t rc = CM_OK;
  int32_t status = CM_NO_STATUS_RECEIVED;
};

// The sizes cut the front of the segment and the remainder becomes a last piece: 100 bytes with
// {7, 1} give 7, 1 and 92. Sizes that use up the segment add no empty piece, which would otherwise
// script one receive too many.
std::vector<Piece> Split(const std::string& segment, std::initializer_list<size_t> sizes) {
  std::vector<Piece> pieces;
  size_t at = 0;
  for (size_t size : sizes) {
    pieces.push_back({segment.substr(at, size)});
    at += size;
  }
  if (at < segment.size()) pieces.push_back({segment.substr(at)});
  return pieces;
}

std::vector<Piece> OneByteAtATime(const std::string& segment) {
  std::vector<Piece> pieces;
  for (char byte : segment) pieces.push_back({std::string(1, byte)});
  return pieces;
}

// Overwrites the front of its own copy, so the length stays the same and the caller's segment is
// unchanged. The header must not be longer than the segment, as the index is not checked.
std::string WithHeader(std::string segment, std::initializer_list<unsigned char> header) {
  size_t i = 0;
  for (unsigned char byte : header) segment[i++] = static_cast<char>(byte);
  return segment;
}

class ReceiveTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    SetPartnerLuName("PARTNERLU");
    block_.MaxReceiveLength = CCI_MAX_RECEIVE_LENGTH;
    // Starts with the send right held, so that a receive that takes it away can be seen.
    block_.InSendState = 1;
  }

  void TearDown() override {
    // Whatever was delivered goes back; nothing may be left over.
    if (data_ != nullptr) ccxFreeMem(&env_, &block_, data_);
    cmemCounters counters;
    cmemGetCounters(&counters);
    EXPECT_EQ(counters.Outstanding, 0u);
  }

  uint32_t Receive(const std::vector<Piece>& pieces) {
    for (const Piece& piece : pieces) PushReceive(piece.bytes, piece.rc, piece.status);
    // The previous delivery must go back before data_ is overwritten, or its buffer would count as
    // outstanding in TearDown.
    if (data_ != nullptr) ccxFreeMem(&env_, &block_, data_);
    data_ = reinterpret_cast<void*>(0x1);  // must be overwritten or cleared
    length_ = 0xDEAD;
    fail_flag_ = 0;
    const uint32_t result = cciLu62Receive(&env_, &block_, &length_, &data_, &fail_flag_);
    // A call that left the pointer alone leaves 0x1 here. It becomes null so that neither TearDown
    // nor the next case passes it to ccxFreeMem.
    if (data_ == reinterpret_cast<void*>(0x1)) data_ = nullptr;
    return result;
  }

  // Gives back what the last receive delivered and starts the stand-ins and the area afresh.
  void NextCase() {
    // Freed before cmemReset, so that this free falls into the old counts and a later FreeCalls of
    // 1 means the case's own free.
    if (data_ != nullptr) ccxFreeMem(&env_, &block_, data_);
    data_ = nullptr;
    scrReset();
    cmemReset();
    xcsReset();
    std::memset(area_, 0, sizeof *area_);
  }

  // Takes the value of every recorded call, so it fits a script in which cmrcv was the only verb
  // since the last reset.
  std::vector<int32_t> RequestedLengths() const {
    std::vector<int32_t> lengths;
    for (const scrCall& call : Calls()) lengths.push_back(call.Value);
    return lengths;
  }

  // The name as reports carry it: 9 characters and 247 blanks, 256 in all.
  std::string partner_ = std::string("PARTNERLU").append(256 - 9, ' ');
  void* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t fail_flag_ = 0;
};

TEST_F(ReceiveTest, DeliversWholeSegmentsHoweverTheyArrive) {
  struct Row {
    const char* what;
    std::vector<Piece> pieces;
    // The bytes delivered are those that arrived, even when the header declares fewer: a declared
    // 5 with 100 bytes in still delivers 100.
    uint32_t total;
    // For pieces of 7, 1 and 92 bytes: first 32762, then 32762 - 7 = 32755 because the header is
    // still incomplete, then 100 - 8 = 92 once the declared length can be read.
    std::vector<int32_t> requests;
  };
  const std::string s100 = Segment(100);
  const std::string s20 = Segment(20);
  const std::string s_max = Segment(32762);
  std::vector<int32_t> byte_requests;
  // With fewer than 8 bytes in, the segment length is unknown and the request is the room left,
  // 32762 down to 32755. From 8 bytes on it is the rest of the 20, 12 down to 1, which makes 20
  // requests.
  for (int32_t total = 0; total < 8; ++total) byte_requests.push_back(32762 - total);
  for (int32_t total = 8; total < 20; ++total) byte_requests.push_back(20 - total);

  // clang-format off
  const std::vector<Row> rows = {
      {"one piece", {{s100}}, 100, {32762}},
      {"3 bytes then the rest", Split(s100, {3}), 100, {32762, 32759}},
      {"header split 7 + 1", Split(s100, {7, 1}), 100, {32762, 32755, 92}},
      {"one byte at a time", OneByteAtATime(s20), 20, byte_requests},
      {"exactly the largest segment", {{s_max}}, 32762, {32762}},
      {"largest segment in four pieces", Split(s_max, {5, 10000, 10000}), 32762,
       {32762, 32757, 22757, 12757}},
      {"EBCDIC eyecatcher", {{WithHeader(Segment(256), {0xE3, 0xE2, 0xC8, 0x40, 0, 0, 1, 0})}},
       256, {32762}},
      {"declared 0 with 100 in", {{Segment(100, 0)}}, 100, {32762}},
      {"declared 5 with 100 in", {{Segment(100, 5)}}, 100, {32762}},
      {"declared 8 with 100 in", {{Segment(100, 8)}}, 100, {32762}},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NextCase();
    ASSERT_EQ(Receive(row.pieces), 0u);
    EXPECT_EQ(length_, row.total);
    // An ASSERT, not an EXPECT: the memcmp below would read through a null pointer if the test
    // went on.
    ASSERT_NE(data_, nullptr);
    std::string all;
    for (const Piece& piece : row.pieces) all += piece.bytes;
    EXPECT_EQ(std::memcmp(data_, all.data(), row.total), 0);
    EXPECT_EQ(RequestedLengths(), row.requests);
    EXPECT_EQ(fail_flag_, 0u);
    // Each receive writes right behind the bytes already in.
    const std::vector<scrCall> calls = Calls();
    uint32_t at = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      // The addresses are measured from the delivered pointer, so this also shows that the caller
      // gets the very buffer cmrcv filled, not a copy. Pieces of 7, 1 and 92 bytes go to offsets
      // 0, 7 and 8.
      EXPECT_EQ(calls[i].Buffer, reinterpret_cast<uintptr_t>(data_) + at);
      at += static_cast<uint32_t>(row.pieces[i].bytes.size());
    }
    cmemCounters counters;
    cmemGetCounters(&counters);
    // One buffer of the full receive length is taken up front, even for a 20-byte segment. It
    // never has to grow when the header turns out to declare more.
    EXPECT_EQ(counters.AllocCalls, 1u);
    EXPECT_EQ(counters.LastAllocSize, 32762u);
    xcsCounters xcs;
    xcsGetCounters(&xcs);
    EXPECT_EQ(xcs.CommCalls, calls.size()) << "one data trace per receive";
    // An entry and an exit record for the receive itself and a pair for each cmrcv: 4 records for
    // one piece, 8 for three.
    EXPECT_EQ(History().size(), 2 + 2 * calls.size());
    EXPECT_EQ(History().back(), static_cast<uint32_t>(kReceiveId));
    ExpectBalanced();
  }
}

TEST_F(ReceiveTest, TurnAndPartnerDeallocationFollowTheReceives) {
  struct Row {
    const char* what;
    std::vector<Piece> pieces;
    // The status of the last receive decides the turn: a send right that came with an earlier
    // piece is gone once a later piece arrives without it.
    uint32_t in_send_state;
    // The opposite rule to the turn: once a receive reports the deallocation, the flag stays set
    // through the later ones.
    uint32_t partner_deallocated;
  };
  const std::string s = Segment(100);
  std::vector<Piece> send_received_last = Split(s, {50});
  send_received_last.back().status = CM_SEND_RECEIVED;
  std::vector<Piece> send_received_first = Split(s, {50});
  send_received_first.front().status = CM_SEND_RECEIVED;
  std::vector<Piece> deallocated_last = Split(s, {50});
  deallocated_last.back().rc = CM_DEALLOCATED_NORMAL;
  std::vector<Piece> deallocated_early = Split(s, {50});
  deallocated_early.front().rc = CM_DEALLOCATED_NORMAL;

  // clang-format off
  const std::vector<Row> rows = {
      {"send right with the last receive", send_received_last, 1, 0},
      {"send right on an earlier receive only", send_received_first, 0, 0},
      {"deallocated with the last bytes", deallocated_last, 0, 1},
      {"deallocated before the segment is complete", deallocated_early, 0, 1},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NextCase();
    block_.InSendState = 1;
    block_.PartnerDeallocated = 0;
    ASSERT_EQ(Receive(row.pieces), 0u);
    EXPECT_EQ(length_, 100u);
    // Two receives also in the early deallocation row: with 50 of 100 bytes in, the loop goes on
    // for the rest instead of stopping at the return code.
    EXPECT_EQ(scrVerbCount(SCR_CMRCV), 2u);
    EXPECT_EQ(block_.InSendState, row.in_send_state);
    EXPECT_EQ(block_.PartnerDeallocated, row.partner_deallocated);
  }
}

TEST_F(ReceiveTest, BadHeadersAreReportedCapturedAndDiscarded) {
  struct Row {
    const char* what;
    std::vector<Piece> pieces;
    // All 100 bytes when the segment came in one piece, as the header is examined after the
    // receive that completes it; 3 + 5 = 8 when the header was split.
    uint32_t dumped;  // bytes in when the header was examined
  };
  // The header comes in two pieces: the dump starts at the buffer and covers both.
  const std::string split_bad = WithHeader(Segment(100), {'T', 'S', 'H', '?'});
  // clang-format off
  const std::vector<Row> rows = {
      {"lower-case eyecatcher", {{WithHeader(Segment(100), {'t', 's', 'h', ' '})}}, 100},
      {"eyecatcher with a NUL", {{WithHeader(Segment(100), {'T', 'S', 'H', 0})}}, 100},
      {"length in the other byte order",
       {{WithHeader(Segment(100), {'T', 'S', 'H', ' ', 0, 1, 0, 0})}}, 100},
      {"one byte above the largest segment", {{Segment(100, 32763)}}, 100},
      {"bad eyecatcher in a header split 3 + 5",
       {{split_bad.substr(0, 3)}, {split_bad.substr(3, 5)}, {split_bad.substr(8)}}, 8},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NextCase();
    std::string all;
    for (const Piece& piece : row.pieces) all += piece.bytes;
    EXPECT_EQ(Receive(row.pieces), CCI_RC_BAD_SEGMENT);
    // A one-piece row needs one receive. In the three-piece row the header is complete after the
    // second, and the third piece stays in the script.
    EXPECT_EQ(scrVerbCount(SCR_CMRCV), std::min<size_t>(row.pieces.size(), 2))
        << "nothing is received after a bad header";
    ExpectedReport expected{CCI_RC_BAD_SEGMENT, 0, 0, partner_.c_str(), "CPI-C", nullptr};
    ExpectOneReport(&expected);

    xcsProbeRecord probe;
    ASSERT_TRUE(xcsGetLastProbe(&probe));
    EXPECT_EQ(probe.Component, 8u);
    EXPECT_EQ(probe.Function, 0x1Du);
    EXPECT_EQ(probe.ProbeId, 0u);
    EXPECT_EQ(probe.Reason, CCI_RC_BAD_SEGMENT);
    EXPECT_EQ(std::memcmp(probe.StrucId, "XMSA", 4), 0);
    EXPECT_EQ(probe.Number1, 0);
    EXPECT_EQ(probe.Number2, 0);
    EXPECT_EQ(std::string(probe.Text[0]), partner_) << "inserts read back from the report";
    EXPECT_STREQ(probe.Text[1], "CPI-C");
    EXPECT_STREQ(probe.Text[2], "");
    EXPECT_EQ(probe.DumpCount, 1u);
    EXPECT_STREQ(probe.DumpTitle, "Dump of Transmission Segment Header");
    EXPECT_EQ(probe.DumpLength, row.dumped) << "every byte received so far";
    // Compares the 8 header bytes. In the split row they come from two receives, so a dump of the
    // last piece alone would differ.
    EXPECT_EQ(std::memcmp(probe.DumpData, all.data(), 8), 0);
    EXPECT_EQ(probe.Options, 0x3000u);
    EXPECT_EQ(probe.Extra, 0u);

    EXPECT_EQ(data_, nullptr);
    EXPECT_EQ(length_, 0xDEADu);
    EXPECT_EQ(fail_flag_, 1u);
    cmemCounters counters;
    cmemGetCounters(&counters);
    EXPECT_EQ(counters.FreeCalls, 1u);
    // The bytes received start with T or t, so a '?' here shows that they were overwritten before
    // the buffer was given back.
    EXPECT_EQ(counters.LastFreedFirstByte, '?');
    // An exit record is the low half of the result shifted up 16 bits, plus the function's id:
    // 0x9207 above 0x201D.
    EXPECT_EQ(History().back(), 0x9207201Du);
  }
}

TEST_F(ReceiveTest, FailuresDiscardTheBuffer) {
  struct Row {
    const char* what;
    std::vector<Piece> pieces;
    uint32_t reason;
    // The reason is left 0 in the rows and filled in from the reason field inside the loop, so
    // that it is stated once. Code 20 reports errno as its second number where the other codes
    // repeat the return code.
    ExpectedReport report;
  };
  constexpr int32_t kErrno = 61;
  const char* p = partner_.c_str();
  const std::string s = Segment(100);
  // Lets 50 good bytes in and then fails with no bytes, so a partly filled buffer has to be
  // discarded.
  auto failing_second = [&](int32_t rc) {
    std::vector<Piece> pieces = Split(s, {50});
    pieces.back() = Piece{"", rc};
    return pieces;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {"6 first", {{"", 6}}, CCI_RC_COMMS_ERROR, {0, 6, 6, nullptr, "CPI-C", " (cmrcv)"}},
      {"25 first", {{"", 25}}, CCI_RC_RECEIVE_FAILED, {0, 25, 25, p, "CPI-C", " (cmrcv)"}},
      {"24 second", failing_second(24), CCI_RC_RECEIVE_FAILED, {0, 24, 24, p, "CPI-C", " (cmrcv)"}},
      {"1 first", {{"", 1}}, CCI_RC_ALLOC_FAILED, {0, 1, 1, p, "CPI-C", " (cmrcv)"}},
      {"2 first", {{"", 2}}, CCI_RC_ALLOC_RETRY, {0, 2, 2, p, "CPI-C", nullptr}},
      {"11 second", failing_second(11), CCI_RC_ALLOC_RETRY, {0, 11, 11, p, "CPI-C", nullptr}},
      {"17 while the header is incomplete", {{"TSH", CM_OK}, {"", 17}}, CCI_RC_COMMS_ERROR,
       {0, 17, 17, nullptr, "CPI-C", " (cmrcv)"}},
      {"20 second", failing_second(20), CCI_RC_SYSTEM_ERROR,
       {0, 20, kErrno, " (cmrcv)", "CPI-C", "errno"}},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NextCase();
    block_.InSendState = 1;
    for (const Piece& piece : row.pieces) {
      // For this code the report also carries errno, so the script has to set errno along with the
      // return code.
      if (piece.rc == 20) {
        PushRcWithErrno(SCR_CMRCV, 20, kErrno);
      } else {
        PushReceive(piece.bytes, piece.rc, piece.status);
      }
    }
    // Calls the module directly, because Receive turns an untouched 0x1 into null. Here a null
    // pointer afterwards means that cciLu62Receive cleared it.
    data_ = reinterpret_cast<void*>(0x1);
    length_ = 0xDEAD;
    fail_flag_ = 0;
    const uint32_t result = cciLu62Receive(&env_, &block_, &length_, &data_, &fail_flag_);
    EXPECT_EQ(result, row.reason) << std::hex << result;
    ExpectedReport expected = row.report;
    expected.reason = row.reason;
    ExpectOneReport(&expected);
    EXPECT_EQ(data_, nullptr);
    EXPECT_EQ(length_, 0xDEADu);
    EXPECT_EQ(fail_flag_, 1u);
    EXPECT_EQ(block_.InSendState, 0u);
    // The flag records that a verb was issued, not that it succeeded, so it is set on failures
    // too.
    EXPECT_NE(env_.Flags & CCI_ENV_LU62_CALLED, 0u);
    cmemCounters counters;
    cmemGetCounters(&counters);
    EXPECT_EQ(counters.FreeCalls, 1u);
    EXPECT_EQ(counters.LastFreedFirstByte, '?');
    EXPECT_EQ(History().back(), (row.reason << CCI_EXIT_VALUE_SHIFT) + kReceiveId);
    ExpectBalanced();
  }
}

// The allocation comes before any change to the caller's variables, the block or the flags. When
// it fails, its code is returned as it is, without a report, and the history holds just the
// function's own entry and exit.
TEST_F(ReceiveTest, NoBufferMeansNothingTouched) {
  cmemFailAllocAt(1, 0x20005555);
  block_.InSendState = 1;
  void* data = reinterpret_cast<void*>(0x1234);
  uint32_t length = 77;
  EXPECT_EQ(cciLu62Receive(&env_, &block_, &length, &data, &fail_flag_), 0x20005555u);
  EXPECT_EQ(data, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(fail_flag_, 1u);
  EXPECT_EQ(block_.InSendState, 1u);
  EXPECT_EQ(env_.Flags & CCI_ENV_LU62_CALLED, 0u);
  EXPECT_EQ(scrCallCount(), 0u);
  ExpectOneReport(nullptr);
  EXPECT_EQ(History(), Bracketed(kReceiveId, 0x20005555, {}));
}

TEST_F(ReceiveTest, FailingCommsTraceDiscardsTheBufferWithoutAReport) {
  block_.CommsTraceOn = 1;
  // The second trace follows the receive that completes the segment, so even a segment with all
  // 100 bytes in is discarded when its trace fails. The trace's own code is returned.
  cmemFailCommsTraceAt(2, 0x20006666);
  EXPECT_EQ(Receive(Split(Segment(100), {4})), 0x20006666u);
  EXPECT_EQ(scrVerbCount(SCR_CMRCV), 2u);
  EXPECT_EQ(data_, nullptr);
  ExpectOneReport(nullptr);
  cmemCounters counters;
  cmemGetCounters(&counters);
  EXPECT_EQ(counters.LastFreedFirstByte, '?');
}

// The block's MaxReceiveLength, not the length allocation sets, sizes the buffer, is the first
// request and bounds the segment.
TEST_F(ReceiveTest, TheBlocksMaxReceiveLengthSizesTheBufferAndBoundsTheSegment) {
  struct Row {
    uint32_t declared;
    uint32_t result;
  };
  // With room for 100, a declared 100 is accepted and 60 bytes in leave a request for 40. A
  // declared 101 is refused after the first receive, so there is no second request.
  for (const Row& row : {Row{100, 0}, Row{101, CCI_RC_BAD_SEGMENT}}) {
    SCOPED_TRACE(row.declared);
    NextCase();
    block_.MaxReceiveLength = 100;
    EXPECT_EQ(Receive(Split(Segment(100, row.declared), {60})), row.result);
    cmemCounters counters;
    cmemGetCounters(&counters);
    EXPECT_EQ(counters.LastAllocSize, 100u);
    const std::vector<int32_t> requests =
        row.result == 0 ? std::vector<int32_t>{100, 40} : std::vector<int32_t>{100};
    EXPECT_EQ(RequestedLengths(), requests);
  }
}

// Each receive's data trace carries the received direction and exactly the bytes that receive
// brought, where it put them.
TEST_F(ReceiveTest, DataTracesShowEachReceiveOwnBytes) {
  xtrSetTrace(1);
  area_->TraceActive = 0;
  block_.CommsTraceOn = 1;
  const std::string segment = Segment(18);  // the rest fits one dump line
  const uint32_t result = Receive(Split(segment, {3}));
  // Switched off before the ASSERT, which would leave the test with the trace still on.
  xtrSetTrace(0);
  ASSERT_EQ(result, 0u);
  // A dump line has 16 columns of 3 characters, so 3 bytes leave 13 blank columns before the text.
  const std::string head = "  00000000  54 53 48" + std::string(13 * 3, ' ') + "  |TSH|";
  std::string tail = "  00000000 ";
  std::string printable;
  for (char byte : segment.substr(3)) {
    char hex[4];
    // The cast keeps a byte of 0x80 or more from being sign-extended, which would print more than
    // two digits and be cut off by the 4-byte buffer.
    std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(byte));
    tail += hex;
    printable += (byte >= 0x20 && byte < 0x7F) ? byte : '.';
  }
  // 15 bytes leave one blank column: its 3 characters and the 2 before the bar make the 5 blanks.
  tail += "     |" + printable + "|";
  const std::string& out = Output();
  for (const char* source : {"xtr COMM", "cmem COMMS"}) {
    SCOPED_TRACE(source);
    const std::string first = std::string(source) + " 300 (received) length 3\n" + head + "\n";
    // The offset starts at 0 again, as the dump counts from this receive's first byte and not from
    // the start of the buffer.
    const std::string second = std::string(source) + " 300 (received) length 15\n" + tail + "\n";
    EXPECT_NE(out.find(first), std::string::npos) << out;
    EXPECT_NE(out.find(second), std::string::npos) << out;
  }
}

TEST_F(ReceiveTest, AReceiveLengthTooSmallForAHeaderIsRefusedBeforeAnyReceive) {
  for (const uint32_t max : {0u, 1u, 7u}) {
    SCOPED_TRACE(max);
    NextCase();
    block_.MaxReceiveLength = max;
    block_.InSendState = 1;
    void* data = reinterpret_cast<void*>(0x1234);
    fail_flag_ = 0;
    EXPECT_EQ(cciLu62Receive(&env_, &block_, &length_, &data, &fail_flag_), CCI_RC_RECEIVE_FAILED);
    EXPECT_EQ(fail_flag_, 1u);
    // The refusal comes before the allocation, so the caller's pointer keeps its value; failures
    // after the allocation set it to null.
    EXPECT_EQ(data, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(scrCallCount(), 0u);
    cmemCounters counters;
    cmemGetCounters(&counters);
    EXPECT_EQ(counters.AllocCalls, 0u);
    // The two numbers are the length found in the block and the 8 bytes a header needs.
    ExpectedReport expected{CCI_RC_RECEIVE_FAILED, static_cast<int32_t>(max), 8,
                            partner_.c_str(),      "MaxReceiveLength",        nullptr};
    ExpectOneReport(&expected);
  }

  // Eight bytes are enough for a header-only segment.
  block_.MaxReceiveLength = 8;
  EXPECT_EQ(Receive({{Segment(8)}}), 0u);
  EXPECT_EQ(length_, 8u);
}

}  // namespace
}  // namespace zeptest
