// What a partner can make the loopback provider hold is bounded: connections, conversations and
// threads, each refused with a code that says "retry later" while the process goes on serving,
// and time-outs for partners that fall silent.
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "loopback_calls.h"

namespace lbtest {
namespace {

using zeptest::Contains;
using zeptest::ReadFile;

// Allocates to B until the listener takes it: what it held has been let go. Bounded by the
// watchdog, not by a time this test would assert.
void AllocateOnceFree(ConvId* a, ConvId* b) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    ASSERT_EQ(InitExplicit(a, kLocalLu, kTestTp), CM_OK);
    const CM_INT32 rc = Allocate(*a);
    if (rc == CM_OK) {
      ASSERT_EQ(Accept(b), CM_OK);
      return;
    }
    ASSERT_TRUE(rc == CM_ALLOCATE_FAILURE_RETRY || rc == CM_TP_NOT_AVAILABLE_RETRY) << rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FAIL() << "the provider never served again";
}

TEST_F(LoopbackTest, ConnectionsBeyondTheLimitAreRefusedWithRetryAndServingGoesOn) {
  // Two silent clients hold the listener's connections; this side's allocation holds the third.
  ConfigOverride limit("limit connections 3\n");
  RawEnd silent[2];
  for (RawEnd& end : silent) ASSERT_TRUE(end.ConnectToLocal());
  ConvId a{};
  ASSERT_EQ(InitExplicit(&a, kLocalLu, kTestTp), CM_OK);
  EXPECT_EQ(Allocate(a), CM_ALLOCATE_FAILURE_RETRY);
  EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), "too many connections at once"));
  for (RawEnd& end : silent) end.Close();
  ConvId b{};
  AllocateOnceFree(&a, &b);
  EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
  EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_NORMAL);
}

TEST_F(LoopbackTest, ConversationsBeyondTheLimitAreRefusedWithRetryLater) {
  // Both ends of a conversation to this process count: one pair and one more allocating end.
  ConfigOverride limit("limit conversations 3\n");
  ConvId a{}, b{};
  OpenPair(&a, &b);
  ConvId c{};
  ASSERT_EQ(InitExplicit(&c, kLocalLu, kTestTp), CM_OK);
  EXPECT_EQ(Allocate(c), CM_TP_NOT_AVAILABLE_RETRY);
  ConvId d{};
  ASSERT_EQ(InitExplicit(&d, kLocalLu, kTestTp), CM_OK);
  EXPECT_EQ(Allocate(d), CM_TP_NOT_AVAILABLE_RETRY);
  EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), "too many conversations at once"));
  EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
  EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_NORMAL);
  AllocateOnceFree(&a, &b);
  EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_ABEND), CM_OK);
  EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_ABEND);
}

TEST_F(LoopbackTest, AThreadThatCannotStartRefusesThatConnectionOnly) {
  setenv("CPICLB_FAIL_THREAD_STARTS", "1", 1);
  ConvId a{};
  ASSERT_EQ(InitExplicit(&a, kLocalLu, kTestTp), CM_OK);
  EXPECT_EQ(Allocate(a), CM_ALLOCATE_FAILURE_RETRY);
  unsetenv("CPICLB_FAIL_THREAD_STARTS");
  EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), "cannot start a thread for it"));
  ConvId b{};
  OpenPair(&a, &b);
  EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
  EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_NORMAL);
}

TEST_F(LoopbackTest, APartnerThatFallsSilentIsGivenUp) {
  ConfigOverride limit("timeout idle 1\ntimeout handshake 1\n");
  // Attached, then silent: the receive does not wait for ever, and the partner is told.
  ConvId a{}, b{};
  OpenPair(&a, &b);
  EXPECT_EQ(Receive(b, 10).rc, CM_RESOURCE_FAILURE_NO_RETRY);
  EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), "nothing received for 1 s"));
  EXPECT_EQ(Receive(a, 10).rc, CM_DEALLOCATED_ABEND);
  // Connected, and no handshake: the listener lets the connection go.
  RawEnd silent;
  ASSERT_TRUE(silent.ConnectToLocal());
  EXPECT_EQ(silent.ReadToEnd(), "") << "closed without a byte";
  EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), "no TLS handshake within the time"));
}

}  // namespace
}  // namespace lbtest
