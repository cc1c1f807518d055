/*
 * Exercises the packet FIFO behind a numeric id. Puts store copies in order, gets hand back
 * packets that the caller destroys, and a full queue of 1000 drops its oldest entry and counts the
 * drop. Waiting calls return on a put, on a time-out or when the FIFO is destroyed, and AwaitFirst
 * runs its filter once per packet on the waiting thread. Several cases first confirm through
 * sleepsIn that the waiter sleeps in a futex, so what gets tested is a real wake-up. Ids are
 * non-zero, unique across threads, and refused once destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "common/packetfifo.h"
#include "support/thread_sleeps.h"

namespace {

using Clock = std::chrono::steady_clock;

// Queues a one-byte packet and then destroys its own copy, so later gets only work if the FIFO
// kept a copy of its own; an ASSERT failure here returns from this helper only.
void put(aPacketFifoId fifo, uint8_t address, uint8_t command) {
  aPacket* packet = aPacket_CreateWithData(address, 1, &command);
  ASSERT_EQ(aPacketFifo_Put(fifo, packet), aErrNone);
  aPacket_Destroy(&packet);
}

// Takes a packet and checks its address and command.
void expectPacket(aPacket* packet, uint8_t address, uint8_t command) {
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->address, address);
  EXPECT_EQ(packet->data[0], command);
  // Destroying here releases what a get returned, so every caller hands over ownership of the
  // packet; a null packet fails the ASSERT and returns before this line.
  aPacket_Destroy(&packet);
}

// Filters return non-zero to pick a packet; the second argument is the reference handed to the
// FIFO call, and these two filters ignore it.
uint8_t fromAddress4(const aPacket* packet, const void*) { return packet->address == 0x04; }
uint8_t everything(const aPacket*, const void*) { return 1; }

// Counts how often the filter saw each command byte (it runs on the waiting thread).
struct SeenCounter {
  std::map<uint8_t, int> seen;
};
// The reference arrives as const void*, so the const is cast away to count; each call tallies the
// command byte before it matches on address 0x04.
uint8_t countingAddress4(const aPacket* packet, const void* reference) {
  auto* counter = const_cast<SeenCounter*>(static_cast<const SeenCounter*>(reference));
  ++counter->seen[packet->data[0]];
  return packet->address == 0x04;
}

class PacketFifo : public ::testing::Test {
 protected:
  // Every case starts on a fresh FIFO; TearDown skips Destroy when the case already destroyed the
  // FIFO and zeroed the id.
  void SetUp() override { fifo = aPacketFifo_Create(); ASSERT_NE(fifo, 0u); }
  void TearDown() override {
    if (fifo != 0) {
      EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
    }
  }
  aPacketFifoId fifo = 0;
};

TEST_F(PacketFifo, KeepsOrderAndCopies) {
  put(fifo, 0x02, 1);
  put(fifo, 0x02, 2);
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 2u);
  expectPacket(aPacketFifo_Get(fifo), 0x02, 1);
  expectPacket(aPacketFifo_Get(fifo), 0x02, 2);
  EXPECT_EQ(aPacketFifo_Get(fifo), nullptr);
  EXPECT_EQ(aPacketFifo_Put(fifo, nullptr), aErrParam);
}

TEST_F(PacketFifo, OverflowDropsTheOldestAndCountsIt) {
  for (int i = 0; i < 1000; ++i) put(fifo, 0x02, static_cast<uint8_t>(i));
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 1000u);
  EXPECT_EQ(aPacketFifo_GetDropped(fifo), 0u);
  for (int i = 0; i < 500; ++i) put(fifo, 0x02, static_cast<uint8_t>(i));
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 1000u);
  EXPECT_EQ(aPacketFifo_GetDropped(fifo), 500u);
  expectPacket(aPacketFifo_Get(fifo), 0x02, static_cast<uint8_t>(500));
  // An id of 0 names no FIFO and reports no drops.
  EXPECT_EQ(aPacketFifo_GetDropped(0), 0u);
}

// Signals once the waiter's filter has run, so the waiter is known to be inside its wait.
struct WatchedWaiter {
  // mutable lets the filter, which only receives a const pointer, set the flag.
  mutable std::atomic<bool> waiting{false};
};
uint8_t fromAddress4Watched(const aPacket* packet, const void* reference) {
  static_cast<const WatchedWaiter*>(reference)->waiting.store(true);
  return packet->address == 0x04;
}

// A flood that overflows the queue right behind the reply a caller awaits
// costs packets nobody waits for, never that reply.
TEST_F(PacketFifo, OverflowKeepsTheReplyACallerAwaits) {
  // Repeated 20 times so that the flood meets the waiter at different points of its wait.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    WatchedWaiter watched;
    aPacket* reply = nullptr;
    std::thread waiter([&] { reply = aPacketFifo_AwaitFirst(fifo, fromAddress4Watched, &watched, 10000); });
    // Junk from address 0x02 keeps arriving until the filter has run once, which proves the waiter
    // is inside AwaitFirst before the reply is put.
    while (!watched.waiting) {
      put(fifo, 0x02, 0xEE);
      std::this_thread::yield();
    }
    const uint64_t droppedBefore = aPacketFifo_GetDropped(fifo);
    put(fifo, 0x04, static_cast<uint8_t>(round));
    // These 1500 puts alone overflow a 1000-slot queue, yet the reply that was put just before
    // them must still reach the waiter.
    for (int i = 0; i < 1500; ++i) put(fifo, 0x02, static_cast<uint8_t>(i));
    waiter.join();
    expectPacket(reply, 0x04, static_cast<uint8_t>(round));
    EXPECT_LE(aPacketFifo_GetLength(fifo), 1000u);
    // The waiter takes at most the one reply, so 1500 puts into 1000 slots force at least 500
    // drops whatever was queued before.
    EXPECT_GE(aPacketFifo_GetDropped(fifo) - droppedBefore, 500u);
  }
}

TEST_F(PacketFifo, AwaitTimesOutOrWakesOnPut) {
  // A zero time-out returns at once when nothing is queued.
  EXPECT_EQ(aPacketFifo_Await(fifo, 0), nullptr);
  std::atomic<long> consumer{0};
  aPacket* got = nullptr;
  // The id is captured by value so the thread never reads the fixture's field, which Destroy may
  // zero.
  std::thread waiter([&, id = fifo] {
    consumer = wftest::threadId();
    got = aPacketFifo_Await(id, 20000);
  });
  // The packet is put only once the waiter is seen asleep, so the result shows a wake-up by the
  // put and not a packet that was already there.
  EXPECT_TRUE(wftest::sleepsIn(consumer, {SYS_futex})) << "the waiter never slept";
  const auto start = Clock::now();
  put(fifo, 0x02, 9);
  waiter.join();
  // The wait allows 20 s, so a return within 10 s shows that the put woke the waiter and the
  // time-out did not.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "the put did not wake the waiter";
  expectPacket(got, 0x02, 9);
}

TEST_F(PacketFifo, AwaitFirstFiltersEachPacketOnce) {
  SeenCounter counter;
  put(fifo, 0x02, 1);
  put(fifo, 0x02, 2);
  // Neither queued packet matches, so AwaitFirst returns null after 100 ms and leaves both in
  // place.
  EXPECT_EQ(aPacketFifo_AwaitFirst(fifo, countingAddress4, &counter, 100), nullptr);
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 2u);
  // The counts from the first pass are cleared, so the later check covers the second wait alone.
  counter.seen.clear();

  std::thread producer([&] {
    for (uint8_t i = 10; i < 15; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      put(fifo, 0x02, i);
    }
    put(fifo, 0x04, 99);
  });
  // The second wait filters commands 1, 2, 10 to 14 and 99, which is eight distinct commands, and
  // each must be seen exactly once even though packets arrive while the waiter is waiting.
  expectPacket(aPacketFifo_AwaitFirst(fifo, countingAddress4, &counter, 20000), 0x04, 99);
  producer.join();
  for (const auto& [command, times] : counter.seen) EXPECT_EQ(times, 1) << "command " << int(command);
  EXPECT_EQ(counter.seen.size(), 8u);
  // Seven packets that did not match remain: 1, 2 and 10 to 14.
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 7u);
}

// GetFirst removes only the first match (command 2); DrainPackets removes the one remaining match
// and returns the count, leaving commands 1 and 3 in their order.
TEST_F(PacketFifo, GetFirstAndDrainKeepOthersInOrder) {
  put(fifo, 0x02, 1);
  put(fifo, 0x04, 2);
  put(fifo, 0x02, 3);
  put(fifo, 0x04, 4);
  expectPacket(aPacketFifo_GetFirst(fifo, fromAddress4, nullptr), 0x04, 2);
  EXPECT_EQ(aPacketFifo_DrainPackets(fifo, fromAddress4, nullptr), 1u);
  expectPacket(aPacketFifo_Get(fifo), 0x02, 1);
  expectPacket(aPacketFifo_Get(fifo), 0x02, 3);
  put(fifo, 0x02, 5);
  put(fifo, 0x02, 6);
  EXPECT_EQ(aPacketFifo_DrainPackets(fifo, everything, nullptr), 2u);
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
}

// Two waiters block for up to 60 s, and Destroy must release both with null well within 10 s.
// After that the old id is unknown: Destroy gives aErrNotFound, Put aErrParam, Get null and the
// length 0.
TEST_F(PacketFifo, DestroyWakesWaitersAndUnregisters) {
  std::atomic<int> returned{0};
  std::atomic<long> first{0}, second{0};
  std::vector<std::thread> waiters;
  waiters.emplace_back([&, id = fifo] {
    first = wftest::threadId();
    EXPECT_EQ(aPacketFifo_Await(id, 60000), nullptr);
    ++returned;
  });
  waiters.emplace_back([&, id = fifo] {
    second = wftest::threadId();
    EXPECT_EQ(aPacketFifo_AwaitFirst(id, fromAddress4, nullptr, 60000), nullptr);
    ++returned;
  });
  EXPECT_TRUE(wftest::sleepsIn(first, {SYS_futex}) && wftest::sleepsIn(second, {SYS_futex}))
      << "the waiters never slept";
  const aPacketFifoId old = fifo;
  const auto start = Clock::now();
  ASSERT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(returned, 2);
  EXPECT_EQ(fifo, 0u);
  aPacketFifoId stale = old;
  EXPECT_EQ(aPacketFifo_Destroy(&stale), aErrNotFound);
  // Length 0 means no byte of the data is read; the packet exists only so that Put receives a
  // non-null packet.
  aPacket* packet = aPacket_CreateWithData(0x02, 0, reinterpret_cast<const uint8_t*>(""));
  EXPECT_EQ(aPacketFifo_Put(old, packet), aErrParam);
  aPacket_Destroy(&packet);
  EXPECT_EQ(aPacketFifo_Get(old), nullptr);
  EXPECT_EQ(aPacketFifo_GetLength(old), 0u);
}

// Four producers on addresses 2, 4, 6 and 8 put 200 packets each while two consumers poll with 50
// ms waits until 800 are taken. Since 800 stays under the 1000-slot limit, no drop can explain a
// missing packet.
TEST_F(PacketFifo, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kEach = 200;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) put(fifo, static_cast<uint8_t>(2 + 2 * p), static_cast<uint8_t>(i));
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      while (taken < kProducers * kEach) {
        aPacket* packet = aPacketFifo_Await(fifo, 50);
        if (packet != nullptr) {
          ++taken;
          aPacket_Destroy(&packet);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(taken, kProducers * kEach);
}

// Four threads create 64 FIFOs at once; once sorted, a non-zero first id and no equal neighbours
// show that every id is non-zero and unique.
TEST(PacketFifoRegistry, IdentifiersAreDistinctAndNonZero) {
  std::vector<aPacketFifoId> ids(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { for (int i = t; i < 64; i += 4) ids[i] = aPacketFifo_Create(); });
  for (auto& thread : threads) thread.join();
  std::sort(ids.begin(), ids.end());
  EXPECT_NE(ids.front(), 0u);
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  for (auto id : ids) EXPECT_EQ(aPacketFifo_Destroy(&id), aErrNone);
}

}  // namespace
