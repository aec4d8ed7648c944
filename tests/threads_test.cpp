// Acceptance on several threads at once: every thread's frame goes to its own area, every
// acceptance starts the provider and names its TP, and no block or record is shared.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"

namespace zeptest {
namespace {

constexpr uint16_t kAcceptId = 0x201A;

TEST(Threads, AcceptancesOnSeveralThreadsAtOnceKeepToTheirOwnRecords) {
  cciCallEnv env{};
  env.ThreadArea = xihThreadArea();
  cciChannelDef channel = BlankChannel();
  cciConvBlock loader_block{};
  cciErrorInserts loader_inserts{};
  loader_block.ErrorInserts = &loader_inserts;
  ASSERT_EQ(cciLu62LoadDLLs(&env, &channel, &loader_block), 0u);
  scrReset();
  cmemReset();

  constexpr int kThreads = 8;
  struct Outcome {
    uint32_t result = 0xFFFFFFFF;
    int32_t depth = -1;
    std::vector<uint32_t> history;
    cciConvBlock block{};
  };
  std::vector<Outcome> outcomes(kThreads);
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread's own TP name, so that a name copied into the wrong block shows.
      cciChannelDef thread_channel = BlankChannel();
      const std::string tp = "TP" + std::to_string(i);
      std::memcpy(thread_channel.TpName, tp.c_str(), tp.size() + 1);
      ThreadDiagArea* area = xihThreadArea();
      std::memset(area, 0, sizeof *area);
      cciCallEnv thread_env{};
      thread_env.ThreadArea = area;
      Outcome& outcome = outcomes[i];
      cciErrorInserts inserts{};
      outcome.block.ErrorInserts = &inserts;
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      outcome.result = cciLu62AcceptConv(&thread_env, &thread_channel, &outcome.block);
      outcome.depth = area->StackDepth;
      outcome.history.assign(area->FuncHistory, area->FuncHistory + area->HistoryIndex);
      outcome.block.ErrorInserts = nullptr;
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<uint32_t> expected = {CCI_ENTRY_MARK | kAcceptId,
                                          0xF00020C6,
                                          0x000020C6,
                                          0xF00020BD,
                                          0x000020BD,
                                          0xF00020C0,
                                          0x000020C0,
                                          kAcceptId};
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    const Outcome& outcome = outcomes[i];
    EXPECT_EQ(outcome.result, 0u);
    EXPECT_EQ(outcome.depth, 0);
    EXPECT_EQ(outcome.history, expected);
    EXPECT_STREQ(outcome.block.LocalTpName, ("TP" + std::to_string(i)).c_str());
    EXPECT_EQ(std::string(outcome.block.PartnerLuName, 9), "PARTNERLU");
    EXPECT_EQ(outcome.block.MaxReceiveLength, 32762u);
    EXPECT_EQ(outcome.block.InSendState, 0u);
  }
  // Acceptance keeps no once-only start-up: each one starts the provider.
  EXPECT_EQ(scrVerbCount(SCR_STARTUP), static_cast<uint32_t>(kThreads));
  EXPECT_EQ(scrVerbCount(SCR_CMSLTP), static_cast<uint32_t>(kThreads));
  EXPECT_EQ(scrVerbCount(SCR_CMACCP), static_cast<uint32_t>(kThreads));
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
}  // namespace zeptest
