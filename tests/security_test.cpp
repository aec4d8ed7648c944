// Conversation security: the password reaches the provider and nothing else.
#include <string>
#include <vector>

#include "module_fixture.h"
#include "support/text.h"

namespace zeptest {
namespace {

constexpr char kPassword[] = "Qz7#Wv9!Kp2%";  // all twelve characters, no blank

// Every rendering of the password, or of a piece of it long enough to mean something, that a
// trace or dump could contain.
void ExpectNoTraceOfThePassword(const std::string& output) {
  const std::string password = kPassword;
  for (size_t length = 4; length <= password.size(); ++length) {
    for (size_t at = 0; at + length <= password.size(); ++at) {
      const std::string piece = password.substr(at, length);
      for (const std::string& form : {piece, Hex(piece, ""), Hex(piece, " ")}) {
        std::string lower = output;
        std::string needle = form;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lower.find(needle), std::string::npos) << "found \"" << form << "\"";
      }
    }
  }
}

class SecurityTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    saved_process_ = xihProcess;
    saved_on_ = xtrTraceIsOn;
    // Everything on: process trace, parameter traces, entry and exit traces, comms traces.
    xtrSetTrace(1);
    xihProcess.TraceOptions = 0xFFFFFFFF;
    xihProcess.TraceForced = 1;
    area_->TraceActive = 1;
    block_.CommsTraceOn = 1;
    SetField(channel_.ConnectionName, "PARTNER1");
    SetField(channel_.ModeName, "#INTER");
    SetField(channel_.TpName, "TPNAME1");
    SetField(channel_.UserId, "USERTWELVE12");
    std::memcpy(channel_.Password, kPassword, 12);
  }
  void TearDown() override {
    xtrSetTrace(0);
    xihProcess = saved_process_;
    xtrTraceIsOn = saved_on_;
  }

  xihProcessRecord saved_process_{};
  int32_t saved_on_ = 0;
};

TEST_F(SecurityTest, PasswordGoesToTheProviderAndIntoNoTraceOrReport) {
  uint32_t fail = 0;
  ASSERT_EQ(cciLu62AllocConv(&env_, &channel_, &block_, &fail), 0u);
  const std::string output = Output();
  EXPECT_NE(output.find("USERTWELVE12"), std::string::npos) << "the traces were captured";
  EXPECT_NE(output.find("password"), std::string::npos) << "a password was said to be given";
  ExpectNoTraceOfThePassword(output);

  bool passed = false;
  for (const scrCall& call : Calls()) {
    if (call.Verb != SCR_XCSCSP) continue;
    passed = true;
    EXPECT_EQ(call.TextLength, 12);
    EXPECT_EQ(std::string(call.Text, 12), kPassword);
  }
  EXPECT_TRUE(passed);

  // Nor when the password is refused, nor when the conversation carries data afterwards.
  Output().clear();
  scrPushRc(SCR_XCSCSP, CM_PARAMETER_ERROR);
  EXPECT_EQ(cciLu62AllocConv(&env_, &channel_, &block_, &fail), CCI_RC_COMMS_ERROR);
  scrPushRc(SCR_CMALLC, CM_SECURITY_NOT_VALID);
  EXPECT_EQ(cciLu62AllocConv(&env_, &channel_, &block_, &fail), CCI_RC_CONN_REJECTED);
  EXPECT_FALSE(Output().empty());
  ExpectNoTraceOfThePassword(Output());
  ExpectNoTraceOfThePassword(std::string(inserts_.Text1) + inserts_.Text2 + inserts_.Text3);
}

// Nothing derived from the password shows either, not even its length: whatever the password,
// everything written is the same.
TEST_F(SecurityTest, WhatIsWrittenDoesNotDependOnThePassword) {
  const std::vector<std::string> passwords = {kPassword, "a", "Pw xyz", "0123456789AB"};
  std::vector<std::string> outputs;
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password);
    SetField(channel_.Password, password);
    std::memset(area_, 0, sizeof *area_);
    area_->TraceActive = 1;
    Output().clear();
    uint32_t fail = 0;
    ASSERT_EQ(cciLu62AllocConv(&env_, &channel_, &block_, &fail), 0u);
    ASSERT_EQ(scrVerbCount(SCR_XCSCSP), outputs.size() + 1) << "a password was given each time";
    outputs.push_back(Output());
  }
  EXPECT_NE(outputs[0].find("password"), std::string::npos) << outputs[0];
  for (size_t i = 1; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], outputs[0]) << passwords[i];
}

}  // namespace
}  // namespace zeptest
