// Sixteen conversations on sixteen threads at once, each end a host thread of the module, through
// the TCP/IP provider over TCP on the loopback address: allocation, sixteen acceptances at
// once, segments of every size echoed both ways, and release. Each conversation carries its own
// pattern, so that a segment delivered to the wrong conversation, out of order or cut shows.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tools/tsh_header.h"
#include "cmem_host.h"
#include "support/channel.h"
#include "support/conversation_end.h"
#include "support/segment.h"
#include "tcpip_fixture.h"
#include "tcpip_tls_setup.h"
#include "xcs_host.h"
#include "zepcc62a.h"

namespace {

using zeptest::End;
using zeptest::MakeTempFolder;
using zeptest::SetField;
using zeptest::Watchdog;

constexpr int kConversations = 16;
constexpr int kRounds = 8;
constexpr auto kLimit = std::chrono::seconds(120);
constexpr char kLibrary[] = "libcpictcp.so";
constexpr char kLu[] = "ZEPNET.THR";
constexpr char kTp[] = "ZEPTHR";
constexpr char kMode[] = "#INTER";
constexpr uint32_t kMaxSegment = 32762;
constexpr char kClosingMark = 'C';
constexpr char kDataMark = 'D';

cciChannelDef Channel() {
  return zeptest::ChannelDefinition(kLibrary);
}

// A segment: the header, a mark (data or closing), then bytes that differ with the conversation,
// the round and the position.
std::string Segment(uint32_t length, int conversation, int round, char mark) {
  return zeptest::MarkedSegment(length, mark, [&](uint32_t i) {
    return static_cast<char>((i * 131 + conversation * 7919 + round * 104729) & 0xFF);
  });
}

class TcpipThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempFolder("tcpip_threads_test");
    ASSERT_FALSE(dir_.empty()) << std::strerror(errno);
    std::filesystem::create_directory(dir_ + "/run");
    {
      std::ofstream config(dir_ + "/cpictcp.conf");
      config << "lu " << kLu << " 127.0.0.1:0\n"
             << "local " << kLu << "\n"
             << "rundir run\n"
             << zeptest::TlsLines(dir_, {kLu});
      ASSERT_TRUE(config.good());
    }
    setenv("CPICTCP_CONFIG", (dir_ + "/cpictcp.conf").c_str(), 1);
    unsetenv("CPICTCP_LOCAL_LU");
    unsetenv("CPICTCP_TRACE");

    cciCallEnv env{};
    cciConvBlock block{};
    cciErrorInserts inserts{};
    block.ErrorInserts = &inserts;
    cciChannelDef def = Channel();
    ASSERT_EQ(cciLu62LoadDLLs(&env, &def, &block), 0u);
    cmemReset();
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
};

TEST_F(TcpipThreadsTest, SixteenConversationsOnSixteenThreadsAtOnce) {
  Watchdog watchdog(kLimit, "tcpip_threads_test: not finished");
  // The TP is named before the first acceptor runs, so that no allocation can arrive before the
  // process listens for it; each acceptance names it again.
  {
    std::string tp = kTp;
    CM_INT32 length = static_cast<CM_INT32>(tp.size());
    CM_INT32 rc = -1;
    CmSltpProc(reinterpret_cast<unsigned char*>(tp.data()), &length, &rc);
    ASSERT_EQ(rc, CM_OK);
  }

  // The accepting ends: each echoes every data segment and ends when the closing one comes.
  std::atomic<int> served{0};
  std::vector<std::thread> acceptors;
  for (int i = 0; i < kConversations; ++i) {
    acceptors.emplace_back([&] {
      End end;
      cciChannelDef def = Channel();
      std::memcpy(def.TpName, kTp, sizeof kTp);  // up to its NUL
      ASSERT_EQ(cciLu62AcceptConv(&end.env, &def, &end.block), 0u);
      for (;;) {
        std::string segment;
        ASSERT_EQ(end.Receive(&segment), 0u);
        ASSERT_GT(segment.size(), 8u);
        if (segment[8] == kClosingMark) break;
        ASSERT_EQ(end.block.InSendState, 1u) << "a data segment comes with the send right";
        ASSERT_EQ(end.Send(segment), 0u);
      }
      // The partner released right behind its closing segment; without the send right this
      // side ends abnormally, which the partner no longer sees.
      EXPECT_EQ(end.block.InSendState, 0u);
      cciLu62FreeConv(&end.env, &end.block, 0, 0);
      EXPECT_EQ(end.env.ThreadArea->StackDepth, 0);
      ++served;
    });
  }

  std::vector<std::thread> clients;
  for (int i = 0; i < kConversations; ++i) {
    clients.emplace_back([i] {
      End end;
      cciChannelDef def = Channel();
      SetField(def.ConnectionName, kLu);
      SetField(def.ModeName, kMode);
      SetField(def.TpName, kTp);
      ASSERT_EQ(cciLu62AllocConv(&end.env, &def, &end.block, &end.fail), 0u);
      for (int round = 0; round < kRounds; ++round) {
        // Lengths from a bare header to the largest segment, different on every conversation.
        const uint32_t length =
            9 + static_cast<uint32_t>(i * 2053 + round * 4099) % (kMaxSegment - 8);
        const std::string segment = Segment(length, i, round, kDataMark);
        ASSERT_EQ(end.Send(segment), 0u);
        std::string echo;
        ASSERT_EQ(end.Receive(&echo), 0u);
        ASSERT_TRUE(echo == segment) << "conversation " << i << ", round " << round;
        ASSERT_EQ(end.block.InSendState, 1u) << "the echo brings the send right back";
      }
      ASSERT_EQ(end.Send(Segment(16, i, kRounds, kClosingMark)), 0u);
      EXPECT_EQ(cciLu62FreeConv(&end.env, &end.block, 0, 0), 0u);
      EXPECT_EQ(end.env.ThreadArea->StackDepth, 0);
      EXPECT_EQ(end.fail, 0u);
    });
  }
  for (std::thread& client : clients) client.join();
  for (std::thread& acceptor : acceptors) acceptor.join();

  EXPECT_EQ(served.load(), kConversations);
  cmemCounters counters;
  cmemGetCounters(&counters);
  EXPECT_EQ(counters.ReportCalls, 0u);
  EXPECT_EQ(counters.Outstanding, 0u);
}

}  // namespace
