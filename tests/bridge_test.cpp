// The CPI-C bridge: a stack that exports the standard names of the security calls (cmscst,
// cmscsu, cmscsp) and no WinCPICStartup, in the first slot, and the bridge in the second. The
// stack is the scripted provider's variant cpicstd; this program links it, so the module's load
// of it by name yields the same copy, whose recorded calls the test reads. Each case runs in a
// process of its own: the module binds once per process and the bridge keeps what it found.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmem_host.h"
#include "scripted_control.h"
#include "support/channel.h"
#include "support/environment.h"
#include "xcs_host.h"
#include "zepcc62a.h"

namespace zeptest {
namespace {

#if defined(_WIN32)
constexpr char kStack[] = "CPICSTD.dll";
constexpr char kBridge[] = "CPICBR.dll";
constexpr char kXcOnlyStack[] = "CPICSCR.dll";  // has the xc names, not the standard ones
constexpr char kMissingStack[] = "CPICNONE.dll";
#else
constexpr char kStack[] = "libcpicstd.so";
constexpr char kBridge[] = "libcpicbr.so";
constexpr char kXcOnlyStack[] = "libcpicscr.so";
constexpr char kMissingStack[] = "libcpicnone.so";
#endif

constexpr char kPassword[] = "Pw9";

void SetLibraryVariable(const char* value) {
  zeptest::SetEnvironment("CPICBR_LIBRARY", value);
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_ = ChannelDefinition(kStack);
    SetSlot(channel_.ProviderLibrary[1], kBridge);
    SetField(channel_.ConnectionName, "PARTNER1");
    SetField(channel_.ModeName, "#INTER");
    SetField(channel_.TpName, "TPNAME1");
    SetField(channel_.UserId, "USER1");
    SetField(channel_.Password, kPassword);
    block_.ErrorInserts = &inserts_;
    cmemSetSink([](void*, const char*) {}, nullptr);
    // Every call the module needs is found: the stack's fifteen, the bridge's four.
    ASSERT_EQ(cciLu62LoadDLLs(&env_, &channel_, &block_), 0u);
    scrReset();
    cmemReset();
  }

  uint32_t Allocate() {
    uint32_t fail = 0;
    return cciLu62AllocConv(&env_, &channel_, &block_, &fail);
  }

  cciCallEnv env_{};
  cciChannelDef channel_{};
  cciConvBlock block_{};
  cciErrorInserts inserts_{};
};

std::vector<scrCall> Calls() {
  std::vector<scrCall> calls;
  scrCall call;
  for (uint32_t i = 0; scrGetCall(i, &call) != 0; ++i) calls.push_back(call);
  return calls;
}

// What allocation does with security on a provider that has the xc calls, as the module's own
// tests expect it: the stack sees the same calls, in the same order, with the same arguments.
TEST_F(BridgeTest, AllocationWithSecurityMakesTheCallsItMakesOnAProviderThatHasThem) {
  SetLibraryVariable(kStack);
  ASSERT_EQ(Allocate(), 0u) << inserts_.Text1 << inserts_.Text3;

  const std::vector<scrCall> calls = Calls();
  const std::vector<scrVerb> expected = {SCR_CMINIT, SCR_CMSMN,  SCR_CMSPLN, SCR_CMSTPN, SCR_XCSCST,
                                         SCR_XCSCSU, SCR_XCSCSP, SCR_CMALLC, SCR_CMEPLN};
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].Verb, expected[i]) << i;
  EXPECT_EQ(calls[4].Value, XC_SECURITY_PROGRAM);
  EXPECT_EQ(std::string(calls[5].Text, calls[5].TextLength), "USER1");
  EXPECT_EQ(std::string(calls[6].Text, calls[6].TextLength), kPassword);
  // The conversation the stack's cminit made is the one the security calls name.
  EXPECT_EQ(std::memcmp(calls[4].ConversationId, block_.ConversationId, 8), 0);
  cmemCounters counters{};
  cmemGetCounters(&counters);
  EXPECT_EQ(counters.ReportCalls, 0u);

  // The start-up the stack lacks is the bridge's: it succeeds and says what it is.
  WCPICDATA data{};
  EXPECT_EQ(StartUpProc(1, &data), 0);
  EXPECT_EQ(data.wVersion, 1);
  EXPECT_NE(std::string(data.szDescription).find(kStack), std::string::npos) << data.szDescription;
}

// The stack's answers come back unchanged: its return code, and the errno it leaves with
// CM_PRODUCT_SPECIFIC_ERROR.
TEST_F(BridgeTest, TheStacksReturnCodeAndErrnoComeBackThroughTheBridge) {
  SetLibraryVariable(kStack);
  struct {
    scrVerb verb;
    int32_t rc;
    int32_t error_number;
    uint32_t reason;
    int32_t number1, number2;
    const char* verb_text;
  } const kRows[] = {
      {SCR_XCSCST, CM_PROGRAM_PARAMETER_CHECK, 0, CCI_RC_COMMS_ERROR, 24, 24, " (xcscst)"},
      {SCR_XCSCSU, CM_PRODUCT_SPECIFIC_ERROR, 77, CCI_RC_SYSTEM_ERROR, 20, 77, " (xcscsu)"},
      {SCR_XCSCSP, CM_PARAMETER_ERROR, 0, CCI_RC_COMMS_ERROR, 19, 19, " (xcscsp)"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.verb_text);
    scrOutcome outcome{};
    outcome.Rc = row.rc;
    outcome.SetErrno = row.error_number != 0;
    outcome.Errno = row.error_number;
    scrPush(row.verb, &outcome);
    cmemReset();
    EXPECT_EQ(Allocate(), row.reason);
    cmemReport report{};
    ASSERT_NE(cmemGetReport(0, &report), 0);
    EXPECT_EQ(report.Number1, row.number1);
    EXPECT_EQ(report.Number2, row.number2);
    const bool errno_path = row.rc == CM_PRODUCT_SPECIFIC_ERROR;
    EXPECT_STREQ(report.Text[errno_path ? 0 : 2], row.verb_text);
  }
}

// Without the stack's calls the first security call fails at once, with the numbers the module
// reports for a library it cannot load (126) and for a missing call (127); allocation goes no
// further.
TEST_F(BridgeTest, AMissingStackLibraryOrCallFailsTheFirstSecurityCallClearly) {
  struct {
    const char* variable;
    int32_t error_number;
  } const kRows[] = {
      {nullptr, 126},        // not set
      {"", 126},             // empty
      {kMissingStack, 126},  // cannot be loaded
      {kXcOnlyStack, 127},   // loads, but has no cmscst
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.variable == nullptr ? "(unset)" : row.variable);
    SetLibraryVariable(row.variable);
    scrReset();
    cmemReset();
    EXPECT_EQ(Allocate(), CCI_RC_SYSTEM_ERROR);
    cmemReport report{};
    ASSERT_NE(cmemGetReport(0, &report), 0);
    EXPECT_EQ(report.Number1, CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(report.Number2, row.error_number);
    EXPECT_STREQ(report.Text[0], " (xcscst)");
    std::vector<scrVerb> verbs;
    for (const scrCall& call : Calls()) verbs.push_back(call.Verb);
    EXPECT_EQ(verbs, (std::vector<scrVerb>{SCR_CMINIT, SCR_CMSMN, SCR_CMSPLN, SCR_CMSTPN}));
  }
  // Mended without a restart: the next allocation finds the calls.
  SetLibraryVariable(kStack);
  EXPECT_EQ(Allocate(), 0u);
}

}  // namespace
}  // namespace zeptest
