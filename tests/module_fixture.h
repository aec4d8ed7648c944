// module_fixture.h: the ground the module's tests stand on. The module is bound to the scripted
// provider through its real loader, the thread gets a fresh diagnostic area, and every stand-in
// starts each test empty.
#ifndef ZEP_TESTS_MODULE_FIXTURE_H
#define ZEP_TESTS_MODULE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cmem_host.h"
#include "scripted_control.h"
#include "support/channel.h"
#include "support/segment.h"
#include "xcs_host.h"
#include "zepcc62a.h"

namespace zeptest {

#if defined(_WIN32)
inline constexpr char kScriptedLibrary[] = "CPICSCR.dll";
inline constexpr char kNoStartUpLibrary[] = "CPICNSU.dll";
inline constexpr char kNoSendLibrary[] = "CPICNSD.dll";
#else
inline constexpr char kScriptedLibrary[] = "libcpicscr.so";
inline constexpr char kNoStartUpLibrary[] = "libcpicnsu.so";
inline constexpr char kNoSendLibrary[] = "libcpicnsd.so";
#endif

// A channel definition with every character field blank, the scripted provider in the first
// slot, the second unset, and no conversation identifier handed in.
inline cciChannelDef BlankChannel() {
  return ChannelDefinition(kScriptedLibrary);
}

// The error reports made since the test began.
inline std::vector<cmemReport> Reports() {
  std::vector<cmemReport> reports;
  cmemReport report;
  for (uint32_t i = 0; cmemGetReport(i, &report) != 0; ++i) reports.push_back(report);
  return reports;
}

// One expected report: numbers and texts; a null text means the module passed none.
struct ExpectedReport {
  uint32_t reason;
  int32_t number1;
  int32_t number2;
  const char* text1;
  const char* text2;
  const char* text3;
};

inline void ExpectReport(const cmemReport& actual, const ExpectedReport& expected) {
  EXPECT_EQ(actual.Reason, expected.reason) << std::hex << actual.Reason;
  EXPECT_EQ(actual.Number1, expected.number1);
  EXPECT_EQ(actual.Number2, expected.number2);
  const char* texts[3] = {expected.text1, expected.text2, expected.text3};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    if (texts[i] == nullptr) {
      EXPECT_EQ(actual.TextPresent[i], 0) << actual.Text[i];
    } else {
      EXPECT_NE(actual.TextPresent[i], 0);
      EXPECT_STREQ(actual.Text[i], texts[i]);
    }
  }
}

// Exactly one report, as given; or none when expected is null.
inline void ExpectOneReport(const ExpectedReport* expected) {
  const std::vector<cmemReport> reports = Reports();
  if (expected == nullptr) {
    EXPECT_TRUE(reports.empty()) << "unexpected report " << std::hex << reports[0].Reason;
    return;
  }
  ASSERT_EQ(reports.size(), 1u);
  ExpectReport(reports[0], *expected);
}

inline std::vector<scrCall> Calls() {
  std::vector<scrCall> calls;
  scrCall call;
  for (uint32_t i = 0; scrGetCall(i, &call) != 0; ++i) calls.push_back(call);
  return calls;
}

inline std::vector<scrVerb> Verbs() {
  std::vector<scrVerb> verbs;
  for (const scrCall& call : Calls()) verbs.push_back(call.Verb);
  return verbs;
}

// Records of FailureNotify calls, from whichever test installed CountingNotify.
struct NotifyLog {
  int calls = 0;
  int32_t last_code = 0;
  char state_mark_seen = 0;
};
inline NotifyLog& Notifications() {
  static NotifyLog log;
  return log;
}
inline int32_t CountingNotify(cciCallEnv*, cciConvBlock* block, int32_t* scratch, int32_t code) {
  EXPECT_NE(scratch, nullptr);
  Notifications().calls++;
  Notifications().last_code = code;
  Notifications().state_mark_seen = block->StateMark;
  return 0;
}

// Everything the stand-ins wrote since the test began (error lines, traces, captures).
inline std::string& Output() {
  static std::string output;
  return output;
}
inline void CollectLine(void*, const char* line) {
  Output().append(line);
  Output().push_back('\n');
}

// The usual fixture: module bound to the scripted provider, fresh thread area, empty stand-ins, a
// conversation block with its inserts area and FailureNotify installed.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    area_ = xihThreadArea();
    std::memset(area_, 0, sizeof *area_);
    env_ = cciCallEnv{};
    env_.ThreadArea = area_;
    channel_ = BlankChannel();
    std::memset(&block_, 0, sizeof block_);
    std::memset(&inserts_, 0, sizeof inserts_);
    block_.ErrorInserts = &inserts_;
    block_.FailureNotify = &CountingNotify;
    xcsSetSink(&CollectLine, nullptr);
    cmemSetSink(&CollectLine, nullptr);
    ASSERT_EQ(cciLu62LoadDLLs(&env_, &channel_, &block_), 0u);
    // Start every test from nothing: no history, no reports, no recorded calls.
    std::memset(area_, 0, sizeof *area_);
    scrReset();
    cmemReset();
    xcsReset();
    Notifications() = NotifyLog{};
    Output().clear();
  }

  // The history records written so far (the test starts with an empty ring).
  std::vector<uint32_t> History() const {
    return std::vector<uint32_t>(area_->FuncHistory, area_->FuncHistory + area_->HistoryIndex);
  }

  // The history of a call whose frame is `id` and whose verbs were bracketed with `verbs`
  // returning `verb_rcs`, ending with `result`.
  static std::vector<uint32_t> Bracketed(uint16_t id, uint32_t result,
                                         const std::vector<std::pair<uint16_t, uint32_t>>& verbs) {
    std::vector<uint32_t> records{CCI_ENTRY_MARK | id};
    for (const auto& [verb, value] : verbs) {
      records.push_back(CCI_ENTRY_MARK | verb);
      records.push_back((value << CCI_EXIT_VALUE_SHIFT) + verb);
    }
    records.push_back((result << CCI_EXIT_VALUE_SHIFT) + id);
    return records;
  }

  void ExpectBalanced() const { EXPECT_EQ(area_->StackDepth, 0); }

  // The partner LU name as allocation leaves it in the block: blank padded, then a NUL.
  void SetPartnerLuName(std::string_view name) {
    SetField(block_.PartnerLuName, name);
    block_.PartnerLuName[CCI_PARTNER_NAME_LENGTH] = '\0';
  }

  ThreadDiagArea* area_ = nullptr;
  cciCallEnv env_{};
  cciChannelDef channel_{};
  cciConvBlock block_{};
  cciErrorInserts inserts_{};
};

// Queues a cmrcv outcome delivering `bytes`.
inline void PushReceive(std::string_view bytes, int32_t rc = CM_OK, int32_t status = 0) {
  scrOutcome outcome{};
  outcome.Rc = rc;
  outcome.Data = reinterpret_cast<const unsigned char*>(bytes.data());
  outcome.DataLength = static_cast<int32_t>(bytes.size());
  outcome.DataReceived = CM_COMPLETE_DATA_RECEIVED;
  outcome.StatusReceived = status;
  scrPush(SCR_CMRCV, &outcome);
}

inline void PushRcWithErrno(scrVerb verb, int32_t rc, int32_t error_number) {
  scrOutcome outcome{};
  outcome.Rc = rc;
  outcome.SetErrno = 1;
  outcome.Errno = error_number;
  if (verb == SCR_CMEPLN) {
    outcome.PartnerName = "PARTNERLU";
    outcome.PartnerNameLength = 9;
  }
  scrPush(verb, &outcome);
}

}  // namespace zeptest

#endif  // ZEP_TESTS_MODULE_FIXTURE_H
