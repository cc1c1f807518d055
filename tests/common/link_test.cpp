#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "common/aLink.h"
#include "common/aLinkCore.h"
#include "common/aPacketLog.h"
#include "module_peer.h"
#include "support/thread_sleeps.h"

namespace {

using wftest::Bytes;
using wftest::ModulePeer;
using Clock = std::chrono::steady_clock;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const Bytes kRouteOn{0xAF, 0x01, 0x01};
const Bytes kRouteOff{0xAF, 0x01, 0x00};
const Bytes kQuery{0xAD, 0x00};

aPacket* makePacket(const Bytes& framed) {
  return aPacket_CreateWithData(framed[0], framed[1], framed.data() + 2);
}

uint8_t commandFive(const aPacket* packet, const void*) { return packet->length >= 1 && packet->data[0] == 0x05; }

// Waits (bounded) until the link reports `status`.
bool awaitStatus(aLinkRef link, aLinkStatus status) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (aLink_GetStatus(link) != status) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A module behind a loopback TCP port, and a link to it.
class TcpLink : public ::testing::Test {
 protected:
  void SetUp() override {
    const int listener = ModulePeer::listenLoopback(&port);
    peer = std::make_unique<ModulePeer>(listener, true);
    link = aLink_CreateTCPIP(kLoopback, port);
    ASSERT_NE(link, 0u);
  }
  void TearDown() override {
    if (link != 0) aLink_Destroy(&link);
  }
  uint16_t port = 0;
  std::unique_ptr<ModulePeer> peer;
  aLinkRef link = 0;
};

TEST_F(TcpLink, SynchronisesAndCarriesPacketsBothWays) {
  EXPECT_EQ(aLink_GetStatus(link), LINK_RUNNING);
  EXPECT_TRUE(peer->awaitPacket(kRouteOn));
  ASSERT_EQ(aLink_Sync(link), aErrNone);
  EXPECT_GE(peer->count(kQuery), 6u);
  EXPECT_EQ(aLink_GetStatus(link), LINK_RUNNING);
  EXPECT_EQ(aLink_GetPacket(link), nullptr) << "handshake answers are drained";

  aPacket* request = makePacket({0x06, 0x03, 0x03, 0x01, 0x00});
  ASSERT_EQ(aLink_PutPacket(link, request), aErrNone);
  aPacket_Destroy(&request);
  EXPECT_TRUE(peer->awaitPacket({0x06, 0x03, 0x03, 0x01, 0x00}));

  peer->inject({0x06, 0x02, 0x05, 0x00});
  aPacket* reply = aLink_AwaitFirst(link, commandFive, nullptr, 20000);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->address, 0x06);
  EXPECT_EQ(reply->length, 2);
  aPacket_Destroy(&reply);
}

TEST_F(TcpLink, AnswersHeartbeatsWithoutDeliveringThem) {
  ASSERT_EQ(aLink_Sync(link), aErrNone);
  const struct {
    Bytes beat, answer;
  } cases[] = {
      {{0x06, 0x02, 0x00, 0x00}, {0x06, 0x02, 0x00, 0x02}},
      {{0x06, 0x02, 0x00, 0x01}, {0x06, 0x02, 0x00, 0x03}},
      {{0x06, 0x02, 0x00, 0x07}, {0x06, 0x02, 0x00, 0x09}},
  };
  for (const auto& c : cases) {
    peer->inject(c.beat);
    EXPECT_TRUE(peer->awaitPacket(c.answer));
  }
  EXPECT_EQ(aLink_GetPacket(link), nullptr);
}

// The gate of a filter that counts and consumes everything.
struct Consumer {
  std::mutex lock;
  std::condition_variable seen;
  int count = 0;
};
bool consumeAll(const aPacket*, void* reference) {
  auto* consumer = static_cast<Consumer*>(reference);
  std::lock_guard<std::mutex> guard(consumer->lock);
  ++consumer->count;
  consumer->seen.notify_all();
  return true;
}

TEST_F(TcpLink, UserFilterConsumesBeforeHeartbeatsAndCallers) {
  ASSERT_EQ(aLink_Sync(link), aErrNone);
  Consumer consumer;
  ASSERT_EQ(aLink_InstallUserPacketFilter(link, consumeAll, &consumer), aErrNone);
  peer->inject({0x06, 0x02, 0x00, 0x00, 0x06, 0x02, 0x05, 0x00});
  {
    std::unique_lock<std::mutex> guard(consumer.lock);
    ASSERT_TRUE(consumer.seen.wait_for(guard, std::chrono::seconds(20), [&] { return consumer.count == 2; }));
  }
  ASSERT_EQ(aLink_InstallUserPacketFilter(link, nullptr, nullptr), aErrNone);
  // Removing the filter brings heartbeats back; the consumed one was never answered.
  peer->inject({0x06, 0x02, 0x00, 0x01});
  EXPECT_TRUE(peer->awaitPacket({0x06, 0x02, 0x00, 0x03}));
  EXPECT_EQ(peer->count({0x06, 0x02, 0x00, 0x02}), 0u);
  EXPECT_EQ(aLink_GetPacket(link), nullptr);
}

// A filter of one holder of a shared link: consumes the packets of its command.
struct CommandConsumer {
  uint8_t command;
  std::atomic<int> count{0};
};
bool consumeCommand(const aPacket* packet, void* reference) {
  auto* consumer = static_cast<CommandConsumer*>(reference);
  if (packet->length < 1 || packet->data[0] != consumer->command) return false;
  ++consumer->count;
  return true;
}

uint8_t commandOf(const aPacket* packet, const void* reference) {
  return packet->length >= 1 && packet->data[0] == *static_cast<const uint8_t*>(reference);
}

// Expects the packet of `command` to reach the receive queue.
void expectQueued(aLinkRef link, uint8_t command) {
  aPacket* packet = aLink_AwaitFirst(link, commandOf, &command, 20000);
  ASSERT_NE(packet, nullptr) << static_cast<int>(command);
  aPacket_Destroy(&packet);
}

// Holders of one link each add and remove a filter of their own; the filters
// belong to the holders, so a reset of the link keeps them.
TEST_F(TcpLink, FiltersOfSeveralHoldersEachTakeTheirOwnAndOutliveAReset) {
  ASSERT_EQ(aLink_Sync(link), aErrNone);
  CommandConsumer five{0x05}, seven{0x07};
  ASSERT_EQ(aLink_AddUserPacketFilter(link, consumeCommand, &five), aErrNone);
  ASSERT_EQ(aLink_AddUserPacketFilter(link, consumeCommand, &seven), aErrNone);
  ASSERT_EQ(aLink_AddUserPacketFilter(link, consumeCommand, &seven), aErrNone) << "once per filter and reference";
  EXPECT_EQ(aLink_AddUserPacketFilter(link, nullptr, &seven), aErrParam);
  peer->inject({0x06, 0x01, 0x05, 0x06, 0x01, 0x07, 0x06, 0x01, 0x09});
  expectQueued(link, 0x09);
  EXPECT_EQ(five.count, 1);
  EXPECT_EQ(seven.count, 1);

  EXPECT_EQ(aLink_RemoveUserPacketFilter(link, consumeCommand, &seven), aErrNone);
  EXPECT_EQ(aLink_RemoveUserPacketFilter(link, consumeCommand, &seven), aErrNotFound) << "nobody else's goes";
  peer->inject({0x06, 0x01, 0x05, 0x06, 0x01, 0x07});
  expectQueued(link, 0x07);
  EXPECT_EQ(five.count, 2);

  ASSERT_EQ(aLink_Reset(link), aErrNone);
  ASSERT_TRUE(peer->awaitConnections(2));
  peer->inject({0x06, 0x01, 0x05, 0x06, 0x01, 0x09});
  expectQueued(link, 0x09);
  EXPECT_EQ(five.count, 3) << "the filter outlived the reset";
  ASSERT_EQ(aLink_InstallUserPacketFilter(link, nullptr, nullptr), aErrNone);
  peer->inject({0x06, 0x01, 0x05});
  expectQueued(link, 0x05);
}

TEST_F(TcpLink, HandshakeNeedsTwoMatchingAnswers) {
  peer->setAnswering(false);
  auto sync = std::async(std::launch::async, [&] { return aLink_Sync(link); });
  ASSERT_TRUE(peer->awaitPacket(kQuery, 6));
  peer->inject({0x06, 0x00, 0x08, 0x00});
  // The mismatch costs the handshake a restart: six new queries.
  ASSERT_TRUE(peer->awaitPacket(kQuery, 12));
  EXPECT_EQ(aLink_GetStatus(link), LINK_SYNCING);
  // Callers are not kept waiting on a link out of step, and their packets
  // do not go out: an answer to one would start the handshake again.
  const auto start = Clock::now();
  EXPECT_EQ(aLink_AwaitFirst(link, commandFive, nullptr, 20000), nullptr);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  aPacket* refused = makePacket({0x06, 0x02, 0x05, 0x07});
  EXPECT_EQ(aLink_PutPacket(link, refused), aErrNotReady);
  aPacket_Destroy(&refused);
  peer->inject({0x05});  // odd: restarts at once
  peer->inject({0x06, 0x00, 0x06, 0x00});
  EXPECT_EQ(sync.get(), aErrNone);
  EXPECT_EQ(aLink_GetStatus(link), LINK_RUNNING);
  aPacket* taken = makePacket({0x06, 0x02, 0x05, 0x08});
  EXPECT_EQ(aLink_PutPacket(link, taken), aErrNone);
  aPacket_Destroy(&taken);
  EXPECT_TRUE(peer->awaitPacket({0x06, 0x02, 0x05, 0x08}));
  EXPECT_EQ(peer->count({0x06, 0x02, 0x05, 0x07}), 0u);
}

TEST_F(TcpLink, ResynchronisesAfterGarbage) {
  ASSERT_EQ(aLink_Sync(link), aErrNone);
  const size_t before = peer->count(kQuery);
  peer->inject({0x07, 0x33, 0x00});  // an odd address: out of step
  ASSERT_TRUE(peer->awaitPacket(kQuery, before + 6));
  ASSERT_TRUE(awaitStatus(link, LINK_RUNNING));
  aLink_DrainPackets(link, nullptr, nullptr);
  peer->inject({0x06, 0x02, 0x05, 0x01});
  aPacket* reply = aLink_AwaitFirst(link, commandFive, nullptr, 20000);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->data[1], 0x01);
  aPacket_Destroy(&reply);
}

TEST_F(TcpLink, StopSendsRouteOffLast) {
  ASSERT_TRUE(peer->awaitPacket(kRouteOn));
  aPacket* packet = makePacket({0x06, 0x01, 0x42});
  aLink_PutPacket(link, packet);
  aPacket_Destroy(&packet);
  ASSERT_EQ(aLink_Destroy(&link), aErrNone);
  EXPECT_EQ(link, 0u);
  ASSERT_TRUE(peer->awaitPacket(kRouteOff));
  const auto packets = peer->packets();
  EXPECT_EQ(packets.back(), kRouteOff);
}

// A caller's packet goes straight out when nothing is queued and through the
// output thread otherwise (route packets are always queued); either way it
// never overtakes one put before it.
TEST_F(TcpLink, PacketsLeaveInTheOrderPutWhetherQueuedOrNot) {
  ASSERT_TRUE(peer->awaitPacket(kRouteOn));
  constexpr uint8_t kRounds = 200;
  for (uint8_t round = 0; round < kRounds; ++round) {
    ASSERT_EQ(aLink_ForceRoute(link, 0x80), aErrNone);
    aPacket* packet = makePacket({0x06, 0x02, 0x42, round});
    ASSERT_EQ(aLink_PutPacket(link, packet), aErrNone);
    aPacket_Destroy(&packet);
  }
  ASSERT_TRUE(peer->awaitPacket({0x06, 0x02, 0x42, kRounds - 1}));
  std::vector<Bytes> ours;
  for (const Bytes& packet : peer->packets()) {
    if (packet == Bytes{0xAF, 0x01, 0x80} || (packet.size() == 4 && packet[2] == 0x42)) ours.push_back(packet);
  }
  ASSERT_EQ(ours.size(), 2u * kRounds);
  for (uint8_t round = 0; round < kRounds; ++round) {
    EXPECT_EQ(ours[2 * round], (Bytes{0xAF, 0x01, 0x80})) << "round " << int{round};
    EXPECT_EQ(ours[2 * round + 1], (Bytes{0x06, 0x02, 0x42, round})) << "round " << int{round};
  }
}

uint8_t fromCaller(const aPacket* packet, const void* caller) {
  return packet->length == 3 && packet->data[0] == 0x05 && packet->data[1] == *static_cast<const uint8_t*>(caller);
}
uint8_t nothing(const aPacket*, const void*) { return 0; }

// A caller awaiting a reply reads the link himself, one caller at a time:
// two conversations at once each get their own replies in order, a caller
// waiting for what never comes holds neither up, and heartbeats are answered
// throughout.
TEST_F(TcpLink, ConversationsFromSeveralThreadsEachGetTheirReplies) {
  ASSERT_EQ(aLink_Sync(link), aErrNone);
  peer->setResponder([](const Bytes& packet) -> std::vector<Bytes> {
    if (packet.size() == 5 && packet[2] == 0x05) return {{0x06, 0x03, 0x05, packet[3], packet[4]}};
    return {};
  });
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  auto converse = [&](uint8_t caller) {
    for (int round = 0; round < kRounds; ++round) {
      aPacket* request = makePacket({0x06, 0x03, 0x05, caller, static_cast<uint8_t>(round)});
      aLink_PutPacket(link, request);
      aPacket_Destroy(&request);
      aPacket* reply = aLink_AwaitFirst(link, fromCaller, &caller, 20000);
      if (reply == nullptr || reply->data[2] != static_cast<uint8_t>(round)) ++wrong;
      aPacket_Destroy(&reply);
    }
  };
  std::thread waiting([&] { EXPECT_EQ(aLink_AwaitFirst(link, nothing, nullptr, 500), nullptr); });
  std::thread first(converse, 1), second(converse, 2);
  for (uint8_t beat = 0x10; beat < 0x20; ++beat) {
    peer->inject({0x06, 0x02, 0x00, beat});
    EXPECT_TRUE(peer->awaitPacket({0x06, 0x02, 0x00, static_cast<uint8_t>(beat + 2)})) << "heartbeat " << int{beat};
  }
  first.join();
  second.join();
  waiting.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(aLink_GetPacket(link), nullptr);
}

// A caller reading the link for his reply lets go when the link is destroyed under him.
TEST_F(TcpLink, DestroyEndsAnAwaitUnderWay) {
  ASSERT_EQ(aLink_Sync(link), aErrNone);
  std::atomic<long> caller{0};
  auto waiting = std::async(std::launch::async, [id = link, &caller] {
    caller = wftest::threadId();
    return aLink_AwaitFirst(id, nothing, nullptr, 60000);
  });
  EXPECT_TRUE(wftest::sleepsIn(caller, {SYS_futex})) << "the caller never slept on the link";
  ASSERT_EQ(aLink_Destroy(&link), aErrNone);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), nullptr);
}

TEST_F(TcpLink, LostModuleLeavesRunningAndResetRebuildsTheStream) {
  ASSERT_TRUE(peer->awaitPacket(kRouteOn));
  peer->dropConnection(false);  // a module restart: the one reconnection succeeds
  ASSERT_TRUE(peer->awaitConnections(2));
  peer->inject({0x06, 0x02, 0x05, 0x00});
  aPacket* reply = aLink_AwaitFirst(link, commandFive, nullptr, 20000);
  ASSERT_NE(reply, nullptr) << "the link still runs";
  aPacket_Destroy(&reply);

  ASSERT_EQ(aLink_Reset(link), aErrNone);
  ASSERT_TRUE(peer->awaitConnections(3));
  EXPECT_EQ(aLink_GetStatus(link), LINK_RUNNING);

  peer->dropConnection(true);  // gone for good
  EXPECT_TRUE(awaitStatus(link, LINK_IO_ERROR));
  EXPECT_EQ(aLink_Reset(link), aErrResource) << "nothing listens any more";
  EXPECT_EQ(aLink_GetStatus(link), LINK_NO_STREAM);
}

// Resets from two threads and handshakes while a caller's traffic flows:
// each replacement of the stream, the FIFOs and the packet under assembly
// happens whole, under the link's lifecycle lock, and afterwards the link
// runs and carries packets again.
TEST_F(TcpLink, ResetsAndHandshakesWhileTrafficFlows) {
  ASSERT_TRUE(peer->awaitPacket(kRouteOn));
  peer->setResponder([](const Bytes& packet) -> std::vector<Bytes> {
    if (packet.size() >= 3 && packet[2] == 0x05) return {{0x06, 0x02, 0x05, 0x01}};
    return {};
  });
  std::atomic<bool> stop{false};
  std::atomic<int> replies{0};
  std::thread traffic([&] {
    while (!stop) {
      aPacket* request = makePacket({0x06, 0x02, 0x05, 0x00});
      aLink_PutPacket(link, request);
      aPacket_Destroy(&request);
      if (aPacket* reply = aLink_AwaitFirst(link, commandFive, nullptr, 100)) {
        ++replies;
        aPacket_Destroy(&reply);
      }
      aLink_GetStatus(link);
    }
  });
  // Each step says what failed and in which state the link was: a reset
  // whose restart saw no running link in 2 s (aErrIndexRange), a handshake
  // that did not complete in 2 s (aErrNotReady: the replies to the traffic,
  // which goes on unpaced while the link syncs, fell between the module's
  // address answers again and again, each time restarting the handshake), a
  // stream that could not be rebuilt.
  const auto step = [&](const char* what, int i, aErr err) {
    return std::string(what) + " " + std::to_string(i) + ": " + aError_GetErrorText(err) + ", link status " +
           std::to_string(aLink_GetStatus(link)) + ", " + std::to_string(replies.load()) + " replies so far, " +
           std::to_string(peer->count(kQuery)) + " address queries (six per handshake started)";
  };
  std::thread other([&] {
    for (int i = 0; i < 4; ++i) {
      const aErr err = aLink_Reset(link);
      EXPECT_EQ(err, aErrNone) << step("second thread's reset", i, err);
    }
  });
  for (int i = 0; i < 4; ++i) {
    aErr err = aLink_Reset(link);
    EXPECT_EQ(err, aErrNone) << step("reset", i, err);
    err = aLink_Sync(link);
    EXPECT_EQ(err, aErrNone) << step("handshake after reset", i, err);
  }
  other.join();
  const aErr synced = aLink_Sync(link);
  EXPECT_EQ(synced, aErrNone) << step("last handshake", 4, synced);
  EXPECT_EQ(aLink_GetStatus(link), LINK_RUNNING);
  const int before = replies.load();
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (replies.load() <= before && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  traffic.join();
  EXPECT_GT(replies.load(), before) << "no traffic in 20 s after the resets; link status " << aLink_GetStatus(link)
                                    << ", the module saw " << peer->count({0x06, 0x02, 0x05, 0x00}) << " requests";
}

TEST_F(TcpLink, TableCountsHoldersAndKeysByAddressAndPort) {
  EXPECT_EQ(aLink_CreateTCPIP(kLoopback, port), link);
  uint16_t otherPort = 0;
  ModulePeer other(ModulePeer::listenLoopback(&otherPort), true, 0x08);
  aLinkRef second = aLink_CreateTCPIP(kLoopback, otherPort);
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, link);

  aLinkRef holder = link;
  ASSERT_EQ(aLink_Destroy(&holder), aErrNone);
  EXPECT_EQ(holder, 0u);
  EXPECT_EQ(aLink_GetStatus(link), LINK_RUNNING) << "one holder is left";
  const aLinkRef id = link;
  ASSERT_EQ(aLink_Destroy(&link), aErrNone);
  EXPECT_EQ(aLink_GetStatus(id), LINK_NO_STREAM);
  aLinkRef stale = id;
  EXPECT_EQ(aLink_Destroy(&stale), aErrParam);
  EXPECT_EQ(aLink_ForceRoute(id, 1), aErrNotFound);
  EXPECT_EQ(aLink_Destroy(&second), aErrNone);
}

TEST_F(TcpLink, PacketDebugLogRecordsBothDirections) {
  EXPECT_EQ(aLink_PacketDebug_Disable(link), aErrNotReady);
  uint32_t length = 30;
  uint8_t type = 0, bytes[30];
  EXPECT_EQ(aLink_PacketDebug_Read(link, &type, &length, bytes), aErrNotReady);
  ASSERT_EQ(aLink_PacketDebug_SetLogSize(link, 4096), aErrNone);
  ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, 1024), aErrBusy);
  ASSERT_TRUE(peer->awaitPacket(kRouteOn));

  aPacket* packet = makePacket({0x06, 0x01, 0x42});
  aLink_PutPacket(link, packet);
  aPacket_Destroy(&packet);
  ASSERT_TRUE(peer->awaitPacket({0x06, 0x01, 0x42}));
  peer->inject({0x06, 0x02, 0x05, 0x09});
  aPacket* reply = aLink_AwaitFirst(link, commandFive, nullptr, 20000);
  ASSERT_NE(reply, nullptr);
  aPacket_Destroy(&reply);

  std::vector<std::pair<uint8_t, Bytes>> records;
  for (;;) {
    length = sizeof bytes;
    if (aLink_PacketDebug_Read(link, &type, &length, bytes) != aErrNone) break;
    records.emplace_back(type, Bytes(bytes, bytes + length));
  }
  const std::pair<uint8_t, Bytes> sent{aPACKETLOG_WRITTEN, {0x06, 0x01, 0x42}};
  const std::pair<uint8_t, Bytes> received{aPACKETLOG_RECEIVED, {0x06, 0x02, 0x05, 0x09}};
  EXPECT_NE(std::find(records.begin(), records.end(), sent), records.end());
  EXPECT_NE(std::find(records.begin(), records.end(), received), records.end());
  EXPECT_EQ(aLink_PacketDebug_Write(link, aPACKETLOG_TEXT, 2, reinterpret_cast<const uint8_t*>("hi")), aErrNone);
  length = 1;
  EXPECT_EQ(aLink_PacketDebug_Read(link, &type, &length, bytes), aErrOverrun);
  EXPECT_EQ(length, 2u);
}

TEST(PacketLog, RingBoundsAndDropsOldestFirst) {
  aPacketLog* log = aPacketLog_Create(16);
  ASSERT_NE(log, nullptr);
  const uint8_t data[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  EXPECT_EQ(aPacketLog_Put(log, 1, 14, data), aErrOverrun);
  uint32_t length = 16;
  uint8_t type = 0, out[16];
  EXPECT_EQ(aPacketLog_Get(log, &type, &length, out), aErrNotFound);
  EXPECT_EQ(aPacketLog_Put(log, 1, 13, data), aErrNone);
  EXPECT_EQ(aPacketLog_Put(log, 2, 3, data), aErrNone);  // drops the 13-byte record
  length = sizeof out;
  ASSERT_EQ(aPacketLog_Get(log, &type, &length, out), aErrNone);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(out[2], 3);
  // Many small records wrap the ring; only the newest survive, in order.
  for (uint8_t i = 0; i < 20; ++i) ASSERT_EQ(aPacketLog_Put(log, i, 1, &i), aErrNone);
  std::vector<uint8_t> kept;
  for (;;) {
    length = sizeof out;
    if (aPacketLog_Get(log, &type, &length, out) != aErrNone) break;
    EXPECT_EQ(type, out[0]);
    kept.push_back(out[0]);
  }
  EXPECT_EQ(kept, (std::vector<uint8_t>{15, 16, 17, 18, 19}));
  EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
  EXPECT_EQ(log, nullptr);
}

// A stream whose writes wait at a gate, so a test can queue packets behind a write.
struct GatedSink {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int entered = 0;
  std::vector<size_t> writes;
};
aErr gatedWrite(const uint8_t*, size_t length, void* reference) {
  auto* sink = static_cast<GatedSink*>(reference);
  std::unique_lock<std::mutex> guard(sink->lock);
  ++sink->entered;
  sink->changed.notify_all();
  sink->changed.wait_for(guard, std::chrono::seconds(30), [&] { return sink->open; });
  sink->writes.push_back(length);
  sink->changed.notify_all();
  return aErrNone;
}
aErr gatedPut(uint8_t byte, void* reference) { return gatedWrite(&byte, 1, reference); }
aErr silentGet(uint8_t*, void*) { return aErrNotReady; }
aErr idleWait(unsigned long timeoutMs, void*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
  return aErrNotReady;
}

TEST(LinkOutput, PoolsQueuedPacketsIntoBatchesOf4096Bytes) {
  GatedSink sink;
  aStreamRef stream = aStream_Create(silentGet, gatedPut, gatedWrite, nullptr, &sink);
  aStream_SetWait(stream, idleWait);
  aLinkRef link = aLink_Create(stream);
  ASSERT_NE(link, 0u);
  {
    // The route-on packet is being written; everything else queues behind it.
    std::unique_lock<std::mutex> guard(sink.lock);
    ASSERT_TRUE(sink.changed.wait_for(guard, std::chrono::seconds(20), [&] { return sink.entered == 1; }));
  }
  ASSERT_EQ(aLink_EnablePooledPackets(link, true), aErrNone);
  Bytes framed(30, 0x11);
  framed[0] = 0x06;
  framed[1] = 28;
  aPacket* packet = makePacket(framed);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(aLink_PutPacket(link, packet), aErrNone);
  aPacket_Destroy(&packet);
  {
    std::unique_lock<std::mutex> guard(sink.lock);
    sink.open = true;
    sink.changed.notify_all();
    ASSERT_TRUE(sink.changed.wait_for(guard, std::chrono::seconds(20), [&] { return sink.writes.size() >= 3; }));
    EXPECT_EQ(sink.writes, (std::vector<size_t>{3, 136 * 30, 64 * 30}));
  }
  EXPECT_EQ(aLink_Destroy(&link), aErrNone);
}

// A stream whose writes fail once told to, as a socket, USB or serial write does when the module goes.
struct FailingSink {
  std::atomic<bool> failing{false};
  std::atomic<int> writes{0};
};
aErr failingWrite(const uint8_t*, size_t, void* reference) {
  auto* sink = static_cast<FailingSink*>(reference);
  ++sink->writes;
  return sink->failing ? aErrIO : aErrNone;
}
aErr failingPut(uint8_t byte, void* reference) { return failingWrite(&byte, 1, reference); }

// A failed write reaches the caller: at once when the caller writes, and at
// the next put when the output thread wrote (pooled), once.
TEST(LinkOutput, FailedWritesAreReportedToTheCaller) {
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "written through");
    FailingSink sink;
    aStreamRef stream = aStream_Create(silentGet, failingPut, failingWrite, nullptr, &sink);
    aStream_SetWait(stream, idleWait);
    aLinkRef link = aLink_Create(stream);
    ASSERT_NE(link, 0u);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (sink.writes == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(sink.writes, 0) << "the route-on packet was written";
    ASSERT_EQ(aLink_EnablePooledPackets(link, pooled), aErrNone);
    aPacket* packet = makePacket({0x06, 0x02, 0x05, 0x00});
    ASSERT_EQ(aLink_PutPacket(link, packet), aErrNone);
    sink.failing = true;
    aErr err = aLink_PutPacket(link, packet);
    while (err == aErrNone && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      err = aLink_PutPacket(link, packet);
    }
    EXPECT_EQ(err, aErrIO);
    if (!pooled) {
      EXPECT_EQ(aLink_PutPacket(link, packet), aErrIO) << "each failed write of the caller is its own";
    }
    sink.failing = false;
    // Once the stream writes again, so does the link: a failure is told once.
    err = aLink_PutPacket(link, packet);
    while (pooled && err != aErrNone && Clock::now() < deadline) err = aLink_PutPacket(link, packet);
    EXPECT_EQ(err, aErrNone);
    aPacket_Destroy(&packet);
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
  }
}

class SerialLink : public ::testing::Test {
 protected:
  void SetUp() override {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    path = name;
    peer = std::make_unique<ModulePeer>(master, false);
  }
  std::string path;
  std::unique_ptr<ModulePeer> peer;
};

TEST_F(SerialLink, RefusesUnknownRatesAndRunsOverAPseudoTerminal) {
  EXPECT_EQ(aLink_CreateSerial(7, path.c_str(), 14400), 0u);
  aLinkRef link = aLink_CreateSerial(7, path.c_str(), 9600);
  ASSERT_NE(link, 0u);
  EXPECT_EQ(aLink_CreateSerial(7, path.c_str(), 9600), link);
  ASSERT_EQ(aLink_Sync(link), aErrNone);
  peer->inject({0x06, 0x02, 0x00, 0x00});
  EXPECT_TRUE(peer->awaitPacket({0x06, 0x02, 0x00, 0x02}));
  peer->inject({0x06, 0x02, 0x05, 0x00});
  aPacket* reply = aLink_AwaitFirst(link, commandFive, nullptr, 20000);
  EXPECT_NE(reply, nullptr);
  aPacket_Destroy(&reply);
  aLinkRef second = link;
  aLink_Destroy(&second);
  aLink_Destroy(&link);
  EXPECT_TRUE(peer->awaitPacket(kRouteOff));
}

// A link whose last holder let go is being destroyed: no one holds it again,
// neither by its key nor by its ID.
TEST(LinkTable, ALinkThatLostItsLastHolderIsNeverHeldAgain) {
  using namespace aLinkCore;
  const aLinkRef id = sCreate(0x0A0B0C0D, 77, aLINK_KIND_TCPIP);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(sHoldEntryByKey(aLINK_KIND_TCPIP, 0x0A0B0C0D, 77), 0u) << "not yet held by its creator";
  EXPECT_EQ(sChangeUseCount(id, 1), 1);
  EXPECT_EQ(sHoldEntryByKey(aLINK_KIND_TCPIP, 0x0A0B0C0D, 77), id);
  EXPECT_EQ(sChangeUseCount(id, -1), 1);
  EXPECT_EQ(sChangeUseCount(id, -1), 0);
  EXPECT_EQ(sHoldEntryByKey(aLINK_KIND_TCPIP, 0x0A0B0C0D, 77), 0u);
  EXPECT_LT(sChangeUseCount(id, 1), 0) << "a count of 0 is not revived";
  EXPECT_NE(sExtractEntry(id), nullptr);
}

// Holders come and go on one link from several threads, its count often
// reaching 0: whoever is handed the link holds a live one, and each holder's
// destroy is its own (a link being destroyed is never handed out again).
TEST(LinkTable, HoldersComingAndGoingAlwaysGetALiveLink) {
  uint16_t port = 0;
  ModulePeer peer(ModulePeer::listenLoopback(&port), true);
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<int> faults{0};
  std::vector<std::thread> holders;
  for (int t = 0; t < kThreads; ++t) {
    holders.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        aLinkRef link = aLink_CreateTCPIP(kLoopback, port);
        if (link == 0) {
          ++faults;
          continue;
        }
        if (aLink_GetStatus(link) == LINK_NO_STREAM) ++faults;
        if (aLink_Destroy(&link) != aErrNone) ++faults;
      }
    });
  }
  for (std::thread& holder : holders) holder.join();
  EXPECT_EQ(faults, 0);
}

TEST(Link, RefusesUnknownIds) {
  EXPECT_EQ(aLink_Start(12345678), aErrParam);
  EXPECT_EQ(aLink_Sync(12345678), aErrParam);
  EXPECT_EQ(aLink_Reset(12345678), aErrParam);
  EXPECT_EQ(aLink_GetStatus(12345678), LINK_NO_STREAM);
  EXPECT_EQ(aLink_PutPacket(12345678, nullptr), aErrParam);
  EXPECT_EQ(aLink_AwaitFirst(12345678, commandFive, nullptr, 10), nullptr);
  EXPECT_EQ(aLink_Create(nullptr), 0u);
  EXPECT_EQ(aLink_CreateUSB(0), 0u);
}

}  // namespace
