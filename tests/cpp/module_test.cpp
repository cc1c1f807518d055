// Module: the module information queries as the module sees them, learning
// the module address after a connect, and reaching a module through a router.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/aDebug.h"
#include "peer_module.h"

namespace {

using Quorvant::Wrenfield::aShareConfig;
using Quorvant::Wrenfield::Module;
using wftest::Bytes;
using wftest::framed;
using wftest::kPeerAddress;

// The fixture's module is already connected to the peer at kPeerAddress; answer() replaces the
// peer's responder for each case.
class ModuleQueries : public wftest::PeerModuleTest {
 protected:
  // The module answers `reply` to exactly `request`, and nothing else.
  void answer(const Bytes& request, const Bytes& reply) {
    // The request and reply are captured by value, so the responder outlives the call. A request
    // matches only if the whole framed packet, address included, is identical; any other request
    // gets no reply.
    peer->setResponder([request, reply](const Bytes& packet) {
      return packet == framed(kPeerAddress, request) ? std::vector<Bytes>{framed(kPeerAddress, reply)}
                                                     : std::vector<Bytes>{};
    });
  }
};

// hasUEI sends 0x49 0x01, then command, option and index, then a flags byte: 0x40 for UEI_GET,
// 0x80 for UEI_SET and 0 for neither. Its reply must echo all of these. A wrong echo or a short
// reply gives aErrUnknown, and the last reply byte 0x1D gives aErrInvalidOption. The build reply
// 00 01 04 D2 reads as 0x000104D2, and with one byte fewer the result is aErrSize. A debug echo
// must come back unchanged, or the result is aErrIO.
TEST_F(ModuleQueries, SendTheDocumentedRequestsAndCheckTheEcho) {
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;
    std::function<aErr(Module&, uint32_t*)> call;
    aErr result;
    uint32_t out;
  } const cases[] = {
      {"has UEI", {0x49, 0x01, 0x03, 0x07, 0x00, 0x40}, {0x49, 0x01, 0x03, 0x07, 0x00, 0x00},
       [](Module& m, uint32_t*) { return m.hasUEI(0x03, 0x07, 0x00, UEI_GET); }, aErrNone, 0},
      {"has UEI: not offered", {0x49, 0x01, 0x03, 0x3E, 0x00, 0x80}, {0x49, 0x01, 0x03, 0x3E, 0x00, 0x1D},
       [](Module& m, uint32_t*) { return m.hasUEI(0x03, 0x3E, 0x00, UEI_SET); }, aErrInvalidOption, 0},
      {"has UEI: other option echoed", {0x49, 0x01, 0x03, 0x07, 0x00, 0x00}, {0x49, 0x01, 0x03, 0x08, 0x00, 0x00},
       [](Module& m, uint32_t*) { return m.hasUEI(0x03, 0x07, 0x00, 0); }, aErrUnknown, 0},
      {"has UEI: short reply", {0x49, 0x01, 0x03, 0x07, 0x00, 0x00}, {0x49, 0x01, 0x03, 0x07, 0x00},
       [](Module& m, uint32_t*) { return m.hasUEI(0x03, 0x07, 0x00, 0); }, aErrUnknown, 0},
      {"class quantity", {0x49, 0x04, 0x03}, {0x49, 0x04, 0x03, 0x02},
       [](Module& m, uint32_t* out) {
         // The count starts at 0xFF, so a success must overwrite it. In the "other class echoed"
         // case the expected out is 0, so a mismatched echo also sets the count to zero.
         uint8_t count = 0xFF;
         const aErr e = m.classQuantity(0x03, &count);
         *out = count;
         return e;
       },
       aErrNone, 2},
      {"class quantity: other class echoed", {0x49, 0x04, 0x03}, {0x49, 0x04, 0x04, 0x02},
       [](Module& m, uint32_t* out) {
         uint8_t count = 0xFF;
         const aErr e = m.classQuantity(0x03, &count);
         *out = count;
         return e;
       },
       aErrUnknown, 0},
      {"subclass quantity", {0x49, 0x05, 0x03, 0x01}, {0x49, 0x05, 0x03, 0x01, 0x07},
       [](Module& m, uint32_t* out) {
         uint8_t count = 0;
         const aErr e = m.subClassQuantity(0x03, 0x01, &count);
         *out = count;
         return e;
       },
       aErrNone, 7},
      {"entity group", {0x49, 0x06, 0x08, 0x01}, {0x49, 0x06, 0x08, 0x01, 0x09},
       [](Module& m, uint32_t* out) {
         uint8_t group = 0;
         const aErr e = m.entityGroup(0x08, 0x01, &group);
         *out = group;
         return e;
       },
       aErrNone, 9},
      {"build", {0x49, 0xFF}, {0x49, 0xFF, 0x00, 0x01, 0x04, 0xD2},
       [](Module& m, uint32_t* out) { return m.getBuild(out); }, aErrNone, 0x104D2},
      {"build: short reply", {0x49, 0xFF}, {0x49, 0xFF, 0x00, 0x04, 0xD2},
       [](Module& m, uint32_t* out) { return m.getBuild(out); }, aErrSize, 0},
      {"debug echo", {0x17, 0x01, 0x02, 0x03}, {0x17, 0x01, 0x02, 0x03},
       [](Module& m, uint32_t*) {
         const uint8_t data[] = {1, 2, 3};
         return m.debug(data, 3);
       },
       aErrNone, 0},
      {"debug echo: altered", {0x17, 0x01, 0x02, 0x03}, {0x17, 0x01, 0x02, 0x04},
       [](Module& m, uint32_t*) {
         const uint8_t data[] = {1, 2, 3};
         return m.debug(data, 3);
       },
       aErrIO, 0},
  };
  // out starts at 0 for every case, so a call that writes nothing, or a failed build query, must
  // leave 0.
  for (const Case& c : cases) {
    answer(c.request, c.reply);
    uint32_t out = 0;
    EXPECT_EQ(c.call(module, &out), c.result) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

// Requesting both UEI_GET and UEI_SET, a flags value of 0x01, or a null output is refused with
// aErrParam before any packet is sent. A module that never connected gets aErrConnection instead.
TEST_F(ModuleQueries, RefuseBadArgumentsWithoutSending) {
  EXPECT_EQ(module.hasUEI(0x03, 0x07, 0x00, UEI_GET | UEI_SET), aErrParam);
  EXPECT_EQ(module.hasUEI(0x03, 0x07, 0x00, 0x01), aErrParam);
  EXPECT_EQ(module.getBuild(nullptr), aErrParam);
  EXPECT_EQ(module.classQuantity(0x03, nullptr), aErrParam);
  flush();
  EXPECT_TRUE(sent().empty());

  Module unconnected(kPeerAddress);
  uint32_t build = 0;
  uint8_t count = 0;
  EXPECT_EQ(unconnected.getBuild(&build), aErrConnection);
  EXPECT_EQ(unconnected.classQuantity(0x03, &count), aErrConnection);
  EXPECT_EQ(unconnected.hasUEI(0x03, 0x07, 0x00, 0), aErrConnection);
}

// Connecting an already connected module gives aErrBusy, and connect(TCPIP, 0) on a fresh module
// gives aErrParam. After a disconnect, the status reads LINK_PACKET_ERROR until reconnect() reuses
// the kept specifier.
TEST_F(ModuleQueries, ConnectRulesOfTheModule) {
  EXPECT_EQ(module.connectFromSpec(wftest::tcpSpec(port)), aErrBusy);
  Module other(kPeerAddress);
  EXPECT_EQ(other.connect(TCPIP, 0), aErrParam);
  // Disconnected, the module keeps its specifier and connects again.
  ASSERT_EQ(module.disconnect(), aErrNone);
  EXPECT_FALSE(module.isConnected());
  EXPECT_EQ(module.getStatus(), LINK_PACKET_ERROR);
  EXPECT_EQ(module.reconnect(), aErrNone);
  EXPECT_TRUE(module.isConnected());
}

// A module that answers the address query with its own address.
class AutoNetwork : public ::testing::Test {
 protected:
  // The peer listens on loopback and stores the chosen port in `port`; the class comment says it
  // answers the address query with 0x0A.
  void SetUp() override {
    peer = std::make_unique<wftest::ModulePeer>(wftest::ModulePeer::listenLoopback(&port), true, 0x0A);
  }
  // queries() counts the address queries, the packets {0xAD, 0x00}, the peer has seen so far.
  size_t queries() { return peer->count({0xAD, 0x00}); }
  uint16_t port = 0;
  std::unique_ptr<wftest::ModulePeer> peer;
};

// A module built with only an address learns 0x0A on connect. Module(0x02, false, 0) keeps 0x02,
// and its _autoNetwork() returns aErrNone without sending a single query.
TEST_F(AutoNetwork, LearnsTheAddressAfterAConnectOnlyInNetworkingMode) {
  Module learning(0x02);
  ASSERT_EQ(learning.connectFromSpec(wftest::tcpSpec(port)), aErrNone);
  EXPECT_EQ(learning.getModuleAddress(), 0x0A);

  Module fixed(0x02, false, 0);
  ASSERT_EQ(fixed.connectFromSpec(wftest::tcpSpec(port)), aErrNone);
  const size_t before = queries();
  EXPECT_EQ(fixed._autoNetwork(), aErrNone);
  EXPECT_EQ(fixed.getModuleAddress(), 0x02);
  EXPECT_EQ(queries(), before);
}

// With the peer silent, _autoNetwork() sends exactly four queries, prints the failure line and
// returns aErrNotReady. awaitPacket waits for the fourth query to arrive before the count is
// compared.
TEST_F(AutoNetwork, GivesUpAfterFourUnansweredQueries) {
  Module module(0x02);
  ASSERT_EQ(module.connectFromSpec(wftest::tcpSpec(port)), aErrNone);
  peer->setAnswering(false);
  const size_t before = queries();
  aWrenfieldDebuggingLevel = aDEBUG_AUTONET;
  aWrenfieldDebuggingEnable = true;
  ::testing::internal::CaptureStdout();
  const aErr result = module._autoNetwork();
  const std::string out = ::testing::internal::GetCapturedStdout();
  aWrenfieldDebuggingEnable = false;
  aWrenfieldDebuggingLevel = 0;
  EXPECT_EQ(result, aErrNotReady);
  EXPECT_EQ(out, "BOO! Failed to autoNetwork");
  EXPECT_TRUE(peer->awaitPacket({0xAD, 0x00}, before + 4));
  EXPECT_EQ(queries(), before + 4);
  EXPECT_EQ(module.getModuleAddress(), 0x0A) << "what was learned before stays";
}

// The routed module at 0x08 reports the router's link address 0x0A, and disconnecting it leaves
// the router connected. With sharing off, the router's configuration is copied into the routed
// module, a second connect returns aErrNone, and the routed module's own address and
// _autoNetwork() both leave it at 0x08.
TEST_F(AutoNetwork, ARoutedModuleSharesTheRoutersLinkAndKeepsItsAddress) {
  Module router(0x02);
  ASSERT_EQ(router.connectFromSpec(wftest::tcpSpec(port)), aErrNone);
  uint8_t address = 0;
  // With sharing on, the routed module names the router's engine link by its ID and shares it.
  Module behind(0x08);
  ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
  EXPECT_EQ(behind.getLink()->getModuleAddress(&address), aErrNone);
  EXPECT_EQ(address, 0x0A) << "the router's link";
  ASSERT_EQ(behind.disconnect(), aErrNone);
  EXPECT_TRUE(router.isConnected());
  aShareConfig direct;
  direct.enabled = 0;
  ASSERT_EQ(router.disconnect(), aErrNone);
  ASSERT_EQ(router.setConfig(direct), aErrNone);
  ASSERT_EQ(router.reconnect(), aErrNone);
  ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
  aShareConfig copied;
  ASSERT_EQ(behind.getConfig(&copied), aErrNone);
  EXPECT_EQ(copied.enabled, 0) << "the router's configuration is copied";
  EXPECT_TRUE(behind.isConnected());
  EXPECT_EQ(behind.connectThroughLinkModule(&router), aErrNone) << "already connected";
  EXPECT_EQ(behind.getModuleAddress(), 0x08);
  EXPECT_EQ(behind._autoNetwork(), aErrNone);
  EXPECT_EQ(behind.getModuleAddress(), 0x08) << "routing turned the networking mode off";

  // Its packets go out on the router's one connection to the routed address.
  const uint8_t echo[] = {0x42};
  // The routed module's link frames the packet with its own address, 0x08, and the peer behind the
  // router's connection receives it.
  ASSERT_EQ(behind.getLink()->sendPacket(0x08, 0x17, 1, echo), aErrNone);
  EXPECT_TRUE(peer->awaitPacket(framed(0x08, {0x17, 0x42})));

  // Letting the routed module go leaves the router's link running.
  ASSERT_EQ(behind.disconnect(), aErrNone);
  EXPECT_TRUE(router.isConnected());
  address = 0;
  EXPECT_EQ(router.getLink()->getModuleAddress(&address), aErrNone);
  EXPECT_EQ(address, 0x0A);

  // A router that holds no link cannot carry another module.
  ASSERT_EQ(router.disconnect(), aErrNone);
  Module late(0x0C);
  // After the router disconnects, and also for a null router, connecting through it returns
  // aErrInitialization.
  EXPECT_EQ(late.connectThroughLinkModule(&router), aErrInitialization);
  EXPECT_EQ(late.connectThroughLinkModule(nullptr), aErrInitialization);
}

}  // namespace
