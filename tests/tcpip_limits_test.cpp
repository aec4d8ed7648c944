// What a partner can make the TCP/IP provider hold is bounded: connections, conversations and
// threads, each refused with a code that says "retry later" while the process goes on serving,
// and time-outs for partners that fall silent.
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tcp_seam.h"
#include "tcp_secret.h"
#include "tcpip_calls.h"

namespace tcptest {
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

TEST_F(TcpipTest, ConnectionsBeyondTheLimitAreRefusedWithRetryAndServingGoesOn) {
  // Two attached partners hold the listener's connections (one still in its handshake holds
  // none); this side's allocation holds the third.
  ConfigOverride limit("limit connections 3\n");
  RawEnd attached[2];
  ConvId ends[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(attached[i].ConnectToLocal());
    ASSERT_TRUE(attached[i].StartTls(Identity::kRaw, false));
    cpictcp::Attach attach;
    RawEnd::OwnAttach(&attach);
    ASSERT_TRUE(attached[i].SendAttach(attach));
    ASSERT_EQ(attached[i].ReadReply(), CM_OK);
    ASSERT_EQ(Accept(&ends[i]), CM_OK);
  }
  ConvId a{};
  ASSERT_EQ(InitExplicit(&a, kLocalLu, kTestTp), CM_OK);
  EXPECT_EQ(Allocate(a), CM_ALLOCATE_FAILURE_RETRY);
  EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), "too many connections at once"));
  for (RawEnd& end : attached) end.Close();
  for (ConvId& end : ends) EXPECT_EQ(Receive(end, 10).rc, CM_RESOURCE_FAILURE_NO_RETRY);
  ConvId b{};
  AllocateOnceFree(&a, &b);
  EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
  EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_NORMAL);
}

TEST_F(TcpipTest, ConversationsBeyondTheLimitAreRefusedWithRetryLater) {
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

// A connection holds no thread until its attach needs its password checked; the check's thread
// is the one that may fail to start.
TEST_F(TcpipTest, AThreadThatCannotStartRefusesThatConnectionOnly) {
  setenv("CPICTCP_FAIL_THREAD_STARTS", "1", 1);
  ConvId a{};
  EXPECT_EQ(AllocateWithPassword(&a, kLocalLu, kSecureTp, "alice", kAlicePassword),
            CM_ALLOCATE_FAILURE_RETRY);
  unsetenv("CPICTCP_FAIL_THREAD_STARTS");
  EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), "cannot start a thread for it"));
  ConvId b{};
  OpenPair(&a, &b);
  EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
  EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_NORMAL);
}

// The provider's threads run in the host's process: an exception that escapes one (memory ran
// out) ends that thread, after its objects have let go of what they held, and not the host.
TEST(TcpipSeamThreadTest, AnExceptionEndsItsThreadOnly) {
  static std::atomic<bool> unwound{false};
  struct Held {
    ~Held() { unwound.store(true); }
  };
  int error = 0;
  ASSERT_TRUE(cpictcp::SeamStartThread(
      [](void*) {
        Held held;
        throw std::bad_alloc();
      },
      nullptr, &error))
      << error;
  // Bounded by the loop, not a time this test asserts.
  for (int i = 0; i < 2000 && !unwound.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(unwound.load()) << "the thread's objects were not let go";
}

TEST_F(TcpipTest, APartnerThatFallsSilentIsGivenUp) {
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

TEST_F(TcpipTest, AttachesJudgedAtOnceKeepTheConversationsLimit) {
  // Raw clients, which this process does not count: only the conversations they attach.
  constexpr CM_INT32 kLimit = 3;
  ConfigOverride limit("limit conversations 3\n");
  RawEnd raw[8];
  for (RawEnd& end : raw) {
    ASSERT_TRUE(end.ConnectToLocal());
    ASSERT_TRUE(end.StartTls(Identity::kRaw, false));
  }
  // Every attach sent before any verdict is read, so that the listener judges them together.
  cpictcp::Attach attach;
  RawEnd::OwnAttach(&attach);
  for (RawEnd& end : raw) ASSERT_TRUE(end.SendAttach(attach));
  CM_INT32 accepted = 0;
  for (RawEnd& end : raw) {
    const CM_INT32 verdict = end.ReadReply();
    if (verdict == CM_OK) {
      ++accepted;
    } else {
      EXPECT_EQ(verdict, CM_TP_NOT_AVAILABLE_RETRY);
    }
  }
  EXPECT_EQ(accepted, kLimit) << "the limit is the number of conversations at once";
  std::vector<ConvId> ends(static_cast<std::size_t>(accepted));
  for (ConvId& b : ends) ASSERT_EQ(Accept(&b), CM_OK);
  for (RawEnd& end : raw) end.Close();
  // Each accepted end learns that its raw partner has gone, which ends it and frees its place.
  for (ConvId& b : ends) EXPECT_EQ(Receive(b, 10).rc, CM_RESOURCE_FAILURE_NO_RETRY);
  ConvId a{}, b{};
  AllocateOnceFree(&a, &b);
  EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
  EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_NORMAL);
}

// One partner LU's password attempts take at most its own share of the check places: while
// many of them wait for a slow line, a valid allocation from another LU is checked at once.
TEST_F(TcpipTest, OnePartnersPasswordAttemptsLeaveAnotherItsChecks) {
  constexpr int kSlowCheckWaitMs = 120000;
  // A line whose check takes longer than the handshake time a check may be waited for (about
  // 1.5 s on a current machine, more on a slower one), so that with places shared the raw
  // partner's attempts would hold them all until the valid allocation gave up.
  cpictcp::PasswordDigest slow;
  ASSERT_TRUE(cpictcp::MakeDigest("slowPw", 6, 3000000, &slow));
  ConfigOverride limit("limit checks 2\nlimit checks-per-lu 1\ntimeout handshake 1\nuser slow " +
                       cpictcp::FormatDigest(slow) + "\n");
  RawEnd raw[8];
  cpictcp::Attach attach;
  RawEnd::OwnAttach(&attach);
  attach.tp_name = kSecureTp;
  attach.security_type = XC_SECURITY_PROGRAM;
  attach.user_id = "slow";
  attach.password.Assign(kWrongPassword, std::strlen(kWrongPassword));
  for (RawEnd& end : raw) {
    ASSERT_TRUE(end.ConnectToLocal());
    ASSERT_TRUE(end.StartTls(Identity::kRaw, false));
    ASSERT_TRUE(end.SendAttach(attach));
  }
  // Time for the raw partner's attaches to reach the checks (a wait, not a measurement).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ConvId a{}, b{};
  EXPECT_EQ(AllocateWithPassword(&a, kLocalLu, kSecureTp, "alice", kAlicePassword), CM_OK)
      << ReadFile(TheHarness().LogPath());
  EXPECT_EQ(Accept(&b), CM_OK);
  int refused = 0;
  for (RawEnd& end : raw) {
    // The attempt that holds the partner's one place finishes the slow check before it is
    // answered, which on a loaded machine or a sanitizer build can take far longer than usual.
    const CM_INT32 verdict = end.ReadReply(kSlowCheckWaitMs);
    EXPECT_TRUE(verdict == CM_SECURITY_NOT_VALID || verdict == CM_TP_NOT_AVAILABLE_RETRY)
        << verdict;
    refused += verdict == CM_SECURITY_NOT_VALID ? 1 : 0;
  }
  EXPECT_GE(refused, 1) << "the raw partner's attempts were checked too";
  EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
  EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_NORMAL);
}

// The first five bytes of a TLS record that promises 32 more, which never come: the library
// cannot make a record of them, and a read that waited for the rest would wait for ever.
constexpr unsigned char kPartialRecord[] = {0x17, 0x03, 0x03, 0x00, 0x20};

TEST_F(TcpipTest, APartialTlsRecordHoldsNothingPastItsDeadline) {
  ConfigOverride limit("limit connections 2\ntimeout handshake 1\ntimeout idle 1\n");
  {
    // After the handshake, instead of the attach: the listener lets the connection go within the
    // handshake time, and its slot comes back.
    RawEnd raw;
    ASSERT_TRUE(raw.ConnectToLocal());
    ASSERT_TRUE(raw.StartTls(Identity::kRaw, false));
    ASSERT_EQ(send(raw.fd(), kPartialRecord, sizeof kPartialRecord, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof kPartialRecord));
    EXPECT_EQ(raw.ReadToEnd(), "") << "closed without a byte";
    EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), "no attach within 1 s"));
    ConvId a{}, b{};
    AllocateOnceFree(&a, &b);
    EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
    EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_NORMAL);
  }
  {
    // Attached, then the partial record on the data path: the receive keeps the idle limit.
    RawEnd raw;
    ConvId b{};
    ASSERT_TRUE(raw.AttachToLocal(&b));
    ASSERT_EQ(send(raw.fd(), kPartialRecord, sizeof kPartialRecord, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof kPartialRecord));
    EXPECT_EQ(Receive(b, 10).rc, CM_RESOURCE_FAILURE_NO_RETRY);
    EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), "nothing received for 1 s"));
  }
}

// A record that has begun arriving must arrive whole within timeout record, whatever timeout
// idle says (here: no limit); the conversation is then ended and its partner told. Between
// records the conversation waits as long as timeout idle allows.
TEST_F(TcpipTest, AStartedRecordMustFinishWithinItsLimit) {
  ConfigOverride limit("timeout record 1\n");
  unsigned char header[cpictcp::kFrameHeaderLength];
  cpictcp::EncodeHeader(cpictcp::FrameType::kData, 0, 100, header);
  const std::string started(reinterpret_cast<const char*>(header), sizeof header);
  const struct {
    const char* what;
    std::string frame_bytes;  // through TLS
    bool partial_tls_record;  // then the start of a TLS record, on the socket itself
    bool released;
  } kRows[] = {
      {"part of a frame header", started.substr(0, 3), false, true},
      {"a header and part of its record", started + std::string(10, 'x'), false, true},
      {"part of a TLS record", "", true, true},
      {"nothing yet, then a whole record", "", false, false},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    RawEnd raw;
    ASSERT_TRUE(raw.ConnectToLocal());
    ASSERT_TRUE(raw.StartTls(Identity::kRaw, false));
    cpictcp::Attach attach;
    RawEnd::OwnAttach(&attach);
    ASSERT_TRUE(raw.SendAttach(attach));
    ASSERT_EQ(raw.ReadReply(), CM_OK);
    ConvId b{};
    ASSERT_EQ(Accept(&b), CM_OK);
    if (!row.frame_bytes.empty()) {
      ASSERT_TRUE(raw.Write(row.frame_bytes.data(), row.frame_bytes.size()));
    }
    if (row.partial_tls_record) {
      ASSERT_EQ(send(raw.fd(), kPartialRecord, sizeof kPartialRecord, MSG_NOSIGNAL),
                static_cast<ssize_t>(sizeof kPartialRecord));
    }
    if (row.released) {
      EXPECT_EQ(Receive(b, 200).rc, CM_RESOURCE_FAILURE_NO_RETRY);
      EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), "(timeout record)"))
          << ReadFile(TheHarness().LogPath());
      continue;
    }
    // Silent for longer than the record limit before the record starts: a wait, not a
    // measurement, and the record still comes through.
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      std::string whole = started + std::string(100, 'y');
      raw.Write(whole.data(), whole.size());
    });
    const Received got = Receive(b, 200);
    late.join();
    EXPECT_EQ(got.rc, CM_OK);
    EXPECT_EQ(got.data, std::string(100, 'y'));
    EXPECT_EQ(Deallocate(b, CM_DEALLOCATE_ABEND), CM_OK);
  }
}

}  // namespace
}  // namespace tcptest
