// The tools' decoding against the module's own name tables: every code has one name and every
// name one code, an exit record's low half leads back to the one reason that left it, and a
// thread's history reads back as the calls that wrote it.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tool_names.h"

namespace {

using zeptool::CallTree;
using zeptool::DescribeRecord;
using zeptool::RingInOrder;

TEST(ToolNamesTest, EveryCodeHasOneNameAndEveryNameOneCode) {
  std::size_t count = 0;
  const cciReasonInfo* reasons = cciReasonTable(&count);
  ASSERT_GT(count, 0u);
  std::set<uint32_t> codes;
  std::set<uint16_t> low_halves;
  std::set<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(reasons[i].Name);
    EXPECT_TRUE(codes.insert(reasons[i].Code).second);
    EXPECT_TRUE(names.insert(reasons[i].Name).second);
    EXPECT_NE(std::string(reasons[i].Meaning), "");
    EXPECT_NE(std::string(reasons[i].Action), "");
    // An exit record keeps only the low half; it must lead back to this reason alone.
    EXPECT_TRUE(low_halves.insert(static_cast<uint16_t>(reasons[i].Code)).second);
    EXPECT_EQ(cciReasonFromExitValue(static_cast<uint16_t>(reasons[i].Code)), &reasons[i]);
    EXPECT_STREQ(zeptool::ReasonName(reasons[i].Code), reasons[i].Name);
  }
  const cciCpicRcInfo* cpic = cciCpicRcTable(&count);
  std::set<int32_t> cpic_codes;
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(cpic[i].Name);
    EXPECT_TRUE(cpic_codes.insert(cpic[i].Code).second);
    EXPECT_TRUE(names.insert(cpic[i].Name).second);
    EXPECT_STREQ(zeptool::CpicRcName(cpic[i].Code), cpic[i].Name);
    // Every class the module gives a code is a reason code with a name.
    EXPECT_NE(cciReasonLookup(cpic[i].SendingClass), nullptr);
    EXPECT_NE(cciReasonLookup(cpic[i].ReceivingClass), nullptr);
  }
  const cciFunctionInfo* functions = cciFunctionTable(&count);
  std::set<uint16_t> ids;
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(functions[i].Name);
    EXPECT_TRUE(names.insert(functions[i].Name).second);
    if (functions[i].ExitValue == CCI_EXIT_NONE) continue;
    EXPECT_TRUE(ids.insert(functions[i].FunctionId).second);
    EXPECT_EQ(zeptool::FunctionIdOf(functions[i].Name), functions[i].FunctionId);
    EXPECT_EQ(DescribeRecord(CCI_ENTRY_MARK | functions[i].FunctionId)
                  .rfind(std::string("entry ") + functions[i].Name + " (", 0),
              0u);
  }
  EXPECT_STREQ(zeptool::ReasonName(0x20009299u), "unknown");
  EXPECT_STREQ(zeptool::CpicRcName(4), "unknown");
}

// Exit records decoded by what their function returns: a reason code for an entry point, a
// CPI-C code for a verb and for release, which passes on its last verb's code.
TEST(ToolNamesTest, ExitRecordsCarryWhatTheirFunctionReturns) {
  const struct {
    uint32_t record;
    const char* text;
  } kRows[] = {
      {0xF0002019u, "entry cciLu62AllocConv (0x2019)"},
      {0x92022019u, "exit cciLu62AllocConv (0x2019): 0x9202 CCI_RC_ALLOC_RETRY (0x20009202)"},
      {0x9213201Cu, "exit cciLu62Send (0x201c): 0x9213 CCI_RC_COMMS_ERROR (0x20009213)"},
      {0x000220BEu, "exit cmallc (0x20be): 2 CM_ALLOCATE_FAILURE_RETRY"},
      {0x0019201Bu, "exit cciLu62FreeConv (0x201b): 25 CM_PROGRAM_STATE_CHECK"},
      {0x000020BFu, "exit cmdeal (0x20bf): 0 CM_OK"},
      {0x0000201Du, "exit cciLu62Receive (0x201d): 0 CCI_RC_OK"},
      {0xFFFF20C3u, "exit cmrcv (0x20c3): -1"},
      {0x00011234u, "exit function 0x1234 (0x1234): 1"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(DescribeRecord(row.record), row.text);
  }
}

// The ring is read from the next index round, the oldest first; what wrapped away is gone, and
// the tree nests each call's verbs under it.
TEST(ToolNamesTest, ARingReadsBackAsACallTreeInTheOrderWritten) {
  uint32_t ring[8] = {};
  const uint32_t written[] = {0xF0002019u, 0xF00020C2u, 0x000020C2u, 0xF00020BEu, 0x000220BEu,
                              0x92022019u, 0xF000201Bu, 0x0019201Bu, 0xF0002019u, 0xF00020C2u};
  int32_t next = 0;
  for (uint32_t record : written) {
    ring[next] = record;
    next = (next + 1) % 8;
  }
  const std::vector<uint32_t> ordered = RingInOrder(ring, 8, next, 250);
  ASSERT_EQ(ordered.size(), 8u);
  EXPECT_EQ(ordered.front(), 0x000020C2u) << "the two oldest wrapped away";
  EXPECT_EQ(ordered.back(), 0xF00020C2u);
  EXPECT_EQ(RingInOrder(ring, 8, next, 3).front(), 0x0019201Bu);
  const std::vector<std::string> expected = {
      "cminit -> 0 CM_OK",  // its entry and its caller's entry wrapped away
      "cmallc -> 2 CM_ALLOCATE_FAILURE_RETRY",
      "cciLu62AllocConv -> 0x9202 CCI_RC_ALLOC_RETRY (0x20009202)",
      "cciLu62FreeConv -> 25 CM_PROGRAM_STATE_CHECK",
      "cciLu62AllocConv",
      "  cminit",
  };
  EXPECT_EQ(CallTree(ordered), expected);
}

}  // namespace
