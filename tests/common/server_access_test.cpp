// The link server's gate: allowed networks, the rules the ZAP handler applies,
// and a ROUTER behind a gate that hears only the peers the rules admit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <string>
#include <thread>

#include "common/aCurveKeys.h"
#include "common/aServerAccess.h"
#include "common/aServerGate.h"
#include "common/aZeroMQ.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts the reports passed to the refusal log; SetUp resets it, and other threads read it, hence
// atomic.
std::atomic<int> gReports{0};
void countReport(const char*, const char*) { ++gReports; }

// Polls every 5 ms for up to 10 s and returns the condition's final value, so a success that comes
// at the deadline still counts.
bool awaitTrue(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

TEST(ServerAccess, AllowedNetworksAreParsedAndMatchedForBothFamilies) {
  struct Case {
    const char* network;
    const char* peer;
    bool admitted;
  };
  const Case cases[] = {
      {"198.51.100.0/24", "198.51.100.2", true},
      {"198.51.100.0/24", "198.51.101.2", false},
      {"198.51.100.2/32", "198.51.100.2", true},
      {"198.51.100.2", "198.51.100.1", false},  // a bare address is one host
      {"198.51.100.2/31", "198.51.100.3", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"127.0.0.0/8", "127.0.1.1", true},
      {"198.51.100.0/24", "::ffff:198.51.100.7", true},  // IPv4 as a dual-stack socket reports it
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "2001:db9::5", false},
      {"::1", "::1", true},
      {"::/0", "198.51.100.1", true},  // IPv4 is mapped into IPv6's space
      {"198.51.100.0/24", "not an address", false},
  };
  // Every network here must parse. /31 spans two addresses, so .2/31 holds .3; an IPv4 network
  // also matches the ::ffff:-mapped form of its addresses, and ::/0 covers IPv4 peers.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.peer);
    aCIDR cidr;
    ASSERT_TRUE(aCIDR_Parse(c.network, &cidr));
    EXPECT_EQ(aCIDR_Contains(cidr, c.peer), c.admitted);
  }
  // Each string must be rejected as a network: an empty one, a prefix out of range, an empty,
  // non-numeric or negative prefix, a short address, a host name, or two slashes.
  for (const char* bad : {"", "198.51.100.0/33", "198.51.100.0/", "198.51.100.0/2x", "198.51.100", "::1/129",
                          "host.example", "198.51.100.0/24/1", "198.51.100.0/-1"}) {
    EXPECT_FALSE(aServerAccess_IsCIDR(bad)) << bad;
  }
  EXPECT_FALSE(aServerAccess_IsCIDR(nullptr));
}

TEST(ServerAccess, RulesAdmitByAddressAndByKey) {
  // The two keys differ only in their first byte; the known one is Z85-encoded because the rules
  // hold keys as text.
  uint8_t known[32] = {1};
  uint8_t stranger[32] = {2};
  char knownText[aCURVE_KEY_TEXT] = {};
  zmq_z85_encode(knownText, known, sizeof known);
  ZapRules open;
  ZapRules network;
  ASSERT_TRUE(aCIDR_Parse("198.51.100.0/24", &network.allow.emplace_back()));
  ZapRules curve;
  curve.curve = true;
  curve.keys.insert(knownText);
  struct Case {
    const ZapRules& rules;
    const char* address;
    const char* mechanism;
    const uint8_t* key;
    const char* refusal;
  };
  const Case cases[] = {
      {open, "203.0.113.1", "NULL", nullptr, nullptr},
      {network, "198.51.100.9", "NULL", nullptr, nullptr},
      {network, "203.0.113.1", "NULL", nullptr, "address not allowed"},
      {network, "198.51.100.9", "PLAIN", nullptr, "unexpected mechanism"},
      {curve, "203.0.113.1", "CURVE", known, nullptr},
      {curve, "203.0.113.1", "CURVE", stranger, "unknown key"},
      {curve, "203.0.113.1", "NULL", nullptr, "no key"},
  };
  for (const Case& c : cases) {
    // The key length is 32 with a key and 0 without; a null refusal means admitted, and otherwise
    // the reason text must match.
    const char* refusal = aZap_Refusal(c.rules, c.address, c.mechanism, c.key, c.key != nullptr ? 32 : 0);
    EXPECT_STREQ(refusal, c.refusal) << c.address << " " << c.mechanism;
  }
}

// A ROUTER behind a gate, as the link server's frontend is.
class Gated : public ::testing::Test {
 protected:
  // Each case gets a fresh ROUTER and sends refusals to countReport; TearDown unhooks the log
  // first, then destroys the peers, the router and finally the gate.
  void SetUp() override {
    aZeroMQ_Init();
    router_ = zsock_new(ZMQ_ROUTER);
    ASSERT_NE(router_, nullptr);
    gReports = 0;
    aServerAccess_SetRefusalLog(countReport);
  }
  void TearDown() override {
    aServerAccess_SetRefusalLog(nullptr);
    for (zsock_t*& peer : peers_) zsock_destroy(&peer);
    zsock_destroy(&router_);
    gate_.reset();
  }

  // The gate is opened on the router, the router then binds an ephemeral loopback port kept in
  // port_, and last the gate binds its own endpoint on the same router.
  void open(const std::string& allow, const std::string& curveDirectory = "") {
    gate_ = std::make_unique<ServerGate>();
    ASSERT_EQ(gate_->open(allow, curveDirectory, htonl(INADDR_LOOPBACK), true, router_), aErrNone);
    port_ = zsock_bind(router_, "tcp://127.0.0.1:*");
    ASSERT_GT(port_, 0);
    ASSERT_EQ(gate_->bindOwnEndpoint(router_, "127.0.0.1"), aErrNone);
  }

  // A peer from `source` that says `text`; `keys`: with CURVE.
  void say(const char* source, int port, const char* text, const aCurveClientKeys* keys = nullptr) {
    zsock_t* peer = zsock_new(ZMQ_DEALER);
    ASSERT_NE(peer, nullptr);
    if (keys != nullptr) {
      zsock_set_curve_serverkey(peer, keys->serverKey);
      zsock_set_curve_publickey(peer, keys->publicKey);
      zsock_set_curve_secretkey(peer, keys->secretKey);
    }
    // The part before the semicolon is the source address with port 0, so the peer connects from
    // that loopback address and different sources can stand in for different networks.
    ASSERT_EQ(zsock_connect(peer, "tcp://%s:0;127.0.0.1:%d", source, port), 0);
    zstr_send(peer, text);
    // Peers stay open until TearDown destroys them.
    peers_.push_back(peer);
  }

  // The next text the router hears within `ms`, or "" when none.
  std::string heard(int ms) {
    // A ROUTER puts the peer's identity frame first; it is dropped and the next frame is returned
    // as text, while a time-out yields an empty string.
    zsock_set_rcvtimeo(router_, ms);
    zmsg_t* message = zmsg_recv(router_);
    if (message == nullptr) return "";
    zframe_t* identity = zmsg_pop(message);
    zframe_destroy(&identity);
    char* text = zmsg_popstr(message);
    const std::string result = text != nullptr ? text : "";
    zstr_free(&text);
    zmsg_destroy(&message);
    return result;
  }

  // Waits until the gate's own refusal count reaches count.
  bool awaitRefused(uint64_t count) {
    return awaitTrue([&] { return gate_->refused() >= count; });
  }

  zsock_t* router_ = nullptr;
  std::unique_ptr<ServerGate> gate_;
  int port_ = 0;
  std::vector<zsock_t*> peers_;
};

TEST_F(Gated, OnlyPeersFromTheAllowedNetworksAreHeard) {
  ASSERT_NO_FATAL_FAILURE(open("127.0.0.2/32, 127.0.3.0/24"));
  say("127.0.0.1", port_, "stranger");
  ASSERT_TRUE(awaitRefused(1));
  say("127.0.0.2", port_, "friend");
  say("127.0.3.7", port_, "neighbour");
  // The two allowed texts may arrive in either order, so they are compared as a set.
  std::set<std::string> got = {heard(5000), heard(5000)};
  EXPECT_EQ(got, (std::set<std::string>{"friend", "neighbour"}));
  EXPECT_EQ(heard(100), "");  // nothing of the stranger's
  EXPECT_EQ(gate_->refused(), 1u);
}

TEST_F(Gated, TheOwnEndpointAdmitsTheProcesssOwnKeysOnly) {
  ASSERT_NO_FATAL_FAILURE(open("127.0.0.2/32"));
  // The copy keeps the server key, and a fresh keypair replaces the client keys, giving a peer
  // that knows the server but holds keys of its own.
  aCurveClientKeys stranger = gate_->ownKeys();
  ASSERT_EQ(zmq_curve_keypair(stranger.publicKey, stranger.secretKey), 0);
  say("127.0.0.1", gate_->ownPort(), "stranger", &stranger);
  // The refusal reaches the refusal log but not refused(), which counts the main port's refusals
  // only.
  ASSERT_TRUE(awaitTrue([] { return gReports >= 1; }));
  EXPECT_EQ(gate_->refused(), 0u);  // the own endpoint's refusals are not the server's
  say("127.0.0.1", gate_->ownPort(), "own", &gate_->ownKeys());
  EXPECT_EQ(heard(5000), "own");
  EXPECT_EQ(heard(100), "");
}

TEST_F(Gated, CurveAdmitsKnownKeysOnlyAndEachRefusedAddressIsReportedOnce) {
  char scratch[] = "/tmp/wf-access-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string directory = scratch;
  ASSERT_EQ(mkdir((directory + "/clients").c_str(), 0700), 0);
  // Scratch keys: a server pair, a client under clients/ that is admitted later, and a stranger
  // outside that directory; generating over an existing key returns aErrDuplicate.
  ASSERT_EQ(aCurveKeys_Generate((directory + "/server.key").c_str(), nullptr), aErrNone);
  ASSERT_EQ(aCurveKeys_Generate((directory + "/clients/known.key").c_str(), nullptr), aErrNone);
  ASSERT_EQ(aCurveKeys_Generate((directory + "/stranger.key").c_str(), nullptr), aErrNone);
  EXPECT_EQ(aCurveKeys_Generate((directory + "/server.key").c_str(), nullptr), aErrDuplicate);
  aCurveClientKeys known;
  aCurveClientKeys stranger;
  ASSERT_EQ(aCurveKeys_LoadClient((directory + "/clients/known.key").c_str(), (directory + "/server.key").c_str(),
                                  &known),
            aErrNone);
  ASSERT_EQ(aCurveKeys_LoadClient((directory + "/stranger.key").c_str(), (directory + "/server.key").c_str(),
                                  &stranger),
            aErrNone);
  ASSERT_NO_FATAL_FAILURE(open("127.0.0.0/8", directory));
  say("127.0.0.1", port_, "stranger", &stranger);
  say("127.0.0.1", port_, "stranger again", &stranger);
  ASSERT_TRUE(awaitRefused(2));
  say("127.0.0.1", port_, "known", &known);
  EXPECT_EQ(heard(5000), "known");
  EXPECT_EQ(heard(100), "");
  EXPECT_EQ(gReports.load(), 1);
  // Each generated key left a public file and a _secret file, and all of them are removed before
  // the directories.
  for (const char* file : {"/server.key", "/server.key_secret", "/clients/known.key", "/clients/known.key_secret",
                           "/stranger.key", "/stranger.key_secret"}) {
    unlink((directory + file).c_str());
  }
  rmdir((directory + "/clients").c_str());
  rmdir(scratch);
}

TEST_F(Gated, TwoGatesShareTheProcesssHandler) {
  ASSERT_NO_FATAL_FAILURE(open("127.0.0.2/32"));
  zsock_t* other = zsock_new(ZMQ_ROUTER);
  auto second = std::make_unique<ServerGate>();
  ASSERT_EQ(second->open("127.0.0.1/32", "", htonl(INADDR_LOOPBACK), true, other), aErrNone);
  const int otherPort = zsock_bind(other, "tcp://127.0.0.1:*");
  ASSERT_GT(otherPort, 0);
  second.reset();  // the first gate's rules still hold
  zsock_destroy(&other);
  say("127.0.0.1", port_, "stranger");
  ASSERT_TRUE(awaitRefused(1));
  say("127.0.0.2", port_, "friend");
  EXPECT_EQ(heard(5000), "friend");
}

}  // namespace
