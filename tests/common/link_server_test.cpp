// The link server against a simulated USB module on the virtual bus: a USB
// link shared with client links, requests of several clients at once, byte
// strings held until complete, requests the server keeps from the module, and
// the tear-down that leaves the clients.
#include <arpa/inet.h>
#include <czmq.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/aDebug.h"
#include "common/aLink.h"
#include "common/aServer_ZeroMQ.h"
#include "common/aUEI.h"
#include "support/netns.h"
#include "support/process.h"
#include "wfsim_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using PacketPtr = std::unique_ptr<aPacket, aPacketDeleter>;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 0x06;
constexpr uint8_t kEcho = 0x7E;
constexpr uint8_t kName = 32;

bool put(aLinkRef link, uint8_t address, const std::vector<uint8_t>& data) {
  PacketPtr packet(aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data()));
  return packet != nullptr && aLink_PutPacket(link, packet.get()) == aErrNone;
}

bool same(const aPacket* packet, uint8_t address, const std::vector<uint8_t>& data) {
  return packet != nullptr && packet->address == address && packet->length == data.size() &&
         std::equal(data.begin(), data.end(), packet->data);
}

// `count` echoes in a row; the next packet to arrive must be this client's own
// request every time. Every fourth request has a single data byte, so its
// reply travels as a 3-byte frame, the size of a server command.
std::string echoRun(aLinkRef link, uint8_t tag, int count) {
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> data = {kEcho};
    if (i % 4 != 3) data.insert(data.end(), {tag, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    if (!put(link, kAddress, data)) return "put failed at " + std::to_string(i);
    PacketPtr reply(aLink_AwaitPacket(link, 10000));
    if (reply == nullptr) return "no reply at " + std::to_string(i);
    if (!same(reply.get(), kAddress, data)) return "foreign reply at " + std::to_string(i);
  }
  return "ok";
}

uint8_t isSetReply(const aPacket* packet, const void*) {
  return packet->length >= 2 && packet->data[0] == cmdSYSTEMENTITY && packet->data[1] == (kName | UEI_SET_REPLY);
}

uint8_t isStreamSample(const aPacket* packet, const void*) { return aUEI_isStreamPacket(packet); }

// The module's name as a byte string of `packets` full packets and a short last one.
std::vector<std::vector<uint8_t>> nameRun(int packets) {
  std::vector<std::vector<uint8_t>> run;
  for (int i = 0; i <= packets; ++i) {
    std::vector<uint8_t> data = {cmdSYSTEMENTITY, kName | UEI_SET, UEI_HOST};
    const size_t chunk = i < packets ? UEI_BYTES_CHUNK : 2;
    data.insert(data.end(), chunk, static_cast<uint8_t>('a' + i));
    data.push_back(static_cast<uint8_t>((i < packets ? UEI_BYTES_MORE : 0) | i));
    run.push_back(data);
  }
  return run;
}

class LinkServer : public ::testing::Test {
 protected:
  // More of the module's description, each field followed by a comma.
  virtual std::string moduleExtras() const { return ""; }

  void SetUp() override {
    WF_REQUIRE_PRIVATE_NAMESPACE();
    sim = std::make_unique<wftest::Wfsim>(
        R"({"virtual_bus": {"socket": ")" + (dir / "vbus.sock") +
            R"("}, "modules": [{"serial": "40F5849A", "model": "HubFour", "address": 6, "build": 1234, )" +
            moduleExtras() + R"("echo_command": 126, "transports": [{"type": "usb"}]}]})",
        dir);
    setenv("WRENFIELD_VIRTUAL_BUS", (dir / "vbus.sock").c_str(), 1);
    own = aLink_CreateServer(kSerial, &port, &address, true);
    ASSERT_NE(own, 0u);
  }
  void TearDown() override {
    for (aLinkRef& link : clients) aLink_Destroy(&link);
    if (own != 0) aLink_Destroy(&own);
    unsetenv("WRENFIELD_VIRTUAL_BUS");
  }

  aLinkRef client() {
    const aLinkRef link = aLink_CreateClient(address, port, 0);
    EXPECT_NE(link, 0u);
    clients.push_back(link);
    return link;
  }

  // The module's traffic log lines that the host sent it (rx), in order.
  std::vector<std::string> received() {
    std::vector<std::string> lines;
    std::istringstream log(wftest::readFile(dir / "wfsim.log"));
    for (std::string line; std::getline(log, line);) {
      if (line.find(" rx address=") != std::string::npos) lines.push_back(line.substr(line.find("data=") + 5));
    }
    return lines;
  }

  // Waits (bounded) until the module received a packet whose data begins with `prefix`.
  bool awaitReceived(const std::string& prefix) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    do {
      for (const std::string& line : received()) {
        if (line.rfind(prefix, 0) == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
  }

  std::string forceRoutes() {
    const std::string stats = sim->command("stats");
    return stats.substr(stats.find("forceroutes="));
  }

  wftest::TempDir dir;
  std::unique_ptr<wftest::Wfsim> sim;
  uint16_t port = 0;
  uint32_t address = 0;
  aLinkRef own = 0;
  std::vector<aLinkRef> clients;
};

TEST_F(LinkServer, ServesThisHostOnlyAndRefusesASecondUSBLink) {
  EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
  EXPECT_NE(port, 0);
  EXPECT_EQ(aLink_GetStatus(own), LINK_RUNNING);
  EXPECT_EQ(aLink_CreateUSB(kSerial), 0u) << "a shared module is reached through its server";
  // Sharing it again in this process gives one more client of the same server.
  uint16_t again = 0;
  uint32_t where = 0;
  aLinkRef second = aLink_CreateServer(kSerial, &again, &where, true);
  ASSERT_NE(second, 0u);
  clients.push_back(second);
  EXPECT_EQ(again, port);
  EXPECT_EQ(echoRun(second, 9, 4), "ok");
}

TEST_F(LinkServer, ClientsAtOnceEachGetOnlyTheirOwnReplies) {
  const aLinkRef links[] = {own, client(), client()};
  std::string results[3];
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] { results[i] = echoRun(links[i], static_cast<uint8_t>(i + 1), 200); });
  for (auto& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, "ok");
}

// `count` echoes in a row tagged `tag`, each awaited by a filter that takes
// this tag's reply only, as the object layer awaits its answers.
std::string taggedEchoRun(aLinkRef link, uint8_t tag, int count) {
  for (int i = 0; i < count; ++i) {
    const std::vector<uint8_t> data = {kEcho, tag, static_cast<uint8_t>(i)};
    if (!put(link, kAddress, data)) return "put failed at " + std::to_string(i);
    PacketPtr reply(aLink_AwaitFirst(link, [](const aPacket* packet, const void* wanted) -> uint8_t {
      const auto* tagAndIndex = static_cast<const uint8_t*>(wanted);
      return packet->length == 3 && packet->data[1] == tagAndIndex[0] && packet->data[2] == tagAndIndex[1];
    }, data.data() + 1, 10000));
    if (reply == nullptr) return "no reply at " + std::to_string(i);
  }
  return "ok";
}

// A caller awaiting a reply on a client link reads the link in its input
// thread's place; whoever else awaits on the link meanwhile gets its reply
// through the queue, and the link's own thread reads again afterwards.
TEST_F(LinkServer, ThreadsSharingOneClientLinkEachGetTheirOwnReplies) {
  const aLinkRef shared = client();
  std::string results[4];
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { results[i] = taggedEchoRun(shared, static_cast<uint8_t>(i + 1), 150); });
  for (auto& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, "ok");
  // A reply nobody awaits with a filter is queued by the link's own thread.
  EXPECT_EQ(echoRun(shared, 9, 3), "ok");
}

// Packets seen by the filter once `counting` is set, and whether any of them
// was seen on the thread named in `caller`.
struct FilterWitness {
  std::atomic<bool> counting{false};
  std::atomic<int> seen{0};
  std::atomic<bool> onCaller{false};
  std::thread::id caller;
};

TEST_F(LinkServer, AUserFilterAddedWhileACallerAwaitsRunsOnTheLinksOwnThreadOnly) {
  const aLinkRef shared = client();
  FilterWitness witness;
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  std::string result = "ok";
  std::thread caller([&] {
    for (; !stop && result == "ok"; ++runs) result = taggedEchoRun(shared, 1, 20);
  });
  witness.caller = caller.get_id();
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (runs < 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto filter = [](const aPacket*, void* reference) {
    auto* seen = static_cast<FilterWitness*>(reference);
    if (!seen->counting) return false;
    ++seen->seen;
    if (std::this_thread::get_id() == seen->caller) seen->onCaller = true;
    return false;
  };
  ASSERT_EQ(aLink_AddUserPacketFilter(shared, filter, &witness), aErrNone);
  witness.counting = true;
  while (witness.seen < 50 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  caller.join();
  EXPECT_EQ(result, "ok");
  EXPECT_GE(witness.seen, 50);
  EXPECT_FALSE(witness.onCaller) << "a user filter ran on a caller's thread";
  EXPECT_EQ(aLink_RemoveUserPacketFilter(shared, filter, &witness), aErrNone);
}

TEST_F(LinkServer, AResetWhileACallerAwaitsLeavesAWorkingLink) {
  const aLinkRef shared = client();
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  std::thread caller([&] {
    for (; !stop; ++runs) taggedEchoRun(shared, 1, 5);  // some fail while the link is reset
  });
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 5; ++round) {
    // The caller is amid its exchanges when the link goes down.
    const int before = runs;
    while (runs < before + 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(aLink_Reset(shared), aErrNone);
  }
  stop = true;
  caller.join();
  while (aLink_GetStatus(shared) != LINK_RUNNING && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(taggedEchoRun(shared, 2, 10), "ok");
}

TEST_F(LinkServer, AByteStringRunReachesTheModuleWholeWithOneReply) {
  const aLinkRef writer = client();
  const aLinkRef other = client();
  std::atomic<bool> done{false};
  std::string otherResult = "ok";
  std::thread busy([&] {
    for (uint8_t tag = 0; !done && otherResult == "ok"; ++tag) otherResult = echoRun(other, tag, 4);
  });
  // The run trickles in while the other client keeps the module busy.
  const auto run = nameRun(2);
  for (const auto& data : run) {
    ASSERT_TRUE(put(writer, kAddress, data));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  PacketPtr reply(aLink_AwaitFirst(writer, isSetReply, nullptr, 10000));
  done = true;
  busy.join();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(PacketPtr(aLink_AwaitPacket(writer, 1500)), nullptr) << "one reply only";
  EXPECT_EQ(otherResult, "ok");
  // The module saw the three packets one after the other.
  const std::vector<std::string> lines = received();
  size_t first = 0;
  while (first < lines.size() && lines[first].rfind("03 A0 20 61", 0) != 0) ++first;
  ASSERT_LT(first + 2, lines.size());
  EXPECT_EQ(lines[first + 1].rfind("03 A0 20 62", 0), 0u) << lines[first + 1];
  EXPECT_EQ(lines[first + 2].rfind("03 A0 20 63", 0), 0u) << lines[first + 2];
}

TEST_F(LinkServer, AForceRouteFromAClientIsNeitherForwardedNorAnswered) {
  const aLinkRef router = client();
  const aLinkRef other = client();
  const std::string before = forceRoutes();
  ASSERT_TRUE(put(router, cmdFORCEROUTE, {0}));
  EXPECT_EQ(echoRun(other, 5, 3), "ok");
  EXPECT_EQ(PacketPtr(aLink_AwaitPacket(router, 1000)), nullptr);
  EXPECT_EQ(forceRoutes(), before);
}

TEST_F(LinkServer, ARequestTheModuleIgnoresIsDroppedAndTheNextClientIsAnswered) {
  const aLinkRef ignored = client();
  const aLinkRef next = client();
  ASSERT_EQ(sim->command("drop 1"), "ok");
  aWrenfieldDebuggingLevel = aDEBUG_SERVER;
  aWrenfieldDebuggingEnable = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(put(ignored, kAddress, {kEcho, 0xEE}));
  // Two clients' requests reach the server in no fixed order: the next one
  // goes only once the module has swallowed the first one's reply.
  EXPECT_TRUE(wftest::awaitAnswer(*sim, "stats", "dropped=1"));
  const std::string result = echoRun(next, 7, 2);
  const std::string debug = ::testing::internal::GetCapturedStdout();
  aWrenfieldDebuggingEnable = false;
  aWrenfieldDebuggingLevel = 0;
  EXPECT_EQ(result, "ok");
  EXPECT_NE(debug.find("DROPPED PACKET!"), std::string::npos) << debug;
  EXPECT_EQ(PacketPtr(aLink_AwaitPacket(ignored, 500)), nullptr);
  EXPECT_EQ(echoRun(ignored, 8, 2), "ok") << "the client is served again";
}

TEST_F(LinkServer, StreamBatchesReachTheSubscribedClientsOnly) {
  const aLinkRef subscribers[] = {client(), client()};
  const aLinkRef bystander = client();
  for (aLinkRef link : subscribers) ASSERT_TRUE(put(link, kAddress, {cmdSTREAMCONTROL, 0x81, 0, 0, 0, 0, 0}));
  // The module does not answer the subscriptions; once both were dropped they are in place.
  ASSERT_EQ(echoRun(bystander, 1, 1), "ok");
  // Two samples, then the heartbeat that sends the batch on.
  ASSERT_EQ(sim->command("inject 06 07 03 01 40 00 00 00 05 06 07 03 01 40 00 00 00 06"), "ok");
  ASSERT_EQ(sim->command("heartbeat 0"), "ok");
  for (aLinkRef link : subscribers) {
    PacketPtr first(aLink_AwaitFirst(link, isStreamSample, nullptr, 10000));
    PacketPtr second(aLink_AwaitFirst(link, isStreamSample, nullptr, 10000));
    EXPECT_TRUE(same(first.get(), kAddress, {3, 1, 0x40, 0, 0, 0, 5}));
    EXPECT_TRUE(same(second.get(), kAddress, {3, 1, 0x40, 0, 0, 0, 6}));
  }
  EXPECT_EQ(PacketPtr(aLink_AwaitPacket(bystander, 1000)), nullptr);
  EXPECT_EQ(PacketPtr(aLink_GetFirst(own, isStreamSample, nullptr)), nullptr);
}

// The module streams one value of its own at 200 samples a second once subscribed.
class StreamingLinkServer : public LinkServer {
 protected:
  std::string moduleExtras() const override {
    return R"("heartbeat": {"interval_ms": 50},
              "streams": {"rate": 200, "values": [{"command": 3, "option": 12, "bits": 16, "value": 5}]}, )";
  }
};

TEST_F(StreamingLinkServer, TheModulesStreamReachesTheSubscribedClientsOnly) {
  const aLinkRef subscribers[] = {client(), client()};
  const aLinkRef bystander = client();
  // Subscribe to [module 6, command 3, option 12, index 0].
  for (aLinkRef link : subscribers) {
    ASSERT_TRUE(put(link, kAddress, {cmdSTREAMCONTROL, 0x81, 0, kAddress, 3, 12, 0}));
    PacketPtr taken(aLink_AwaitFirst(link, [](const aPacket* packet, const void*) -> uint8_t {
      return packet->length >= 2 && packet->data[0] == cmdSTREAMCONTROL && !aUEI_isStreamPacket(packet);
    }, nullptr, 10000));
    ASSERT_NE(taken, nullptr) << "the module answers the subscription";
  }
  for (aLinkRef link : subscribers) {
    for (int i = 0; i < 10; ++i) {
      PacketPtr sample(aLink_AwaitFirst(link, isStreamSample, nullptr, 10000));
      ASSERT_NE(sample, nullptr) << "sample " << i;
      // Command, option, index, type, eight bytes of time, the 16-bit value, the sequence byte.
      ASSERT_EQ(sample->length, 15);
      EXPECT_EQ(sample->address, kAddress);
      EXPECT_EQ(sample->data[0], 3);
      EXPECT_EQ(sample->data[1], 12);
      EXPECT_EQ(sample->data[12], 0);
      EXPECT_EQ(sample->data[13], 5);
    }
  }
  EXPECT_EQ(PacketPtr(aLink_AwaitFirst(bystander, isStreamSample, nullptr, 500)), nullptr);
  EXPECT_EQ(PacketPtr(aLink_GetFirst(own, isStreamSample, nullptr)), nullptr);
  EXPECT_EQ(echoRun(bystander, 3, 3), "ok") << "requests still go through while the module streams";
}

TEST_F(StreamingLinkServer, EachClientGetsTheSamplesOfItsOwnKeysOnly) {
  // The module streams [6, 3, 12, 0] of its own; [6, 3, 1, 0] comes only injected.
  const auto subscribe = [&](aLinkRef link, uint8_t option, uint8_t index) {
    if (!put(link, kAddress, {cmdSTREAMCONTROL, UEI_SET | 1, UEI_HOST, kAddress, 3, option, index})) return false;
    return PacketPtr(aLink_AwaitFirst(link, [](const aPacket* packet, const void*) -> uint8_t {
             return packet->length >= 2 && packet->data[0] == cmdSTREAMCONTROL && !aUEI_isStreamPacket(packet);
           }, nullptr, 10000)) != nullptr;  // answered, also when the module refuses the key
  };
  const aLinkRef twelve = client(), one = client(), both = client();
  ASSERT_TRUE(subscribe(twelve, 12, 0));
  ASSERT_TRUE(subscribe(one, 1, 0));
  ASSERT_TRUE(subscribe(both, 0xFF, 0xFF));
  ASSERT_EQ(sim->command("inject 06 07 03 01 40 00 00 00 05"), "ok");
  ASSERT_EQ(sim->command("heartbeat 0"), "ok");
  const auto option = [](const aPacket* packet, const void* wanted) -> uint8_t {
    return aUEI_isStreamPacket(packet) && packet->data[1] == *static_cast<const uint8_t*>(wanted);
  };
  const uint8_t kOne = 1, kTwelve = 12;
  ASSERT_NE(PacketPtr(aLink_AwaitFirst(one, option, &kOne, 10000)), nullptr);
  ASSERT_NE(PacketPtr(aLink_AwaitFirst(both, option, &kOne, 10000)), nullptr);
  ASSERT_NE(PacketPtr(aLink_AwaitFirst(both, option, &kTwelve, 10000)), nullptr);
  // A sample the module stamped after the injected one was seen (its clock is
  // this host's monotonic one) came in a later batch: whatever the batch
  // before it brought has arrived by then.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t seen = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  const auto stampedAfter = [](const aPacket* packet, const void* since) -> uint8_t {
    if (!aUEI_isStreamPacket(packet) || packet->length != 15) return 0;
    uint64_t stamp = 0;
    for (int i = 4; i < 12; ++i) stamp = stamp << 8 | packet->data[i];
    return stamp > *static_cast<const uint64_t*>(since);
  };
  ASSERT_NE(PacketPtr(aLink_AwaitFirst(twelve, stampedAfter, &seen, 10000)), nullptr);
  EXPECT_EQ(PacketPtr(aLink_GetFirst(twelve, option, &kOne)), nullptr) << "a sample of a key it does not hold";
  // The echo's answer leaves after the later batch went to every client.
  EXPECT_EQ(echoRun(one, 4, 1), "ok") << "nothing but its own samples and answers";
}

TEST_F(StreamingLinkServer, OneClientsUnsubscribeOrLeavingEndsOnlyItsOwnStream) {
  const std::vector<uint8_t> key = {kAddress, 3, 12, 0};
  const auto control = [&](aLinkRef link, uint8_t option) {
    std::vector<uint8_t> data = {cmdSTREAMCONTROL, static_cast<uint8_t>(UEI_SET | option), UEI_HOST};
    data.insert(data.end(), key.begin(), key.end());
    if (!put(link, kAddress, data)) return false;
    const auto answer = [](const aPacket* packet, const void* wanted) -> uint8_t {
      return packet->length >= 2 && packet->data[0] == cmdSTREAMCONTROL &&
             packet->data[1] == (UEI_SET_REPLY | *static_cast<const uint8_t*>(wanted));
    };
    return PacketPtr(aLink_AwaitFirst(link, answer, &option, 10000)) != nullptr;
  };
  const aLinkRef leaving = client();
  const aLinkRef staying = client();
  for (aLinkRef link : {leaving, staying}) ASSERT_TRUE(control(link, 1));
  // A client that goes away without a word loses its hold; the others keep theirs.
  ASSERT_TRUE(control(client(), 1));
  aLink_Destroy(&clients.back());
  ASSERT_NE(PacketPtr(aLink_AwaitFirst(leaving, isStreamSample, nullptr, 10000)), nullptr);
  ASSERT_TRUE(control(leaving, 2)) << "the disable is answered";
  // Whatever the server sent before the answer has arrived with it.
  aLink_DrainPackets(leaving, nullptr, nullptr);
  aLink_DrainPackets(staying, nullptr, nullptr);
  for (int i = 0; i < 10; ++i)
    ASSERT_NE(PacketPtr(aLink_AwaitFirst(staying, isStreamSample, nullptr, 5000)), nullptr) << "sample " << i;
  EXPECT_EQ(PacketPtr(aLink_GetFirst(leaving, isStreamSample, nullptr)), nullptr) << "no batch after the disable";
  // The last holder's disable reaches the module.
  ASSERT_TRUE(control(staying, 2));
  EXPECT_TRUE(wftest::awaitAnswer(*sim, "streams", "subscriptions=-"));
}

TEST_F(StreamingLinkServer, AClientThatLeavesLosesItsSubscription) {
  aLinkRef vanishing = client();
  ASSERT_TRUE(put(vanishing, kAddress, {cmdSTREAMCONTROL, UEI_SET | 1, UEI_HOST, kAddress, 3, 12, 0}));
  ASSERT_NE(PacketPtr(aLink_AwaitFirst(vanishing, isStreamSample, nullptr, 10000)), nullptr);
  aLink_Destroy(&clients.back());  // gone without a word: no disable
  EXPECT_TRUE(wftest::awaitAnswer(*sim, "streams", "subscriptions=-")) << "the module stops streaming to nobody";
}

// A client that speaks to the frontend directly: one frame per message.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(zsock_new_dealer(nullptr)) {
    zsock_connect(socket_, "tcp://127.0.0.1:%u", port);
    zsock_set_rcvtimeo(socket_, 1500);
  }
  ~RawClient() { zsock_destroy(&socket_); }
  void send(const std::vector<uint8_t>& frame) { zmq_send(zsock_resolve(socket_), frame.data(), frame.size(), 0); }
  std::vector<uint8_t> receive() {
    zframe_t* frame = zframe_recv(socket_);
    std::vector<uint8_t> bytes;
    if (frame != nullptr) bytes.assign(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
    zframe_destroy(&frame);
    return bytes;
  }

 private:
  zsock_t* socket_;
};

TEST_F(LinkServer, ReplyFramesOfThreeBytesAreRepliesAndOverlongFramesAreDropped) {
  RawClient raw(port);
  raw.send({kAddress, 1, kEcho});
  EXPECT_EQ(raw.receive(), (std::vector<uint8_t>{kAddress, 1, kEcho}));
  std::vector<uint8_t> twoPackets = {kAddress, 2, kEcho, 1};
  twoPackets.insert(twoPackets.end(), 30, 0);  // 34 bytes: several packets written at once
  raw.send(twoPackets);
  raw.send({kAddress, 4, kEcho, 0, 2});  // a frame whose length byte lies
  EXPECT_TRUE(raw.receive().empty());
  raw.send({kAddress, 2, kEcho, 3});
  EXPECT_EQ(raw.receive(), (std::vector<uint8_t>{kAddress, 2, kEcho, 3}));
}

TEST_F(LinkServer, RequestsAClientSendsAtOnceAreEachAnsweredInTurn) {
  RawClient raw(port), other(port);
  for (uint8_t i = 0; i < 3; ++i) raw.send({kAddress, 2, kEcho, static_cast<uint8_t>(0xA0 + i)});
  other.send({kAddress, 2, kEcho, 0xAF});
  EXPECT_EQ(other.receive(), (std::vector<uint8_t>{kAddress, 2, kEcho, 0xAF}));
  for (uint8_t i = 0; i < 3; ++i)
    EXPECT_EQ(raw.receive(), (std::vector<uint8_t>{kAddress, 2, kEcho, static_cast<uint8_t>(0xA0 + i)})) << int{i};
}

TEST_F(LinkServer, ClientFramesThatAreNotOneRequestForTheModuleNeverReachIt) {
  aServer* server = nullptr;
  aLinkRef held = _aLink_HoldSharedUSB(kSerial, &server);
  ASSERT_NE(held, 0u);
  const std::string before = forceRoutes();
  aServerStatistics statistics;
  ASSERT_EQ(aServer_GetStatistics(server, &statistics), aErrNone);
  const uint64_t refusedBefore = statistics.refusedFrames;  // the client links' own force-routes among them
  RawClient raw(port);
  const std::vector<std::vector<uint8_t>> refused = {
      {0x00, 4, 0x00, cmdFORCEROUTE, 1, 0},  // a force-route behind an address the module skips
      {cmdFORCEROUTE, 1, 0},  // a force-route of its own
      {0x07, 2, kEcho, 0xB1},  // an odd address
      {0x00, 2, kEcho, 0xB2},  // no address
      {kAddress, 3, kEcho, 0xB3},  // a length that claims more than the frame holds
  };
  for (const auto& frame : refused) raw.send(frame);
  raw.send({kAddress, 2, kEcho, 0xB4});
  EXPECT_EQ(raw.receive(), (std::vector<uint8_t>{kAddress, 2, kEcho, 0xB4})) << "only the request is answered";
  EXPECT_TRUE(raw.receive().empty());
  EXPECT_EQ(forceRoutes(), before);
  for (const std::string& line : received()) {
    for (const char* data : {"7E B1", "7E B2", "7E B3"}) EXPECT_EQ(line.find(data), std::string::npos) << line;
  }
  ASSERT_EQ(aServer_GetStatistics(server, &statistics), aErrNone);
  EXPECT_EQ(statistics.refusedFrames - refusedBefore, refused.size());
  aLink_Destroy(&held);
}

TEST_F(LinkServer, AByteStringLongerThanAPoolHoldsIsDroppedWhole) {
  RawClient raw(port);
  const int packets = 300;
  for (int i = 0; i < packets; ++i) {
    std::vector<uint8_t> frame = {kAddress, aPACKET_MAXDATA, cmdSYSTEMENTITY, kName | UEI_SET, UEI_HOST};
    frame.insert(frame.end(), UEI_BYTES_CHUNK, 'x');
    frame.push_back(static_cast<uint8_t>((i + 1 < packets ? UEI_BYTES_MORE : 0) | (i & 0x7F)));
    raw.send(frame);
  }
  raw.send({kAddress, 2, kEcho, 0xC1});
  EXPECT_EQ(raw.receive(), (std::vector<uint8_t>{kAddress, 2, kEcho, 0xC1})) << "no answer to a cut string";
  for (const std::string& line : received()) EXPECT_NE(line.rfind("03 A0 20", 0), 0u) << line;
}

TEST_F(LinkServer, AFrameFarLargerThanAPacketIsNeverTakenIn) {
  aServer* server = nullptr;
  aLinkRef held = _aLink_HoldSharedUSB(kSerial, &server);
  ASSERT_NE(held, 0u);
  aServerStatistics before, after;
  ASSERT_EQ(aServer_GetStatistics(server, &before), aErrNone);
  RawClient raw(port);
  raw.send(std::vector<uint8_t>(1 << 20, kAddress));
  // The server ends the connection instead of reading a megabyte; the client's
  // socket connects afresh and is served.
  std::vector<uint8_t> reply;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (reply.empty() && Clock::now() < deadline) {
    raw.send({kAddress, 2, kEcho, 0xD1});
    reply = raw.receive();
  }
  EXPECT_EQ(reply, (std::vector<uint8_t>{kAddress, 2, kEcho, 0xD1}));
  ASSERT_EQ(aServer_GetStatistics(server, &after), aErrNone);
  EXPECT_EQ(after.refusedFrames, before.refusedFrames) << "the large frame never reached the broker";
  aLink_Destroy(&held);
}

TEST_F(LinkServer, AFloodOfFramesFromOneClientDoesNotHoldUpTheStream) {
  const aLinkRef subscriber = client();
  ASSERT_TRUE(put(subscriber, kAddress, {cmdSTREAMCONTROL, 0x81, 0, 0, 0, 0, 0}));
  ASSERT_EQ(echoRun(client(), 1, 1), "ok");  // served after the subscription: it is in place
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    zsock_t* socket = zsock_new_dealer(nullptr);
    zsock_connect(socket, "tcp://127.0.0.1:%u", port);
    const uint8_t frame[] = {0x07, 1, 0};  // refused at once: the cheapest work a client can make
    while (!stop) {
      if (zmq_send(zsock_resolve(socket), frame, sizeof frame, ZMQ_DONTWAIT) >= 0) ++sent;
    }
    zsock_destroy(&socket);
  });
  while (sent < 100000 && !stop) std::this_thread::yield();  // a backlog stands in the server's queue
  ASSERT_EQ(sim->command("inject 06 07 03 01 40 00 00 00 05"), "ok");
  ASSERT_EQ(sim->command("heartbeat 0"), "ok");
  PacketPtr sample(aLink_AwaitFirst(subscriber, isStreamSample, nullptr, 5000));
  stop = true;
  flood.join();
  EXPECT_TRUE(same(sample.get(), kAddress, {3, 1, 0x40, 0, 0, 0, 5}));
}

TEST_F(LinkServer, SlowRepliesGoToTheClientsThatAskedForThem) {
  ASSERT_EQ(sim->command("delay 2500"), "ok");  // longer than the server once waited; shorter than callers wait
  RawClient serial(port), model(port);
  serial.send({kAddress, 3, cmdSYSTEMENTITY, UEI_GET | 9, UEI_HOST});
  ASSERT_TRUE(awaitReceived("03 49 20")) << "the second request goes once the first has reached the module";
  model.send({kAddress, 3, cmdSYSTEMENTITY, UEI_GET | 8, UEI_HOST});
  const auto answer = [](RawClient& client) {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    std::vector<uint8_t> frame;
    while (frame.empty() && Clock::now() < deadline) frame = client.receive();
    return frame;
  };
  const std::vector<uint8_t> first = answer(serial), second = answer(model);
  ASSERT_GE(first.size(), 4u);
  ASSERT_GE(second.size(), 4u);
  EXPECT_EQ(first[3], 9) << "the serial number's asker gets the serial number";
  EXPECT_EQ(second[3], 8) << "the model's asker gets the model, never the other's answer";
}

TEST_F(LinkServer, OneClientsUnansweredRequestsDelayAnotherByOneReplyWaitAtMost) {
  RawClient unanswered(port), other(port);
  for (uint8_t i = 0; i < 10; ++i) unanswered.send({0x40, 2, kEcho, i});  // no module has address 0x40
  ASSERT_TRUE(awaitReceived("7E 00")) << "the other client asks once the first of them is with the module";
  const auto start = Clock::now();
  other.send({kAddress, 2, kEcho, 0xE1});
  std::vector<uint8_t> reply;
  while (reply.empty() && Clock::now() - start < std::chrono::seconds(30)) reply = other.receive();
  EXPECT_EQ(reply, (std::vector<uint8_t>{kAddress, 2, kEcho, 0xE1}));
  // Ten replies waited for in a row would take ten times the server's 4 s.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));
}

// Sends `number` to every other thread of this process, as an application's
// timer or resize signal reaches whichever thread the kernel picks.
void signalEveryOtherThread(int number) {
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  DIR* tasks = opendir("/proc/self/task");
  ASSERT_NE(tasks, nullptr);
  for (dirent* entry = readdir(tasks); entry != nullptr; entry = readdir(tasks)) {
    const pid_t thread = static_cast<pid_t>(atoi(entry->d_name));
    if (thread > 0 && thread != self) syscall(SYS_tgkill, getpid(), thread, number);
  }
  closedir(tasks);
}

TEST_F(LinkServer, ASignalWithAHandlerInterruptsTheServersWaitsButNeverStopsIt) {
  // A handler without SA_RESTART makes a blocking wait return EINTR.
  struct sigaction handler {}, previous{};
  handler.sa_handler = [](int) {};
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &handler, &previous), 0);
  const aLinkRef other = client();
  ASSERT_EQ(echoRun(other, 1, 1), "ok");
  for (int round = 0; round < 3; ++round) signalEveryOtherThread(SIGUSR1);
  EXPECT_EQ(echoRun(other, 2, 3), "ok");
  EXPECT_EQ(echoRun(client(), 3, 3), "ok");
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(LinkServer, TearingTheServerDownStopsItsClientsAndFreesTheModule) {
  const aLinkRef other = client();
  ASSERT_EQ(echoRun(other, 1, 1), "ok");
  aLink_Destroy(&own);  // this process's last user: the USB link and its server go
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (aLink_GetStatus(other) == LINK_RUNNING && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(aLink_GetStatus(other), LINK_RUNNING);
  aLinkRef direct = aLink_CreateUSB(kSerial);
  EXPECT_NE(direct, 0u) << "the module is free again";
  aLink_Destroy(&direct);
}

}  // namespace
