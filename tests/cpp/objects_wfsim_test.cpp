// The object layer against the module simulator: a router with two modules
// on its I2C bus, found by legacy TCP/IP discovery, asked through the system
// entity and the module information, and reached through the router; a reply
// that comes after its request gave up answers no later request.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "../common/wfsim_process.h"
#include "direct_link.h"
#include "cpp/I2CClass.h"
#include "cpp/Module.h"
#include "cpp/SystemClass.h"
#include "support/process.h"

namespace {

using Quorvant::Wrenfield::I2CClass;
using Quorvant::Wrenfield::Module;
using Quorvant::Wrenfield::SystemClass;

constexpr uint32_t kRouterSerial = 0x40F5849A;
constexpr uint32_t kBehindSerial = 0x40F5849B;
constexpr uint32_t kBesideSerial = 0x40F5849C;
// Enough exchanges at once that, without telling replies apart by address,
// many of them cross.
constexpr int kRounds = 300;

const char* const kConfig = R"({"modules": [{
  "serial": "40F5849A", "model": "RouterI2C", "address": 6, "version": "2.11.2", "build": 1234,
  "system": {"45": 2147483648, "27": -5, "32": "Bench router"},
  "transports": [{"type": "tcp", "address": "127.0.0.1", "discovery": {"interface": "198.51.100.1"}}],
  "submodules": [{"serial": "40F5849B", "model": "SwitchDual", "address": 8, "build": 2008},
                 {"serial": "40F5849C", "model": "SwitchQuad", "address": 12, "build": 2012}]
}]})";

class ObjectsAgainstWfsim : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<wftest::Wfsim>(kConfig, dir);
    ASSERT_EQ(router.setConfig(wftest::directLink()), aErrNone);
  }
  wftest::TempDir dir;
  std::unique_ptr<wftest::Wfsim> sim;
  Module router{0x02};
};

TEST_F(ObjectsAgainstWfsim, FindsTheRouterAndReadsItsIdentity) {
  ASSERT_EQ(router.connect(TCPIP, kRouterSerial), aErrNone);
  EXPECT_EQ(router.getModuleAddress(), 6) << "learned from the link";

  SystemClass system;
  system.init(&router, 0);
  uint32_t serial = 0, version = 0, features = 0, build = 0;
  uint8_t model = 0, address = 0;
  int32_t temperature = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kRouterSerial);
  EXPECT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, 12);
  EXPECT_EQ(system.getModule(&address), aErrNone);
  EXPECT_EQ(address, 6);
  EXPECT_EQ(system.getVersion(&version), aErrNone);
  EXPECT_NE(version, 0u);
  EXPECT_EQ(system.getProtocolFeatures(&features), aErrNone);
  EXPECT_EQ(features, 0x80000000u);
  EXPECT_EQ(system.getTemperature(&temperature), aErrNone);
  EXPECT_EQ(temperature, -5);
  char name[64] = {};
  size_t length = 0;
  EXPECT_EQ(system.getName(reinterpret_cast<uint8_t*>(name), sizeof name - 1, &length), aErrNone);
  EXPECT_EQ(std::string(name, length), "Bench router");
  const std::string renamed = "A router renamed with more than twenty-four bytes";
  EXPECT_EQ(system.setName(reinterpret_cast<const uint8_t*>(renamed.data()), renamed.size()), aErrNone);
  EXPECT_EQ(system.getName(reinterpret_cast<uint8_t*>(name), sizeof name - 1, &length), aErrNone);
  EXPECT_EQ(std::string(name, length), renamed);
  EXPECT_EQ(system.getUptime(nullptr), aErrParam);

  EXPECT_EQ(router.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 1234u);
  EXPECT_EQ(router.hasUEI(0x03, 9, 0, UEI_GET), aErrNone);
  EXPECT_EQ(router.hasUEI(0x03, 44, 0, UEI_GET), aErrInvalidOption);
  uint8_t count = 0;
  EXPECT_EQ(router.classQuantity(0x03, &count), aErrNone);
  EXPECT_EQ(count, 1);
  const uint8_t echo[] = {1, 2, 3, 4};
  EXPECT_EQ(router.debug(echo, sizeof echo), aErrNone);

  // A set the module refuses comes back as its error.
  EXPECT_EQ(system.setUEI32(7, 5), aErrPermission);
}

TEST_F(ObjectsAgainstWfsim, DiscoveryByModelTakesTheFirstOfThatModel) {
  Module wrongModel(0x02, true, 17);
  ASSERT_EQ(wrongModel.setConfig(wftest::directLink()), aErrNone);
  EXPECT_EQ(wrongModel.discoverAndConnect(TCPIP, 0), aErrNotFound);
  Module routerModel(0x02, true, 12);
  ASSERT_EQ(routerModel.setConfig(wftest::directLink()), aErrNone);
  ASSERT_EQ(routerModel.discoverAndConnect(TCPIP, 0), aErrNone);
  linkSpec spec{};
  ASSERT_EQ(routerModel.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.serialNumber, kRouterSerial);
}

TEST_F(ObjectsAgainstWfsim, ReachesTheModuleBehindTheRouter) {
  ASSERT_EQ(router.connect(TCPIP, kRouterSerial), aErrNone);
  SystemClass routerSystem;
  routerSystem.init(&router, 0);
  ASSERT_EQ(routerSystem.routeToMe(1), aErrNone);

  I2CClass bus;
  bus.init(&router, 0);
  const uint8_t probe[] = {0x00};
  EXPECT_EQ(bus.write(0x08, 1, probe), aErrNone) << "a module sits at 0x08";
  EXPECT_EQ(bus.write(0x0A, 1, probe), aErrIO) << "nobody acknowledges at 0x0A";
  EXPECT_EQ(bus.setPullup(true), aErrNone);
  ASSERT_EQ(routerSystem.routeToMe(0), aErrNone);
  EXPECT_NE(sim->command("router").find("routetome=01,00 probed=08,0A pullups=01"), std::string::npos)
      << sim->command("router");

  Module behind(0x08);
  ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
  SystemClass system;
  system.init(&behind, 0);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kBehindSerial);
  uint8_t model = 0;
  EXPECT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, 7);
  ASSERT_EQ(behind.disconnect(), aErrNone);
  EXPECT_TRUE(router.isConnected());
  EXPECT_EQ(routerSystem.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kRouterSerial);
}

// What one conversation with a module behind the router got wrong.
struct Mismatches {
  int failed = 0;  // exchanges that ended in an error
  int foreign = 0;  // replies that carried another module's identity
};

// Asks the module for its build (a raw packet) and its serial number (a UEI)
// over and over; both modules' replies begin with the same bytes.
void askRepeatedly(Module& module, uint32_t serial, uint32_t build, std::latch& start, Mismatches& out) {
  SystemClass system;
  system.init(&module, 0);
  start.arrive_and_wait();
  for (int i = 0; i < kRounds; ++i) {
    uint32_t got = 0;
    if (module.getBuild(&got) != aErrNone) ++out.failed;
    else if (got != build) ++out.foreign;
    if (system.getSerialNumber(&got) != aErrNone) ++out.failed;
    else if (got != serial) ++out.foreign;
  }
}

TEST_F(ObjectsAgainstWfsim, ModulesBehindOneRouterGetOnlyTheirOwnReplies) {
  ASSERT_EQ(router.connect(TCPIP, kRouterSerial), aErrNone);
  Module first(0x08), second(0x0C);
  ASSERT_EQ(first.connectThroughLinkModule(&router), aErrNone);
  ASSERT_EQ(second.connectThroughLinkModule(&router), aErrNone);

  // Both conversations share the router's one link, so their replies interleave.
  std::latch start(2);
  Mismatches ofFirst, ofSecond;
  std::thread one(askRepeatedly, std::ref(first), kBehindSerial, 2008u, std::ref(start), std::ref(ofFirst));
  std::thread other(askRepeatedly, std::ref(second), kBesideSerial, 2012u, std::ref(start), std::ref(ofSecond));
  one.join();
  other.join();
  EXPECT_EQ(ofFirst.foreign, 0);
  EXPECT_EQ(ofSecond.foreign, 0);
  EXPECT_EQ(ofFirst.failed, 0);
  EXPECT_EQ(ofSecond.failed, 0);
}

// A request whose reply comes after its wait is over, asked again: the late
// reply is queued by the time the second request leaves, and must not be
// taken for its answer. `ask` makes round 1 or 2's request and puts what the
// reply carried in *got; `prepare` readies the module for the round (its
// reply, sent after the late one, tells that the late one is here).
struct LateReplyCase {
  const char* name;
  std::function<aErr(Module&, int round)> prepare;
  std::function<aErr(Module&, int round, std::string* got)> ask;
  std::string second;  // what round 2's reply carries
};

TEST_F(ObjectsAgainstWfsim, NoRequestTakesTheLateReplyOfAnEarlierOne) {
  ASSERT_EQ(router.connect(TCPIP, kRouterSerial), aErrNone);
  const auto system = [](Module& module) {
    auto entity = std::make_unique<SystemClass>();
    entity->init(&module, 0);
    return entity;
  };
  const auto name = [](int round) {
    return std::string(round == 1 ? "the first name, which takes two packets" : "the second");
  };
  const LateReplyCase cases[] = {
      {"entity get",
       [&](Module& m, int round) { return system(m)->setLEDMaxBrightness(static_cast<uint8_t>(10 * round)); },
       [&](Module& m, int, std::string* got) {
         uint8_t value = 0;
         const aErr result = system(m)->getLEDMaxBrightness(&value);
         *got = std::to_string(value);
         return result;
       },
       "20"},
      {"entity byte string get",
       [&](Module& m, int round) {
         const std::string text = name(round);
         return system(m)->setName(reinterpret_cast<const uint8_t*>(text.data()), text.size());
       },
       [&](Module& m, int, std::string* got) {
         char text[64] = {};
         size_t length = 0;
         const aErr result = system(m)->getName(reinterpret_cast<uint8_t*>(text), sizeof text, &length);
         *got = std::string(text, length);
         return result;
       },
       name(2)},
      {"raw command",
       [](Module& m, int) {
         uint32_t build = 0;
         return m.getBuild(&build);
       },
       [](Module& m, int round, std::string* got) {
         // Each round's echo carries its own bytes; an echo of other bytes is aErrIO.
         const uint8_t marker[] = {static_cast<uint8_t>(round), 0x5A};
         *got = "echo";
         return m.debug(marker, sizeof marker);
       },
       "echo"},
  };
  for (const LateReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    ASSERT_EQ(c.prepare(router, 1), aErrNone);
    ASSERT_EQ(sim->command("delay 1500"), "ok");
    EXPECT_EQ(c.ask(router, 1, &got), aErrTimeout);
    ASSERT_EQ(sim->command("delay 0"), "ok");
    // wfsim keeps its replies in order, so once this one is here the late one is too.
    ASSERT_EQ(c.prepare(router, 2), aErrNone);
    EXPECT_EQ(c.ask(router, 2, &got), aErrNone);
    EXPECT_EQ(got, c.second);
  }
}

}  // namespace
