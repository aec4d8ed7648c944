// Outbound allocation's start-up runs once per process, however many threads allocate first.
#include <atomic>
#include <thread>
#include <vector>

#include "module_fixture.h"

namespace zeptest {
namespace {

TEST(StartUp, ThirtyTwoFirstAllocationsAtOnceStartTheProviderOnce) {
  cciCallEnv env{};
  env.ThreadArea = xihThreadArea();
  cciChannelDef channel = BlankChannel();
  SetField(channel.ConnectionName, "PARTNER1");
  SetField(channel.TpName, "TP");
  cciConvBlock loader_block{};
  cciErrorInserts loader_inserts{};
  loader_block.ErrorInserts = &loader_inserts;
  ASSERT_EQ(cciLu62LoadDLLs(&env, &channel, &loader_block), 0u);
  scrReset();

  // Hold every thread at a gate so that the first allocations really do overlap.
  constexpr int kThreads = 32;
  std::atomic<int> waiting{kThreads};
  std::vector<uint32_t> results(kThreads, 0xFFFFFFFF);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      cciCallEnv thread_env{};
      thread_env.ThreadArea = xihThreadArea();
      cciConvBlock block{};
      cciErrorInserts inserts{};
      block.ErrorInserts = &inserts;
      uint32_t fail = 0;
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      results[i] = cciLu62AllocConv(&thread_env, &channel, &block, &fail);
      EXPECT_EQ(thread_env.ThreadArea->StackDepth, 0);
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (uint32_t result : results) EXPECT_EQ(result, 0u);
  EXPECT_EQ(scrVerbCount(SCR_STARTUP), 1u);
  EXPECT_EQ(scrVerbCount(SCR_CMALLC), static_cast<uint32_t>(kThreads));
  scrCall first;
  ASSERT_TRUE(scrGetCall(0, &first));
  EXPECT_EQ(first.Verb, SCR_STARTUP) << "start-up comes before any conversation verb";
  EXPECT_EQ(first.Value, 1) << "requested version";

  // A later allocation does not start the provider again.
  cciConvBlock block{};
  cciErrorInserts inserts{};
  block.ErrorInserts = &inserts;
  uint32_t fail = 0;
  EXPECT_EQ(cciLu62AllocConv(&env, &channel, &block, &fail), 0u);
  EXPECT_EQ(scrVerbCount(SCR_STARTUP), 1u);
}

}  // namespace
}  // namespace zeptest
