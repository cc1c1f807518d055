// Streams, store slots and factory data of the object layer against the
// module simulator, over TCP/IP and over the virtual USB bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "../common/wfsim_process.h"
#include "direct_link.h"
#include "cpp/Entity.h"
#include "cpp/Module.h"
#include "support/eventually.h"
#include "support/process.h"

namespace {

using Quorvant::Wrenfield::EntityClass;
using Quorvant::Wrenfield::Link;
using Quorvant::Wrenfield::Module;
using Quorvant::Wrenfield::StreamStatusEntry;
using wftest::eventually;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 6;
constexpr uint8_t kSystem = 0x03;
constexpr uint8_t kAny = 0xFF;

// The values the module streams: every sample type, the byte-string type last.
struct StreamedValue {
  uint8_t option;
  uint8_t subindex;
  uint8_t type;
  uint32_t value;
};
const StreamedValue kStreamed[] = {
    {4, 0, 1, 0x7F}, {12, 0, 2, 5000}, {27, 0, 3, 0x80000001}, {31, 1, 5, 9},
    {31, 2, 6, 0xBEEF}, {33, 7, 7, 123456}, {32, 0, 4, 0},
};

struct Transport {
  const char* name;
  bool usb;
};

std::string config(const Transport& transport, const wftest::TempDir& dir) {
  const std::string link = transport.usb
                               ? R"({"type": "usb"})"
                               : R"({"type": "tcp", "address": "127.0.0.1", "discovery": {"interface": "198.51.100.1"}})";
  const std::string bus = transport.usb ? R"("virtual_bus": {"socket": ")" + (dir / "vbus.sock") + "\"}," : "";
  return "{" + bus + R"("modules": [{
    "serial": "40F5849A", "model": "IOModule", "address": 6, "transports": [)" + link + R"(],
    "streams": {"values": [
      {"command": 3, "option": 4, "bits": 8, "value": 127},
      {"command": 3, "option": 12, "bits": 16, "value": 5000},
      {"command": 3, "option": 27, "bits": 32, "value": 2147483649},
      {"command": 3, "option": 31, "subindex": 1, "bits": 8, "value": 9},
      {"command": 3, "option": 31, "subindex": 2, "bits": 16, "value": 48879},
      {"command": 3, "option": 33, "subindex": 7, "bits": 32, "value": 123456},
      {"command": 3, "option": 32, "bytes": "hi"}]},
    "store": {"file": ")" + (dir / "slots.txt") + R"(", "slots": [
      {"store": 0, "slot": 0, "capacity": 200, "contents": "hello"},
      {"store": 0, "slot": 1, "capacity": 30, "contents": "abcdefghijklmnopqrstuvwxyz0123"},
      {"store": 0, "slot": 2, "capacity": 64, "contents": "0123456789abcdefghijklmnopqrstuvwxyzABCD"}]},
    "factory": [{"index": 0, "capacity": 200, "contents": "calibration"}, {"index": 1, "capacity": 60}, {"index": 3, "capacity": 52}]
  }]})";
}

// What the stream callbacks saw, and on which threads.
struct Samples {
  std::mutex lock;
  std::vector<aPacket> packets;
  std::vector<std::thread::id> threads;

  size_t size() {
    std::lock_guard<std::mutex> guard(lock);
    return packets.size();
  }
  // The value of the latest sample of an option (without a subindex).
  uint32_t last(uint8_t option) {
    std::lock_guard<std::mutex> guard(lock);
    uint32_t value = 0;
    for (const aPacket& packet : packets) {
      if ((packet.data[1] & 0x3F) == option) Link::getStreamSample(&packet, nullptr, &value, nullptr);
    }
    return value;
  }
  // The sample types seen per (option, subindex).
  std::map<std::pair<uint8_t, uint8_t>, uint8_t> kinds() {
    std::lock_guard<std::mutex> guard(lock);
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> seen;
    for (const aPacket& packet : packets) {
      uint8_t subindex = 0;
      Link::getStreamSample(&packet, nullptr, nullptr, &subindex);
      seen[{static_cast<uint8_t>(packet.data[1] & 0x3F), subindex}] = Link::getStreamPacketType(&packet);
    }
    return seen;
  }
};

uint8_t onSample(const aPacket* packet, void* user) {
  auto* samples = static_cast<Samples*>(user);
  std::lock_guard<std::mutex> guard(samples->lock);
  samples->packets.push_back(*packet);
  samples->threads.push_back(std::this_thread::get_id());
  return 0;
}

std::vector<uint8_t> pattern(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

class StreamsAgainstWfsim : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    sim = std::make_unique<wftest::Wfsim>(config(GetParam(), dir), dir);
    if (GetParam().usb) setenv("WRENFIELD_VIRTUAL_BUS", (dir / "vbus.sock").c_str(), 1);
    module = std::make_unique<Module>(0x02);
    ASSERT_EQ(module->setConfig(wftest::directLink()), aErrNone);
    ASSERT_EQ(module->connect(GetParam().usb ? USB : TCPIP, kSerial), aErrNone);
    ASSERT_EQ(module->getModuleAddress(), kAddress);
    link = module->getLink();
    system.init(module.get(), kSystem, 0);
  }
  void TearDown() override {
    module.reset();
    unsetenv("WRENFIELD_VIRTUAL_BUS");
  }

  wftest::TempDir dir;
  std::unique_ptr<wftest::Wfsim> sim;
  Samples samples;  // outlives the module and its stream callbacks
  std::unique_ptr<Module> module;
  Link* link = nullptr;
  EntityClass system;
};

TEST_P(StreamsAgainstWfsim, AWildcardSubscriptionReceivesEveryOptionAndServesItsValues) {
  ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, kAny, 0, true, onSample, &samples), aErrNone);
  uint8_t streaming = 0;
  EXPECT_EQ(link->isLinkStreaming(kAddress, &streaming), aErrNone);
  EXPECT_EQ(streaming, 1);
  ASSERT_TRUE(eventually([&] { return samples.kinds().size() == std::size(kStreamed); })) << samples.size();
  const auto kinds = samples.kinds();
  for (const StreamedValue& streamed : kStreamed) {
    SCOPED_TRACE(streamed.option);
    EXPECT_EQ(kinds.at({streamed.option, streamed.subindex}), streamed.type);
    uint32_t value = 0;
    const aErr first = link->getStreamValue(kAddress, kSystem, streamed.option, 0, streamed.subindex, &value);
    if (streamed.type == 4) {
      EXPECT_EQ(first, aErrNotFound) << "a byte-string stream carries no value";
      continue;
    }
    EXPECT_EQ(first, aErrNone);
    EXPECT_EQ(value, streamed.value);
    EXPECT_EQ(link->getStreamValue(kAddress, kSystem, streamed.option, 0, streamed.subindex, &value),
              aErrStreamStale);
    EXPECT_EQ(value, streamed.value);
  }
  {
    std::lock_guard<std::mutex> guard(samples.lock);
    for (std::thread::id thread : samples.threads) {
      EXPECT_NE(thread, std::this_thread::get_id());
      EXPECT_EQ(thread, samples.threads.front()) << "every callback runs on the stream worker";
    }
  }

  // The entity's get is served from the stream: the value was read already.
  uint32_t temperature = 0;
  EXPECT_EQ(system.getUEI32(27, &temperature), aErrStreamStale);
  EXPECT_EQ(temperature, 0x80000001u);
  StreamStatusEntry entries[8];
  size_t count = 0;
  EXPECT_EQ(system.getStreamStatus(entries, std::size(entries), &count), aErrNone);
  EXPECT_EQ(count, std::size(kStreamed) - 1);
  EXPECT_EQ(system.getStreamStatus(entries, 2, &count), aErrSize);

  // A change goes out at once and is fresh again.
  ASSERT_EQ(sim->command("stream set 2 99"), "ok");
  ASSERT_TRUE(eventually([&] {
    uint32_t value = 0;
    return link->getStreamValue(kAddress, kSystem, 27, 0, 0, &value) == aErrNone && value == 99;
  }));

  // A 16-bit sample of the 8-bit length still reaches the callback but is no value.
  ASSERT_TRUE(eventually([&] { return samples.last(27) == 99; })) << "the change's callback ran";
  const size_t before = samples.size();
  ASSERT_EQ(sim->command("inject 060E 030C4002 0000000000000001 55 00"), "ok");
  ASSERT_TRUE(eventually([&] { return samples.size() == before + 1; }));
  uint32_t value = 0;
  EXPECT_EQ(link->getStreamValue(kAddress, kSystem, 12, 0, 0, &value), aErrStreamStale);
  EXPECT_EQ(value, 5000u);
}

// Unsubscribes its own stream from inside its first call.
struct SelfCancelling {
  Link* link = nullptr;
  std::atomic<int> calls{0};
  std::atomic<aErr> result{aErrUnknown};
};

uint8_t cancelOnFirstSample(const aPacket*, void* user) {
  auto* self = static_cast<SelfCancelling*>(user);
  if (self->calls++ == 0) self->result = self->link->registerStreamCallback(kAddress, kSystem, 12, 0, false, nullptr, nullptr);
  return 0;
}

TEST_P(StreamsAgainstWfsim, ACallbackMayUnsubscribeItsOwnStream) {
  SelfCancelling self;
  self.link = link;
  ASSERT_EQ(sim->command("stream rate max"), "ok");
  ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 12, 0, true, cancelOnFirstSample, &self), aErrNone);
  ASSERT_TRUE(eventually([&] { return self.result != aErrUnknown; }));
  EXPECT_EQ(self.result, aErrNone);
  EXPECT_EQ(self.calls, 1) << "no call after the unsubscription";
  EXPECT_NE(sim->command("streams").find("subscriptions=-"), std::string::npos);
  // The link goes on as before.
  ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 4, 0, true, onSample, &samples), aErrNone);
  ASSERT_TRUE(eventually([&] { return samples.size() > 10; }));
}

TEST_P(StreamsAgainstWfsim, UnsubscribingStopsTheCallbacksAndRemovesTheFilter) {
  // A stream sample of option 4 with value 0x55, as the module would send it.
  const std::string sample = "060E03044001000000000000000155 00";
  ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 4, 0, true, onSample, &samples), aErrNone);
  ASSERT_TRUE(eventually([&] { return samples.size() == 1; }));
  ASSERT_EQ(sim->command("inject " + sample), "ok");
  ASSERT_TRUE(eventually([&] { return samples.size() == 2; }));

  ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 4, 0, false, nullptr, nullptr), aErrNone);
  EXPECT_NE(sim->command("streams").find("subscriptions=-"), std::string::npos);
  EXPECT_TRUE(link->filterActiveStreamKeys(kAddress, kAny, kAny, kAny, kAny, true).empty());
  uint8_t streaming = 1;
  EXPECT_EQ(link->isLinkStreaming(kAddress, &streaming), aErrNone);
  EXPECT_EQ(streaming, 0);
  ASSERT_EQ(sim->command("inject " + sample), "ok");
  // Without the filter the packet is an ordinary one that reaches the receive queue.
  const uint8_t match[] = {kSystem, 4, 0x40};
  uint8_t length = sizeof match;
  uint8_t data[aPACKET_MAXDATA];
  EXPECT_EQ(link->receivePacket(kAddress, match, &length, data), aErrNone);
  EXPECT_EQ(samples.size(), 2u);
  uint32_t value = 0;
  EXPECT_EQ(link->getStreamValue(kAddress, kSystem, 4, 0, 0, &value), aErrNotFound);

  // A subscription the module refuses leaves nothing behind.
  EXPECT_EQ(link->registerStreamCallback(kAddress, 0x20, kAny, 0, true, onSample, &samples), aErrNotFound);
  EXPECT_TRUE(link->filterActiveStreamKeys(kAddress, kAny, kAny, kAny, kAny, true).empty());
  EXPECT_EQ(link->registerStreamCallback(7, kSystem, 4, 0, true, onSample, &samples), aErrParam);
  EXPECT_EQ(link->registerStreamCallback(kAny, kSystem, 4, 0, true, onSample, &samples), aErrParam);
}

TEST_P(StreamsAgainstWfsim, ALinkDestroyedWhileSamplesArriveTearsDownCleanly) {
  ASSERT_EQ(system.setStreamEnabled(true), aErrNone);
  ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 12, 0, true, onSample, &samples), aErrNone);
  ASSERT_EQ(sim->command("stream rate max"), "ok");
  ASSERT_TRUE(eventually([&] { return samples.size() > 200; }));
  module.reset();  // mid-flood
  const size_t after = samples.size();
  EXPECT_TRUE(eventually([&] { return sim->command("streams").find("subscriptions=-") != std::string::npos; }))
      << "the module was told to stop";
  Module again(0x02);
  ASSERT_EQ(again.setConfig(wftest::directLink()), aErrNone);
  ASSERT_EQ(again.connect(GetParam().usb ? USB : TCPIP, kSerial), aErrNone);
  EXPECT_EQ(samples.size(), after) << "no callback after the Link is gone";
}

TEST_P(StreamsAgainstWfsim, StoreSlotsRoundTrip) {
  size_t capacity = 0;
  ASSERT_EQ(link->storeSlotCapacity(kAddress, 0, 0, &capacity), aErrNone);
  EXPECT_EQ(capacity, 200u);
  for (size_t length : {size_t{0}, size_t{1}, size_t{25}, size_t{26}, capacity}) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> written = pattern(length);
    ASSERT_EQ(link->loadStoreSlot(kAddress, 0, 0, written.data(), written.size()), aErrNone);
    size_t size = 0;
    EXPECT_EQ(link->storeSlotSize(kAddress, 0, 0, &size), aErrNone);
    EXPECT_EQ(size, length);
    std::vector<uint8_t> read(capacity + 10, 0xEE);
    size_t got = 0;
    ASSERT_EQ(link->unloadStoreSlot(kAddress, 0, 0, read.data(), read.size(), &got), aErrNone);
    read.resize(got);
    EXPECT_EQ(read, written);
  }
  // A buffer smaller than the slot gets its first bytes and says so.
  uint8_t small[10];
  size_t got = 0;
  EXPECT_EQ(link->unloadStoreSlot(kAddress, 0, 1, small, sizeof small, &got), aErrOverrun);
  EXPECT_EQ(got, sizeof small);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), got), "abcdefghij");
  const std::vector<uint8_t> tooLong = pattern(31);
  EXPECT_EQ(link->loadStoreSlot(kAddress, 0, 1, tooLong.data(), tooLong.size()), aErrSize);
  // A write that cannot fit is refused before the slot is opened, so the slot keeps what it held.
  const std::vector<uint8_t> over = pattern(65);
  EXPECT_EQ(link->loadStoreSlot(kAddress, 0, 2, over.data(), over.size()), aErrSize);
  char held[64];
  ASSERT_EQ(link->unloadStoreSlot(kAddress, 0, 2, reinterpret_cast<uint8_t*>(held), sizeof held, &got), aErrNone);
  EXPECT_EQ(std::string(held, got), "0123456789abcdefghijklmnopqrstuvwxyzABCD");
  EXPECT_EQ(link->storeSlotCapacity(kAddress, 9, 9, &capacity), aErrNotFound);

  // The module keeps what was written beyond its run.
  const std::vector<uint8_t> kept = pattern(40);
  ASSERT_EQ(link->loadStoreSlot(kAddress, 0, 0, kept.data(), kept.size()), aErrNone);
  module.reset();
  sim.reset();
  std::string line = "0 0 ";
  for (uint8_t byte : kept) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02X", byte);
    line += hex;
  }
  EXPECT_NE(wftest::readFile(dir / "slots.txt").find(line + "\n"), std::string::npos)
      << wftest::readFile(dir / "slots.txt");
}

TEST_P(StreamsAgainstWfsim, StoreSlotFaultsGiveTheirErrors) {
  const std::vector<uint8_t> bytes = pattern(30);
  ASSERT_EQ(sim->command("slotfault wrongsum"), "ok");
  EXPECT_EQ(link->loadStoreSlot(kAddress, 0, 1, bytes.data(), bytes.size()), aErrIO) << "never success";

  ASSERT_EQ(sim->command("slotfault openerror"), "ok");
  EXPECT_EQ(link->loadStoreSlot(kAddress, 0, 1, bytes.data(), bytes.size()), aErrMedia);
  ASSERT_EQ(sim->command("slotfault openerror 12"), "ok");
  uint8_t buffer[64];
  size_t got = 0;
  EXPECT_EQ(link->unloadStoreSlot(kAddress, 0, 1, buffer, sizeof buffer, &got), aErrMedia);

  // The slot holds what the module took, which is not what was sent.
  EXPECT_EQ(link->unloadStoreSlot(kAddress, 0, 1, buffer, sizeof buffer, &got), aErrNone);
  EXPECT_NE(std::vector<uint8_t>(buffer, buffer + got), std::vector<uint8_t>(bytes.begin(), bytes.begin() + got));

  const std::vector<uint8_t> longer = pattern(60);
  ASSERT_EQ(link->loadStoreSlot(kAddress, 0, 0, longer.data(), longer.size()), aErrNone);
  ASSERT_EQ(sim->command("slotfault stall"), "ok");
  EXPECT_EQ(link->unloadStoreSlot(kAddress, 0, 0, buffer, sizeof buffer, &got), aErrTimeout);
  EXPECT_EQ(got, 25u) << "the first read was answered";
}

// A module that answers every read in time but with one byte at a time
// cannot hold a read for long: the call as a whole has a deadline set by its
// size (5 s and 8 chunks of 100 ms for 200 bytes), where a byte every 40 ms
// needs 8 s.
TEST_P(StreamsAgainstWfsim, ATricklingSlotReadEndsAtTheCallsDeadline) {
  const std::vector<uint8_t> bytes = pattern(200);
  ASSERT_EQ(link->loadStoreSlot(kAddress, 0, 0, bytes.data(), bytes.size()), aErrNone);
  ASSERT_EQ(sim->command("slotfault trickle"), "ok");
  ASSERT_EQ(sim->command("delay 40"), "ok");
  std::vector<uint8_t> read(bytes.size());
  size_t got = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link->unloadStoreSlot(kAddress, 0, 0, read.data(), read.size(), &got), aErrTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7500));
  EXPECT_LT(got, bytes.size());
  EXPECT_GT(got, 0u) << "it was answered, slowly";
}

TEST_P(StreamsAgainstWfsim, FactoryDataRoundTrips) {
  uint8_t buffer[256];
  size_t got = 0;
  ASSERT_EQ(link->getFactoryData(kAddress, 0, buffer, sizeof buffer, &got), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "calibration");
  // The end request names no area (wfsim refuses one that does), whichever area the transfer was for.
  for (const auto& [index, length] : std::vector<std::pair<uint8_t, size_t>>{
           {0, 0}, {0, 26}, {0, 27}, {0, 200}, {1, 27}, {1, 0}, {1, 60}}) {
    SCOPED_TRACE(std::to_string(index) + ": " + std::to_string(length));
    const std::vector<uint8_t> written = pattern(length);
    ASSERT_EQ(link->setFactoryData(kAddress, index, written.data(), written.size()), aErrNone);
    ASSERT_EQ(link->getFactoryData(kAddress, index, buffer, sizeof buffer, &got), aErrNone);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + got), written);
  }
  const std::vector<uint8_t> full = pattern(52), over = pattern(53);
  ASSERT_EQ(link->setFactoryData(kAddress, 3, full.data(), full.size()), aErrNone);
  ASSERT_EQ(link->getFactoryData(kAddress, 3, buffer, full.size(), &got), aErrNone) << "a buffer that fits exactly";
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + got), full);
  EXPECT_EQ(link->setFactoryData(kAddress, 3, over.data(), over.size()), aErrSize);
  EXPECT_EQ(link->getFactoryData(kAddress, 3, buffer, 51, &got), aErrOverrun);
  EXPECT_EQ(link->getFactoryData(kAddress, 5, buffer, sizeof buffer, &got), aErrNotFound);
}

// A reply that comes after its exchange gave up is not taken for the answer
// to a later request: a get after a timed-out one delivers each chunk once.
TEST_P(StreamsAgainstWfsim, ALateReplyIsNotTakenForTheNextOne) {
  const std::vector<uint8_t> written = pattern(60);  // three chunks
  ASSERT_EQ(link->setFactoryData(kAddress, 0, written.data(), written.size()), aErrNone);
  uint8_t buffer[256];
  size_t got = 0;
  ASSERT_EQ(sim->command("delay 1500"), "ok");
  EXPECT_EQ(link->getFactoryData(kAddress, 0, buffer, sizeof buffer, &got), aErrTimeout);
  ASSERT_EQ(sim->command("delay 0"), "ok");
  // wfsim keeps its replies in order, so once this one is here the late one is too.
  size_t capacity = 0;
  ASSERT_EQ(link->storeSlotCapacity(kAddress, 0, 0, &capacity), aErrNone);
  ASSERT_EQ(link->getFactoryData(kAddress, 0, buffer, sizeof buffer, &got), aErrNone);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + got), written);
}

uint64_t dropped(Link& link) {
  uint64_t count = 0;
  EXPECT_EQ(link.getDroppedPackets(&count), aErrNone);
  return count;
}

// A module that floods the link with what nobody asked for (a neighbour at
// address 8 talking every 2 ms, a thousand samples a second of a stream
// subscribed behind the Link's back) costs those packets, counted, never the
// reply an exchange awaits: slot loads and reads and raw commands all succeed.
// (The flood stays within what the transports carry, so no reply waits long
// behind it in the simulator's own output.)
TEST_P(StreamsAgainstWfsim, AFloodCostsOnlyPacketsNobodyWaitsFor) {
  const uint8_t subscribe[] = {0x81, 0x20, kAddress, kSystem, 12, 0};
  ASSERT_EQ(link->sendPacket(kAddress, 0x5D, sizeof subscribe, subscribe), aErrNone);
  const uint8_t subscribed[] = {0x5D, 0xC1};
  uint8_t length = sizeof subscribed;
  uint8_t reply[aPACKET_MAXDATA];
  ASSERT_EQ(link->receivePacket(kAddress, subscribed, &length, reply), aErrNone);
  ASSERT_EQ(sim->command("stream rate 1000"), "ok");
  std::string neighbour = "flood 2";
  for (int i = 0; i < 4; ++i) neighbour += " 08021701";
  ASSERT_EQ(sim->command(neighbour), "ok");
  ASSERT_TRUE(eventually([&] { return dropped(*link) > 0; })) << "the queue overflowed";

  const uint8_t buildQuery[] = {0xFF};
  const uint8_t buildReply[] = {0x49, 0xFF};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::vector<uint8_t> written = pattern(150 + round);
    ASSERT_EQ(link->loadStoreSlot(kAddress, 0, 0, written.data(), written.size()), aErrNone);
    std::vector<uint8_t> read(200);
    size_t got = 0;
    ASSERT_EQ(link->unloadStoreSlot(kAddress, 0, 0, read.data(), read.size(), &got), aErrNone);
    read.resize(got);
    EXPECT_EQ(read, written);
    ASSERT_EQ(link->sendPacket(kAddress, 0x49, sizeof buildQuery, buildQuery), aErrNone);
    length = sizeof buildReply;
    ASSERT_EQ(link->receivePacket(kAddress, buildReply, &length, reply), aErrNone);
    EXPECT_EQ(length, 6);
  }
  const uint64_t before = dropped(*link);
  EXPECT_TRUE(eventually([&] { return dropped(*link) > before; })) << "the flood went on being counted";
  ASSERT_EQ(sim->command("flood off"), "ok");
}

// Links that share one engine link (a module reached through another Link's
// connection) each keep their own stream filter: a second subscriber, its
// disable with nothing subscribed and a reset take nothing from the first.
TEST_P(StreamsAgainstWfsim, LinksSharingAnEngineLinkKeepTheirOwnStreams) {
  linkSpec spec{};
  ASSERT_EQ(link->getLinkSpecifier(&spec), aErrNone);
  Link second(spec, "second");
  ASSERT_EQ(second.setConfig(wftest::directLink()), aErrNone);
  ASSERT_EQ(second.connectThroughLinkModule(*link), aErrNone);
  Samples others;
  ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 4, 0, true, onSample, &samples), aErrNone);
  ASSERT_EQ(second.registerStreamCallback(kAddress, kSystem, 12, 0, true, onSample, &others), aErrNone);
  ASSERT_EQ(sim->command("stream set 0 1"), "ok");
  ASSERT_EQ(sim->command("stream set 1 2"), "ok");
  ASSERT_TRUE(eventually([&] { return samples.last(4) == 1; })) << "the first Link's samples";
  ASSERT_TRUE(eventually([&] { return others.last(12) == 2; })) << "the second Link's samples";
  EXPECT_EQ(samples.kinds().count({12, 0}), 0u) << "each Link sees its own stream only";
  EXPECT_EQ(others.kinds().count({4, 0}), 0u);

  ASSERT_EQ(second.registerStreamCallback(kAddress, kSystem, 12, 0, false, nullptr, nullptr), aErrNone);
  EXPECT_EQ(second.registerStreamCallback(kAddress, kSystem, 12, 0, false, nullptr, nullptr), aErrNone);
  ASSERT_EQ(sim->command("stream set 0 3"), "ok");
  ASSERT_TRUE(eventually([&] { return samples.last(4) == 3; })) << "a disable with nothing subscribed left the filter";

  ASSERT_EQ(link->reset(), aErrNone);
  ASSERT_EQ(link->waitForLink(500), aErrNone);
  ASSERT_EQ(sim->command("stream set 0 5"), "ok");
  ASSERT_TRUE(eventually([&] { return samples.last(4) == 5; })) << "the filter outlived the reset";
  uint32_t value = 0;
  EXPECT_EQ(link->getStreamValue(kAddress, kSystem, 4, 0, 0, &value), aErrNone);
  EXPECT_EQ(value, 5u);
}

// A wildcard subscription keeps the values of the keys it covers in a bounded
// table, however many distinct keys the module sends; every sample still
// reaches the callback.
TEST_P(StreamsAgainstWfsim, AWildcardSubscriptionKeepsABoundedTable) {
  ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, kAny, 0, true, onSample, &samples), aErrNone);
  ASSERT_TRUE(eventually([&] { return samples.size() == std::size(kStreamed); }));
  size_t sent = std::size(kStreamed);
  // Samples of 8-bit values with a subindex: options 40-44, subindexes 0-239.
  for (uint8_t option = 40; option < 45; ++option) {
    for (int first = 0; first < 240; first += 80) {
      std::string inject = "inject";
      for (int subindex = first; subindex < first + 80; ++subindex) {
        char packet[64];
        snprintf(packet, sizeof packet, " 060F03%02X4005%02X00000000000000000100", option, subindex);
        inject += packet;
      }
      ASSERT_EQ(sim->command(inject), "ok");
      sent += 80;
      ASSERT_TRUE(eventually([&] { return samples.size() == sent; })) << samples.size() << " of " << sent;
    }
  }
  const size_t kept = link->filterActiveStreamKeys(kAddress, kAny, kAny, kAny, kAny, true).size();
  EXPECT_EQ(kept, Quorvant::Wrenfield::kMostStreamEntries);
  uint32_t value = 0;
  EXPECT_EQ(link->getStreamValue(kAddress, kSystem, 40, 0, 0, &value), aErrNone) << "the first keys have values";
  EXPECT_EQ(value, 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamsAgainstWfsim,
                         ::testing::Values(Transport{"tcp", false}, Transport{"usbbus", true}),
                         [](const ::testing::TestParamInfo<Transport>& param) { return param.param.name; });

}  // namespace
