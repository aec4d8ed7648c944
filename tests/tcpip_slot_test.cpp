// Places in a limit, owned by the objects that hold them.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tcp_limits.h"

namespace {

using cpictcp::Counter;
using cpictcp::Slot;

TEST(TcpipSlotTest, APlaceIsGivenBackOnceByWhoeverHoldsItLast) {
  Counter counter;
  std::optional<Slot> first = counter.TryTake(2);
  std::optional<Slot> second = counter.TryTake(2);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(counter.TryTake(2)) << "the limit is reached";
  EXPECT_EQ(counter.Taken(), 2u);

  // Handed on, a place goes with its new owner; the old one has nothing left to give back.
  Slot moved = std::move(*first);
  first.reset();
  EXPECT_EQ(counter.Taken(), 2u);
  {
    Slot further = std::move(moved);
    EXPECT_EQ(counter.Taken(), 2u);
  }
  EXPECT_EQ(counter.Taken(), 1u) << "the last owner gave it back as it went";

  // Assigned over, a slot gives back the place it held and takes the other's.
  std::optional<Slot> third = counter.TryTake(2);
  ASSERT_TRUE(third);
  *second = std::move(*third);
  EXPECT_EQ(counter.Taken(), 1u);
  third.reset();
  EXPECT_EQ(counter.Taken(), 1u);
  second.reset();
  EXPECT_EQ(counter.Taken(), 0u);
  EXPECT_FALSE(Counter().TryTake(0)) << "a limit of none gives none";
}

TEST(TcpipSlotTest, PlacesTakenOnManyThreadsAtOnceNeverPassTheLimit) {
  constexpr uint32_t kLimit = 3;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  Counter counter;
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        std::optional<Slot> slot = counter.TryTake(kLimit);
        if (!slot) continue;
        taken.fetch_add(1);
        const int now = holding.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        holding.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(most.load(), static_cast<int>(kLimit));
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(counter.Taken(), 0u) << "every place came back";
}

}  // namespace
