// The public name tables: one name per code, and the decoding of the history the module really
// writes.
#include <set>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "zepcc62a_names.h"

namespace zeptest {
namespace {

template <typename Row>
std::vector<Row> Rows(const Row* (*table)(size_t*)) {
  size_t count = 0;
  const Row* rows = table(&count);
  return std::vector<Row>(rows, rows + count);
}

TEST(NamesTest, EveryCodeHasOneNameAndNoNameTwoCodes) {
  std::set<uint32_t> codes;
  std::set<uint32_t> low_halves;
  std::set<std::string> names;
  for (const cciReasonInfo& row : Rows(&cciReasonTable)) {
    SCOPED_TRACE(row.Name);
    EXPECT_TRUE(codes.insert(row.Code).second) << "two names for one code";
    // The exit record keeps the low half only; decoding needs it to be unique.
    EXPECT_TRUE(low_halves.insert(row.Code & 0xFFFF).second);
    EXPECT_TRUE(names.insert(row.Name).second);
    EXPECT_EQ(std::string(row.Name).rfind("CCI_RC_", 0), 0u);
    EXPECT_GT(std::string(row.Meaning).size(), 0u);
    EXPECT_GT(std::string(row.Action).size(), 0u);
    ASSERT_NE(cciReasonLookup(row.Code), nullptr);
    EXPECT_STREQ(cciReasonLookup(row.Code)->Name, row.Name);
  }
  EXPECT_EQ(cciReasonLookup(0x20009205), nullptr) << "not a reason of the module";

  codes.clear();
  names.clear();
  for (const cciCpicRcInfo& row : Rows(&cciCpicRcTable)) {
    SCOPED_TRACE(row.Name);
    EXPECT_TRUE(codes.insert(static_cast<uint32_t>(row.Code)).second);
    EXPECT_TRUE(names.insert(row.Name).second);
    EXPECT_NE(cciReasonLookup(row.SendingClass), nullptr);
    EXPECT_NE(cciReasonLookup(row.ReceivingClass), nullptr);
  }
  EXPECT_EQ(cciCpicRcLookup(4), nullptr) << "an unnamed code";

  std::set<uint16_t> ids;
  names.clear();
  for (const cciFunctionInfo& row : Rows(&cciFunctionTable)) {
    SCOPED_TRACE(row.Name);
    EXPECT_TRUE(names.insert(row.Name).second);
    if (row.ExitValue == CCI_EXIT_NONE) {
      EXPECT_EQ(cciFunctionLookup(row.FunctionId), nullptr) << "no frame, no FunctionId";
      continue;
    }
    EXPECT_TRUE(ids.insert(row.FunctionId).second);
    EXPECT_EQ(row.FunctionId & 0xF000, 0x2000);
    ASSERT_NE(cciFunctionLookup(row.FunctionId), nullptr);
    EXPECT_STREQ(cciFunctionLookup(row.FunctionId)->Name, row.Name);
  }
}

TEST(NamesTest, DecodesEachKindOfRecord) {
  struct Row {
    uint32_t record;
    int known;
    int is_entry;
    const char* function;
    uint16_t exit_value;
    const char* value_name;  // the reason or CPI-C code it carries, or null
  };
  const Row rows[] = {
      {0xF0002019, 1, 1, "cciLu62AllocConv", 0, nullptr},
      {0x92022019, 1, 0, "cciLu62AllocConv", 0x9202, "CCI_RC_ALLOC_RETRY"},
      {0x9213201C, 1, 0, "cciLu62Send", 0x9213, "CCI_RC_COMMS_ERROR"},
      {0x0000201D, 1, 0, "cciLu62Receive", 0, nullptr},
      {0x000220BE, 1, 0, "cmallc", 2, "CM_ALLOCATE_FAILURE_RETRY"},
      {0xFFFF20C4, 1, 0, "cmsend", 0xFFFF, nullptr},
      {0x0012201B, 1, 0, "cciLu62FreeConv", 18, "CM_DEALLOCATED_NORMAL"},
      {0x000020BF, 1, 0, "cmdeal", 0, nullptr},
      {0xF00020BD, 1, 1, "cmaccp", 0, nullptr},
      {0x12341999, 0, 0, nullptr, 0x1234, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.record);
    cciHistoryRecordInfo info;
    EXPECT_EQ(cciHistoryDecode(row.record, &info), row.known);
    EXPECT_EQ(info.Record, row.record);
    EXPECT_EQ(info.IsEntry, row.is_entry);
    EXPECT_EQ(info.FunctionId, row.record & 0xFFFF);
    EXPECT_EQ(info.ExitValue, row.exit_value);
    if (row.function == nullptr) {
      EXPECT_EQ(info.Function, nullptr);
    } else {
      ASSERT_NE(info.Function, nullptr);
      EXPECT_STREQ(info.Function->Name, row.function);
    }
    const char* value_name = info.Reason != nullptr   ? info.Reason->Name
                             : info.CpicRc != nullptr ? info.CpicRc->Name
                                                      : nullptr;
    if (row.value_name == nullptr) {
      EXPECT_EQ(value_name, nullptr) << value_name;
    } else {
      EXPECT_STREQ(value_name, row.value_name);
    }
  }
}

using NamesHistoryTest = ModuleTest;

// The history of an allocation refused for now, decoded: every record is named, and the last
// exit carries the reason the call returned.
TEST_F(NamesHistoryTest, DecodesTheHistoryOfAFailedAllocation) {
  SetField(channel_.ConnectionName, "PARTNER");
  SetField(channel_.ModeName, "MODE");
  SetField(channel_.TpName, "TP");
  scrPushRc(SCR_CMALLC, CM_TP_NOT_AVAILABLE_RETRY);
  uint32_t failed = 0;
  ASSERT_EQ(cciLu62AllocConv(&env_, &channel_, &block_, &failed), CCI_RC_ALLOC_RETRY);

  std::vector<std::string> lines;
  for (const uint32_t record : History()) {
    cciHistoryRecordInfo info;
    ASSERT_EQ(cciHistoryDecode(record, &info), 1) << std::hex << record;
    std::string line = std::string(info.IsEntry ? "> " : "< ") + info.Function->Name;
    if (info.Reason != nullptr) line += std::string(" ") + info.Reason->Name;
    if (info.CpicRc != nullptr) line += std::string(" ") + info.CpicRc->Name;
    lines.push_back(line);
  }
  const std::vector<std::string> expected = {
      "> cciLu62AllocConv",
      "> cminit",
      "< cminit",
      "> cmsmn",
      "< cmsmn",
      "> cmspln",
      "< cmspln",
      "> cmstpn",
      "< cmstpn",
      "> xcscst",
      "< xcscst",
      "> cmallc",
      "< cmallc CM_TP_NOT_AVAILABLE_RETRY",
      "< cciLu62AllocConv CCI_RC_ALLOC_RETRY",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace zeptest
