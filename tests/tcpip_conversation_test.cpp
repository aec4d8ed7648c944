// A conversation through the module and the TCP/IP provider in one process, on every build:
// the module binds the provider with cciLu62LoadDLLs, one thread accepts for a TP and another
// allocates to it, TSH segments go both ways (the largest in pieces, each piece one record that
// the receiving module takes with a receive of its own), and both ends release. On Windows this
// is the provider's Winsock and BCrypt side at work; its digests are checked against published
// vectors so that a user table written on one system is good on the other.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tools/tsh_header.h"
#include "cmem_host.h"
#include "support/channel.h"
#include "support/conversation_end.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/segment.h"
#include "tcp_seam.h"
#include "tcp_secret.h"
#include "tcpip_fixture.h"
#include "tcpip_tls_setup.h"
#include "xcs_host.h"
#include "zepcc62a.h"

namespace {

using zeptest::End;
using zeptest::Hex;
using zeptest::SetEnvironment;
using zeptest::SetField;
using zeptest::Watchdog;

#if defined(_WIN32)
constexpr char kLibrary[] = "CPICTCP.dll";
#else
constexpr char kLibrary[] = "libcpictcp.so";
#endif

constexpr auto kLimit = std::chrono::seconds(60);
constexpr char kLu[] = "ZEPNET.CNV";
constexpr char kAbsentLu[] = "ZEPNET.OFF";  // configured, but nobody listens there
constexpr char kTp[] = "ZEPCNV";
constexpr char kSecureTp[] = "ZEPCSEC";
constexpr char kMode[] = "#INTER";
constexpr char kUser[] = "cnvuser";
constexpr char kGoodPassword[] = "Cnv-4-test";
constexpr char kWrongPassword[] = "Cnv-4-tesT";
constexpr uint32_t kMaxSegment = 32762;
constexpr char kDataMark = 'D';
constexpr char kClosingMark = 'C';

cciChannelDef Channel(const char* tp) {
  cciChannelDef def = zeptest::ChannelDefinition(kLibrary);
  SetField(def.ConnectionName, kLu);
  SetField(def.ModeName, kMode);
  SetField(def.TpName, tp);
  return def;
}

// A segment: the header, a mark, then bytes that differ with the position and the round.
std::string Segment(uint32_t length, int round, char mark) {
  return zeptest::MarkedSegment(
      length, mark, [&](uint32_t i) { return static_cast<char>((i * 131 + round * 7) & 0xFF); });
}

// The provider's receive, counted per thread: how many records a segment came in.
cciCmRcvProcType provider_receive = nullptr;
thread_local int receives_on_thread = 0;

void CM_ENTRY CountingReceive(unsigned char* conversation_id, unsigned char* buffer,
                              CM_INT32* requested_length, CM_INT32* data_received,
                              CM_INT32* received_length, CM_INT32* status_received,
                              CM_INT32* request_to_send_received, CM_INT32* rc) {
  ++receives_on_thread;
  provider_receive(conversation_id, buffer, requested_length, data_received, received_length,
                   status_received, request_to_send_received, rc);
}

// One end of a conversation whose receives also tell how many provider receives each took.
struct CountingEnd : zeptest::End {
  // The next segment and the provider receives it took, or the reason receiving failed.
  uint32_t Receive(std::string* segment, int* receives = nullptr) {
    const int before = receives_on_thread;
    const uint32_t result = End::Receive(segment);
    if (receives != nullptr) *receives = receives_on_thread - before;
    return result;
  }
};

// The provider listens for the process from its first cmsltp on, with the configuration of that
// moment, and publishes its port in the rundir then; so the folder, the file and the binding are
// the whole suite's, made once.
class TcpipConversationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = zeptest::MakeTempFolder("tcpip_conversation_test");
    if (dir_.empty()) return;
    std::filesystem::create_directory(dir_ / "run");

    // Few iterations: the digest's strength is not under test, its derivation is.
    cpictcp::PasswordDigest digest;
    if (!cpictcp::MakeDigest(kGoodPassword, std::strlen(kGoodPassword), cpictcp::kMinIterations,
                             &digest)) {
      return;
    }
    // A port that was free a moment ago: a listener that is closed again.
    uint16_t absent_port = 0;
    int error = 0;
    const cpictcp::Socket probe = cpictcp::SeamListen("127.0.0.1", 0, &absent_port, &error);
    if (probe == cpictcp::kNoSocket) return;
    cpictcp::SeamClose(probe);
    {
      std::ofstream config(dir_ / "cpictcp.conf");
      config << "lu " << kLu << " 127.0.0.1:0\n"
             << "lu " << kAbsentLu << " 127.0.0.1:" << absent_port << "\n"
             << "local " << kLu << "\n"
             << "rundir run\n"
             << "secure " << kSecureTp << "\n"
             << "user " << kUser << " " << cpictcp::FormatDigest(digest) << "\n"
             << zeptest::TlsLines(dir_.string(), {kLu, kAbsentLu});
      if (!config.good()) return;
    }
    SetEnvironment("CPICTCP_CONFIG", (dir_ / "cpictcp.conf").string().c_str());
    SetEnvironment("CPICTCP_LOCAL_LU", nullptr);
    SetEnvironment("CPICTCP_TRACE", nullptr);

    cciCallEnv env{};
    cciConvBlock block{};
    cciErrorInserts inserts{};
    block.ErrorInserts = &inserts;
    cciChannelDef def = Channel(kTp);
    if (cciLu62LoadDLLs(&env, &def, &block) != 0) return;
    provider_receive = CmRcvProc;
    CmRcvProc = &CountingReceive;
    ready_ = true;
  }

  // The provider's listener holds its lock file in the run folder until the process ends.
  static void TearDownTestSuite() {
    if (!dir_.empty()) zeptest::RemoveTempFolder(dir_);
  }

  void SetUp() override {
    ASSERT_TRUE(ready_) << "no configuration in a temporary folder, or the provider did not load";
    cmemReset();
  }

  // Names the TP before any acceptor runs, so that no allocation comes before the listener.
  static void NameTp(const char* tp) {
    std::string name = tp;
    CM_INT32 length = static_cast<CM_INT32>(name.size());
    CM_INT32 rc = -1;
    CmSltpProc(reinterpret_cast<unsigned char*>(name.data()), &length, &rc);
    ASSERT_EQ(rc, CM_OK);
  }

  static inline std::filesystem::path dir_;
  static inline bool ready_ = false;
};

TEST_F(TcpipConversationTest, SegmentsGoBothWaysAndBothEndsRelease) {
  Watchdog watchdog(kLimit, "tcpip_conversation_test: not finished");
  NameTp(kTp);

  struct Round {
    uint32_t length;
    uint32_t pieces_there;  // sends of the allocating side
    uint32_t pieces_back;   // sends of the echo
  };
  const Round kRounds[] = {{8, 1, 1},           {9, 1, 1},           {1000, 1, 1},
                           {kMaxSegment, 1, 1}, {kMaxSegment, 4, 3}, {4096, 2, 1}};

  // The accepting end echoes each data segment in the round's pieces and stops at the closing
  // segment; the receives each segment took are kept for the checks below.
  std::vector<int> acceptor_receives;
  uint32_t acceptor_fail = 1, acceptor_free = 1;
  int32_t acceptor_depth = -1;
  std::thread acceptor([&] {
    CountingEnd end;
    cciChannelDef def = Channel(kTp);
    ASSERT_EQ(cciLu62AcceptConv(&end.env, &def, &end.block), 0u);
    for (std::size_t round = 0;; ++round) {
      std::string segment;
      int receives = 0;
      ASSERT_EQ(end.Receive(&segment, &receives), 0u) << "round " << round;
      ASSERT_GE(segment.size(), 8u);
      if (segment.size() > 8 && segment[8] == kClosingMark) break;
      acceptor_receives.push_back(receives);
      ASSERT_LT(round, std::size(kRounds));
      ASSERT_EQ(end.block.InSendState, 1u) << "a segment comes with the send right";
      ASSERT_EQ(end.Send(segment, kRounds[round].pieces_back), 0u);
    }
    // The partner released right behind its closing segment; without the send right this side
    // ends abnormally, which the partner no longer sees.
    EXPECT_EQ(end.block.InSendState, 0u);
    acceptor_free = cciLu62FreeConv(&end.env, &end.block, 0, 0);
    acceptor_fail = end.fail;
    acceptor_depth = end.env.ThreadArea->StackDepth;
  });

  std::vector<int> allocator_receives;
  uint32_t allocator_fail = 1, allocator_free = 1;
  int32_t allocator_depth = -1;
  std::thread allocator([&] {
    CountingEnd end;
    cciChannelDef def = Channel(kTp);
    ASSERT_EQ(cciLu62AllocConv(&end.env, &def, &end.block, &end.fail), 0u);
    ASSERT_EQ(end.block.InSendState, 1u);
    for (std::size_t round = 0; round < std::size(kRounds); ++round) {
      const std::string segment =
          Segment(kRounds[round].length, static_cast<int>(round), kDataMark);
      ASSERT_EQ(end.Send(segment, kRounds[round].pieces_there), 0u) << "round " << round;
      std::string echo;
      int receives = 0;
      ASSERT_EQ(end.Receive(&echo, &receives), 0u) << "round " << round;
      allocator_receives.push_back(receives);
      ASSERT_TRUE(echo == segment) << "round " << round << ": " << echo.size() << " bytes back";
      ASSERT_EQ(end.block.InSendState, 1u) << "the echo brings the send right back";
    }
    ASSERT_EQ(end.Send(Segment(12, 99, kClosingMark)), 0u);
    allocator_free = cciLu62FreeConv(&end.env, &end.block, 0, 0);
    allocator_fail = end.fail;
    allocator_depth = end.env.ThreadArea->StackDepth;
  });
  allocator.join();
  acceptor.join();
  if (HasFatalFailure()) return;

  // Every piece is one record and the receiving module takes each with a receive of its own, so
  // a segment in N pieces arrives in N receives: the record bounds survive the TCP stream.
  ASSERT_EQ(acceptor_receives.size(), std::size(kRounds));
  ASSERT_EQ(allocator_receives.size(), std::size(kRounds));
  for (std::size_t round = 0; round < std::size(kRounds); ++round) {
    EXPECT_EQ(acceptor_receives[round], static_cast<int>(kRounds[round].pieces_there))
        << "round " << round;
    EXPECT_EQ(allocator_receives[round], static_cast<int>(kRounds[round].pieces_back))
        << "round " << round;
  }
  EXPECT_EQ(allocator_free, 0u);
  EXPECT_EQ(acceptor_free, 0u);
  EXPECT_EQ(allocator_fail, 0u);
  EXPECT_EQ(acceptor_fail, 0u);
  EXPECT_EQ(allocator_depth, 0);
  EXPECT_EQ(acceptor_depth, 0);
  cmemCounters counters;
  cmemGetCounters(&counters);
  EXPECT_EQ(counters.ReportCalls, 0u) << "no error report on either side";
  EXPECT_EQ(counters.Outstanding, 0u) << "every receive buffer returned";
}

TEST_F(TcpipConversationTest, ASecuredTpTakesTheUsersPasswordAndRefusesAnother) {
  Watchdog watchdog(kLimit, "tcpip_conversation_test: not finished");
  NameTp(kSecureTp);
  if (!cpictcp::SeamTlsAvailable()) {
    // A build without TLS runs with `tls off`, and a password goes to no partner over plain TCP:
    // even the right one is refused before anything is sent.
    End end;
    cciChannelDef def = Channel(kSecureTp);
    SetField(def.UserId, kUser);
    SetField(def.Password, kGoodPassword);
    EXPECT_EQ(cciLu62AllocConv(&end.env, &def, &end.block, &end.fail), CCI_RC_CONN_REJECTED);
    EXPECT_EQ(end.inserts.Number1, CM_SECURITY_NOT_VALID);
    return;
  }

  uint32_t accept_rc = 1, acceptor_free = 1;
  std::string received;
  std::thread acceptor([&] {
    CountingEnd end;
    cciChannelDef def = Channel(kSecureTp);
    accept_rc = cciLu62AcceptConv(&end.env, &def, &end.block);
    if (accept_rc != 0) return;
    if (end.Receive(&received) != 0) return;
    acceptor_free = cciLu62FreeConv(&end.env, &end.block, 0, 0);
  });

  {
    CountingEnd end;
    cciChannelDef def = Channel(kSecureTp);
    SetField(def.UserId, kUser);
    SetField(def.Password, kWrongPassword);
    EXPECT_EQ(cciLu62AllocConv(&end.env, &def, &end.block, &end.fail), CCI_RC_CONN_REJECTED);
    EXPECT_EQ(end.inserts.Number1, CM_SECURITY_NOT_VALID);
  }
  const std::string closing = Segment(12, 0, kClosingMark);
  {
    CountingEnd end;
    cciChannelDef def = Channel(kSecureTp);
    SetField(def.UserId, kUser);
    SetField(def.Password, kGoodPassword);
    // Without this conversation the acceptor waits on, and the watchdog ends the program.
    const uint32_t allocated = cciLu62AllocConv(&end.env, &def, &end.block, &end.fail);
    EXPECT_EQ(allocated, 0u);
    if (allocated == 0) {
      EXPECT_EQ(end.Send(closing), 0u);
      EXPECT_EQ(cciLu62FreeConv(&end.env, &end.block, 0, 0), 0u);
    }
  }
  acceptor.join();

  EXPECT_EQ(accept_rc, 0u) << "only the right password reaches the acceptor";
  EXPECT_TRUE(received == closing);
  EXPECT_EQ(acceptor_free, 0u);
  cmemCounters counters;
  cmemGetCounters(&counters);
  EXPECT_EQ(counters.ReportCalls, 1u) << "the refusal, and nothing else";
  EXPECT_EQ(counters.Outstanding, 0u);
}

TEST_F(TcpipConversationTest, APartnerNobodyListensForIsWorthARetry) {
  Watchdog watchdog(kLimit, "tcpip_conversation_test: not finished");
  CountingEnd end;
  cciChannelDef def = Channel(kTp);
  SetField(def.ConnectionName, kAbsentLu);
  // Refused by the partner's system, not failed in this one: the channel may try again later.
  EXPECT_EQ(cciLu62AllocConv(&end.env, &def, &end.block, &end.fail), CCI_RC_ALLOC_RETRY);
  EXPECT_EQ(end.inserts.Number1, CM_ALLOCATE_FAILURE_RETRY);
  EXPECT_EQ(end.fail, 1u);
}

// A configuration the provider cannot honour is refused at the allocation, before any
// connection: TLS on without the local LU's key (and, in a build without TLS, TLS on at all),
// and plain TCP to an address off the loopback interface.
TEST_F(TcpipConversationTest, AConfigurationThatCannotBeHonouredIsRefusedWithItsReason) {
  Watchdog watchdog(kLimit, "tcpip_conversation_test: not finished");
  const std::string good = (dir_ / "cpictcp.conf").string();
  const struct {
    const char* what;
    std::string text;
    uint32_t reason;  // found at cmallc, or already at cminit, where the file is read
    int32_t number2;  // the errno the report names
  } kRows[] = {
      {"TLS on, and no key for this LU", std::string("lu ") + kLu + "\nlocal " + kLu + "\n",
       CCI_RC_SYSTEM_ERROR, cpictcp::SeamTlsAvailable() ? EINVAL : ENOTSUP},
      {"plain TCP to another machine",
       std::string("tls off\nlu ") + kLu + "\nlocal " + kLu + "\nlu ZEPNET.FAR 192.0.2.7:7000\n",
       CCI_RC_INIT_SYSTEM_ERROR, EINVAL},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    const std::string path = (dir_ / "refused.conf").string();
    std::ofstream(path) << row.text;
    SetEnvironment("CPICTCP_CONFIG", path.c_str());
    End end;
    cciChannelDef def = Channel(kTp);
    EXPECT_EQ(cciLu62AllocConv(&end.env, &def, &end.block, &end.fail), row.reason);
    EXPECT_EQ(end.inserts.Number1, CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(end.inserts.Number2, row.number2);
  }
  SetEnvironment("CPICTCP_CONFIG", good.c_str());
}

// --------------------------------------------------------------------------------------------
// The crypto calls of the seam, which the user table relies on alike on every system.
// --------------------------------------------------------------------------------------------

TEST(TcpipSeamCryptoTest, TheDerivationGivesThePublishedPbkdf2HmacSha256Values) {
  const struct {
    const char* password;
    const char* salt;
    uint32_t iterations;
    std::size_t length;
    const char* expected;
  } kRows[] = {
      {"password", "salt", 1, 32,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, 32,
       "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 4096, 32,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      // Longer than one HMAC block, and a key of more than one block.
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      // An empty password is still a password to check.
      {"", "salt", 1000, 32, "94fb56af3ea22e5d3ed1b054085b136ca301b75d8b406c802c489479f27387c6"},
  };
  for (const auto& row : kRows) {
    unsigned char out[64] = {};
    ASSERT_TRUE(cpictcp::SeamPbkdf2Sha256(row.password, std::strlen(row.password), row.salt,
                                          std::strlen(row.salt), row.iterations, out, row.length))
        << row.password << ", " << row.iterations;
    EXPECT_EQ(Hex(out, row.length), row.expected) << row.password << ", " << row.iterations;
  }
}

TEST(TcpipSeamCryptoTest, RandomBytesCompareAndCleanse) {
  unsigned char first[32] = {}, second[32] = {};
  ASSERT_TRUE(cpictcp::SeamRandom(first, sizeof first));
  ASSERT_TRUE(cpictcp::SeamRandom(second, sizeof second));
  EXPECT_NE(Hex(first, sizeof first), Hex(second, sizeof second));

  unsigned char copy[32];
  std::memcpy(copy, first, sizeof copy);
  EXPECT_TRUE(cpictcp::SeamEqualConstantTime(first, copy, sizeof copy));
  EXPECT_TRUE(cpictcp::SeamEqualConstantTime(first, second, 0));
  for (std::size_t at : {std::size_t{0}, std::size_t{17}, sizeof copy - 1}) {
    copy[at] ^= 0x01;
    EXPECT_FALSE(cpictcp::SeamEqualConstantTime(first, copy, sizeof copy)) << at;
    copy[at] ^= 0x01;
  }

  cpictcp::SeamCleanse(copy, sizeof copy);
  const unsigned char zeros[32] = {};
  EXPECT_EQ(std::memcmp(copy, zeros, sizeof copy), 0);
}

}  // namespace
