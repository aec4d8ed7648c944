// The entry frame, the classification of CPI-C return codes and the parameter-trace gate.
#include <string>
#include <vector>

#include "module_fixture.h"
#include "rc.h"
#include "zepcc62a_names.h"

namespace zeptest {
namespace {

// Checks three things: how a CPI-C return code and a direction flag map to a reason code, how
// calls leave records in the thread's diagnostic area, and when parameter tracing writes. The
// mapping tests are plain calls with no fixture. The frame tests share the fixture's environment,
// block and diagnostic area; each sets the area, the block or the trace globals first, makes one
// module call, then reads back history, stack, counters or output. Counters and area contents
// carry over between calls, so the loops over rows reset them before each call.
TEST(MapCpicRc, ClassifiesEveryCode) {
  // Only codes 21, 22, 23 and 25 depend on the direction; in every other row both columns agree.
  // The values 0, -1 and 0x7FFFFFFF pin the result for input outside the usual codes:
  // CCI_RC_COMMS_ERROR, not a success value.
  struct Row {
    int32_t rc;
    uint32_t sending;
    uint32_t receiving;
  };
  constexpr uint32_t F = CCI_RC_ALLOC_FAILED, R = CCI_RC_ALLOC_RETRY, C = CCI_RC_COMMS_ERROR,
                     S = CCI_RC_CONN_REJECTED, P = CCI_RC_PARAMETER_ERROR;
  // clang-format off
  const std::vector<Row> rows = {
      {1, F, F},   {2, R, R},   {3, F, F},   {4, C, C},   {5, C, C},   {6, S, S},   {7, C, C},
      {8, C, C},   {9, F, F},   {10, F, F},  {11, R, R},  {12, C, C},  {16, C, C},  {17, C, C},
      {18, C, C},  {19, P, P},  {20, C, C},  {24, P, P},  {26, C, C},  {27, C, C},  {0, C, C},
      {28, C, C},  {35, C, C},  {-1, C, C},  {0x7FFFFFFF, C, C},
      {21, CCI_RC_SEND_FAILED, CCI_RC_RECEIVE_FAILED},
      {22, CCI_RC_SEND_FAILED, CCI_RC_RECEIVE_FAILED},
      {23, CCI_RC_SEND_FAILED, CCI_RC_RECEIVE_FAILED},
      {25, CCI_RC_SEND_FAILED, CCI_RC_RECEIVE_FAILED},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rc);
    EXPECT_EQ(zep::cciMapCpicRc(row.rc, 1), row.sending);
    EXPECT_EQ(zep::cciMapCpicRc(row.rc, 7), row.sending) << "any nonzero flag means sending";
    EXPECT_EQ(zep::cciMapCpicRc(row.rc, 0), row.receiving);
  }
}

// What the public tables say of a CPI-C code is what the classification does, and whatever the
// classification gives has a name.
TEST(MapCpicRc, AgreesWithThePublicNames) {
  size_t count = 0;
  const cciCpicRcInfo* rows = cciCpicRcTable(&count);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(rows[i].Name);
    EXPECT_EQ(zep::cciMapCpicRc(rows[i].Code, 1), rows[i].SendingClass);
    EXPECT_EQ(zep::cciMapCpicRc(rows[i].Code, 0), rows[i].ReceivingClass);
  }
  // The range runs past the known codes at both ends and through the gaps between them, so a
  // fallback class without a public name would show up here too.
  for (int32_t rc = -2; rc <= 40; ++rc) {
    SCOPED_TRACE(rc);
    EXPECT_NE(cciReasonLookup(zep::cciMapCpicRc(rc, 1)), nullptr);
    EXPECT_NE(cciReasonLookup(zep::cciMapCpicRc(rc, 0)), nullptr);
  }
}

using FrameTest = ModuleTest;

// An entry record has 0xF000 in its upper half and the function in its lower half; the matching
// exit record here has zero above the same function, as each call succeeds. Six records fill slots
// 10 to 15, so the index ends at 16, while the depth returns to 3.
TEST_F(FrameTest, RecordsNestInsideTheEntryPointsFrame) {
  area_->StackDepth = 3;
  area_->HistoryIndex = 10;
  block_.InSendState = 1;
  EXPECT_EQ(cciLu62FreeConv(&env_, &block_, 0, 0), 0u);
  const std::vector<uint32_t> expected = {0xF000201B, 0xF00020C5, 0x000020C5,
                                          0xF00020BF, 0x000020BF, 0x0000201B};
  EXPECT_EQ(std::vector<uint32_t>(area_->FuncHistory + 10, area_->FuncHistory + 16), expected);
  EXPECT_EQ(area_->HistoryIndex, 16);
  EXPECT_EQ(area_->StackDepth, 3);
  // The entry point's record sits at the depth it found; each verb's one above it.
  EXPECT_EQ(area_->FuncStack[3], 0xF000201Bu);
  EXPECT_EQ(area_->FuncStack[4], 0xF00020BFu) << "the later verb overwrote the earlier one";
}

// The ring has 250 slots: from index 249 the entry lands in 249, the exit in 0, and the next index
// is 1. An index outside the ring, such as 1000 or -3, restarts at slot 0. The stack has 70
// entries, so depths 70, 500 and -2 must store nothing there, yet the depth is still restored on
// exit.
TEST_F(FrameTest, HistoryRingWrapsAndStackStaysInBounds) {
  struct Row {
    const char* what;
    int32_t history_index;
    int32_t stack_depth;
    std::vector<std::pair<int32_t, uint32_t>> history;  // slot, record
    int32_t next_index;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {"last slot", 249, 0, {{249, 0xF0002020}, {0, 0x00002020}}, 1},
      {"index beyond the ring", 1000, 0, {{0, 0xF0002020}, {1, 0x00002020}}, 2},
      {"negative index", -3, 0, {{0, 0xF0002020}, {1, 0x00002020}}, 2},
      {"stack full", 20, 70, {{20, 0xF0002020}, {21, 0x00002020}}, 22},
      {"stack deeper than full", 20, 500, {{20, 0xF0002020}, {21, 0x00002020}}, 22},
      {"negative depth", 20, -2, {{20, 0xF0002020}, {21, 0x00002020}}, 22},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::memset(area_, 0, sizeof *area_);
    // A stack write past the array would land in the history's first slots.
    area_->FuncHistory[0] = 0x5A5A5A5A;
    area_->FuncHistory[1] = 0x5A5A5A5A;
    area_->HistoryIndex = row.history_index;
    area_->StackDepth = row.stack_depth;
    // Distinct values show that the call leaves both output arguments as it found them.
    int marker2 = 2, marker3 = 3;
    EXPECT_EQ(cciLu62GetUniversalAddress(&env_, &marker2, &marker3), 0u);
    EXPECT_EQ(marker2, 2);
    EXPECT_EQ(marker3, 3);
    for (const auto& [slot, record] : row.history) EXPECT_EQ(area_->FuncHistory[slot], record);
    EXPECT_EQ(area_->HistoryIndex, row.next_index);
    EXPECT_EQ(area_->StackDepth, row.stack_depth) << "entry and exit stay balanced";
    // Only depths 0 to 69 have a stack slot to read; the other rows would index outside the array
    // here.
    if (row.stack_depth >= 0 && row.stack_depth < 70) {
      EXPECT_EQ(area_->FuncStack[row.stack_depth], 0xF0002020u);
    }
    // Rows starting at index 20 write history slots 20 and 21 only, so slots 0 and 1 must keep
    // their marks. The other rows write slot 0 themselves and can't be checked this way.
    if (row.history_index == 20) {
      EXPECT_EQ(area_->FuncHistory[0], 0x5A5A5A5Au) << "no stack entry outside the stack";
      EXPECT_EQ(area_->FuncHistory[1], 0x5A5A5A5Au);
    }
  }
}

TEST_F(FrameTest, TraceCallsFollowTraceActive) {
  for (const uint32_t active : {0u, 1u}) {
    SCOPED_TRACE(active);
    xcsReset();
    std::memset(area_, 0, sizeof *area_);
    // Set after the memset, which would otherwise clear it.
    area_->TraceActive = active;
    block_.InSendState = 1;
    cciLu62FreeConv(&env_, &block_, 0, 0);
    xcsCounters counters;
    xcsGetCounters(&counters);
    // Three frames are expected, the entry point and two nested verbs, so the count is 3 with the
    // flag at 1 and 0 with it at 0.
    EXPECT_EQ(counters.FncEntryCalls, active * 3);
    EXPECT_EQ(counters.FncRetcodeCalls, active * 3);
  }
}

// The gate opens when TraceForced is set, or when tracing is on and the options hold 0x40000 or
// 0x80000. The mask 0xFFF3FFFF has every bit except those two, so it must stay shut, as must
// 0xC0000 with tracing off.
TEST_F(FrameTest, ParameterTraceGate) {
  struct Row {
    int32_t trace_on;
    uint32_t options;
    uint32_t forced;
    bool open;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {0, 0xC0000, 0, false}, {1, 0, 0, false},       {1, 0x40000, 0, true},
      {1, 0x80000, 0, true},  {1, 0xFFF3FFFF, 0, false}, {0, 0, 1, true},
  };
  // clang-format on
  cciChannelDef channel = BlankChannel();
  SetField(channel.ConnectionName, "PARTNER1");
  SetField(channel.TpName, "TP");
  SetField(channel.UserId, "USER1");
  const xihProcessRecord saved = xihProcess;
  const int32_t saved_on = xtrTraceIsOn;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.trace_on << " " << std::hex << row.options << " " << row.forced);
    xcsReset();
    // Emptied for each row, so that a match below can't come from text an earlier row wrote.
    Output().clear();
    xtrTraceIsOn = row.trace_on;
    xihProcess.TraceOptions = row.options;
    xihProcess.TraceForced = row.forced;
    uint32_t fail = 0;
    ASSERT_EQ(cciLu62AllocConv(&env_, &channel, &block_, &fail), 0u);
    xcsCounters counters;
    xcsGetCounters(&counters);
    EXPECT_EQ(counters.ParmsCalls, row.open ? 2u : 0u) << "user id and partner name";
    if (row.open) {
      EXPECT_EQ(area_->TraceComponent, 8);
      EXPECT_EQ(area_->TraceFunction, 0x19);
      EXPECT_EQ(area_->TracePoint, 2u);
      // The user id up to its first blank, and the partner name cut to twenty characters.
      const std::string label = "xtr PARMS component 8 function 0x19 point 2: ";
      EXPECT_NE(Output().find(label + "SNA userid is USER1\n"), std::string::npos) << Output();
      EXPECT_NE(Output().find(label + "PLU Name = PARTNERLU           \n"), std::string::npos)
          << Output();
    }
  }
  // The trace takes its area from the thread-local slot, not from the environment.
  xcsReset();
  // Forcing the trace opens the gate by itself, so the zero count below can only come from the
  // emptied slot. The allocation must still succeed without that area.
  xihProcess.TraceForced = 1;
  xihClearThreadArea();
  uint32_t fail = 0;
  ASSERT_EQ(cciLu62AllocConv(&env_, &channel, &block_, &fail), 0u);
  xcsCounters counters;
  xcsGetCounters(&counters);
  EXPECT_EQ(counters.ParmsCalls, 0u);
  xihProcess = saved;
  xtrTraceIsOn = saved_on;
}

}  // namespace
}  // namespace zeptest
