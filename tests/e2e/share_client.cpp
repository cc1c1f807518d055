// A client of a shared module for the end-to-end scenarios: reaches a link
// server through the library (an aShare client link), runs one exchange and
// prints what it saw.
//
// usage: share_client [--key FILE --server-key FILE] [--from SOURCE] TARGET ACTION [ARGS]
//   --key, --server-key  CURVE: this client's certificate (FILE and FILE_secret) and the server's public one
//   --from SOURCE        the source address of the raw action's connection
//   TARGET  ADDRESS:PORT of a server, or find:SERIAL[:INTERFACE] for aShare discovery
//   echo N TAG        N echo requests; every reply must be this client's own request
//   bytes LENGTH MS   a byte-string set of the module's name, a packet every MS ms,
//                     then counts the set replies
//   forceroute        a force-route request; reports whether anything came back
//   watch             waits until the link stops running
//   interrupt         lets CZMQ catch SIGINT, then waits to be interrupted
//   module            connects a Module over ASHARE and reads its build
//   streams N MS      subscribes to streams and waits for N stream samples (at most MS ms)
//   samples MS        counts the stream samples that come within MS ms, without subscribing
//   unsubscribe       subscribes to streams, then unsubscribes; waits for an echo after each
//   raw TAG           one echo request over a bare ZeroMQ DEALER (a client written from the wire
//                     format), from SOURCE when given; reports whether its answer came
//   frames MS HEX...  sends each HEX as one frame over a bare DEALER, then prints "frame HEX" for
//                     every frame that comes back within MS ms (from the first send) and "frames done"
//   flood HEX         sends HEX as one frame over a bare DEALER again and again, as fast as the server
//                     takes them, until interrupted (SIGINT or SIGTERM, noted by CZMQ's own handler);
//                     prints "flooding" after the first and "flood N" at the end
#include <arpa/inet.h>
#include <czmq.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/aCurveKeys.h"
#include "common/aLink.h"
#include "common/aUEI.h"
#include "common/discover.h"
#include "cpp/Module.h"

namespace {

using Clock = std::chrono::steady_clock;
using PacketPtr = std::unique_ptr<aPacket, aPacketDeleter>;

constexpr uint8_t kModule = 6;
constexpr uint8_t kEcho = 0x7E;
constexpr uint8_t kNameOption = 32;

linkSpec gTarget{};
std::string gKeyFile;
std::string gServerKeyFile;
std::string gSource;

[[noreturn]] void fail(const char* text) {
  printf("error: %s\n", text);
  fflush(stdout);
  exit(1);
}

void say(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

void resolve(const std::string& target) {
  if (target.rfind("find:", 0) == 0) {
    const std::string rest = target.substr(5);
    const uint32_t serial = static_cast<uint32_t>(strtoul(rest.substr(0, 8).c_str(), nullptr, 16));
    in_addr where{};
    where.s_addr = htonl(INADDR_LOOPBACK);
    if (rest.size() > 9) inet_pton(AF_INET, rest.substr(9).c_str(), &where);
    linkSpec* found = aDiscovery_FindModule(ASHARE, serial, where.s_addr);
    if (found == nullptr) fail("not found");
    gTarget = *found;
    aLinkSpec_Destroy(&found);
    char text[INET_ADDRSTRLEN];
    where.s_addr = gTarget.ipAddress;
    inet_ntop(AF_INET, &where, text, sizeof text);
    printf("found %08X %s:%u model=%u\n", gTarget.serialNumber, text, gTarget.ipPort, gTarget.model);
    return;
  }
  const size_t colon = target.rfind(':');
  in_addr where{};
  if (colon == std::string::npos || inet_pton(AF_INET, target.substr(0, colon).c_str(), &where) != 1)
    fail("bad target");
  gTarget.type = ASHARE;
  gTarget.ipAddress = where.s_addr;
  gTarget.ipPort = static_cast<uint32_t>(atoi(target.c_str() + colon + 1));
}

// The CURVE keys given on the command line, or null without them.
const aCurveClientKeys* curveKeys() {
  static aCurveClientKeys keys;
  if (gKeyFile.empty()) return nullptr;
  if (aCurveKeys_LoadClient(gKeyFile.c_str(), gServerKeyFile.c_str(), &keys) != aErrNone) fail("keys");
  return &keys;
}

aLinkRef connectClient() {
  const aLinkRef link = aLink_CreateClient(gTarget.ipAddress, static_cast<uint16_t>(gTarget.ipPort), 0, curveKeys());
  if (link == 0) fail("no client link");
  return link;
}

void put(aLinkRef link, uint8_t address, const std::vector<uint8_t>& data) {
  PacketPtr packet(aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data()));
  if (packet == nullptr || aLink_PutPacket(link, packet.get()) != aErrNone) fail("put");
}

uint8_t isSetReply(const aPacket* packet, const void*) {
  return packet->length >= 2 && packet->data[0] == cmdSYSTEMENTITY && packet->data[1] == (kNameOption | UEI_SET_REPLY);
}

uint8_t isStreamSample(const aPacket* packet, const void*) { return aUEI_isStreamPacket(packet); }

uint8_t isEchoReply(const aPacket* packet, const void*) { return packet->length >= 1 && packet->data[0] == kEcho; }

void echo(aLinkRef link, int count, int tag) {
  for (int i = 0; i < count; ++i) {
    const std::vector<uint8_t> data = {kEcho, static_cast<uint8_t>(tag), static_cast<uint8_t>(i >> 8),
                                       static_cast<uint8_t>(i)};
    put(link, kModule, data);
    PacketPtr reply(aLink_AwaitPacket(link, 5000));
    if (reply == nullptr) {
      say("echo timeout " + std::to_string(i));
      return;
    }
    if (reply->address != kModule || reply->length != data.size() || memcmp(reply->data, data.data(), data.size()) != 0) {
      say("echo foreign " + std::to_string(i));
      return;
    }
    if (i == 0) say("echo started");
  }
  say("echo ok " + std::to_string(count));
}

// The module's name as a byte string, a packet at a time with a pause between them.
void bytes(aLinkRef link, size_t length, int pauseMs) {
  size_t sent = 0;
  uint8_t sequence = 0;
  do {
    std::vector<uint8_t> data = {cmdSYSTEMENTITY, kNameOption | UEI_SET, UEI_HOST};
    const size_t chunk = std::min<size_t>(length - sent, UEI_BYTES_CHUNK);
    for (size_t i = 0; i < chunk; ++i) data.push_back(static_cast<uint8_t>('a' + (sent + i) % 26));
    sent += chunk;
    data.push_back(static_cast<uint8_t>((sent < length ? UEI_BYTES_MORE : 0) | sequence++));
    put(link, kModule, data);
    if (sent < length) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  } while (sent < length);
  int replies = 0;
  for (unsigned long wait = 5000; PacketPtr(aLink_AwaitFirst(link, isSetReply, nullptr, wait)) != nullptr; wait = 1000)
    ++replies;
  say("bytes replies=" + std::to_string(replies));
}

void watch(aLinkRef link) {
  say("watching");
  const auto start = Clock::now();
  while (aLink_GetStatus(link) == LINK_RUNNING && Clock::now() - start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  say("status " + std::to_string(aLink_GetStatus(link)) + " after " + std::to_string(ms) + " ms");
}

// Mimics CZMQ's own handler, which an application may install: it only notes
// the interrupt (as an atomic, as the link's reader looks at it).
void noteInterrupt(int) { __atomic_store_n(&zsys_interrupted, 1, __ATOMIC_RELAXED); }

void module() {
  Quorvant::Wrenfield::Module module(0);
  Quorvant::Wrenfield::aShareConfig config;
  snprintf(config.curveKeyFile, sizeof config.curveKeyFile, "%s", gKeyFile.c_str());
  snprintf(config.curveServerKeyFile, sizeof config.curveServerKeyFile, "%s", gServerKeyFile.c_str());
  module.setConfig(config);
  const aErr connected = module.connectFromSpec(gTarget);
  uint32_t build = 0;
  const aErr read = connected == aErrNone ? module.getBuild(&build) : connected;
  say("module connect=" + std::to_string(connected) + " build=" + std::to_string(build) +
      " address=" + std::to_string(module.getModuleAddress()) + " result=" + std::to_string(read));
}

// Counts stream samples until `wanted` came or `ms` passed; subscribes first
// when asked to. "ready" tells that the server has taken the subscription: an
// echo sent after it has come back.
void streams(aLinkRef link, bool subscribe, int wanted, int ms) {
  if (subscribe) put(link, kModule, {cmdSTREAMCONTROL, 0x81, 0, 0, 0, 0, 0});
  put(link, kModule, {kEcho, 0x55});
  if (PacketPtr(aLink_AwaitFirst(link, isEchoReply, nullptr, 10000)) == nullptr) fail("no echo");
  say("ready");
  int samples = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (samples < wanted && Clock::now() < end) {
    PacketPtr sample(aLink_AwaitFirst(link, isStreamSample, nullptr, 100));
    if (sample != nullptr) ++samples;
  }
  say("samples " + std::to_string(samples));
}

// A bare DEALER connected to the target (from the source, with the keys, when given).
zsock_t* rawConnect() {
  zsock_t* dealer = zsock_new(ZMQ_DEALER);
  if (dealer == nullptr) fail("no socket");
  if (const aCurveClientKeys* keys = curveKeys()) {
    zsock_set_curve_serverkey(dealer, keys->serverKey);
    zsock_set_curve_publickey(dealer, keys->publicKey);
    zsock_set_curve_secretkey(dealer, keys->secretKey);
  }
  char address[INET_ADDRSTRLEN];
  in_addr where{};
  where.s_addr = gTarget.ipAddress;
  inet_ntop(AF_INET, &where, address, sizeof address);
  const std::string source = gSource.empty() ? "" : gSource + ":0;";
  if (zsock_connect(dealer, "tcp://%s%s:%u", source.c_str(), address, gTarget.ipPort) != 0) fail("connect");
  return dealer;
}

// One echo request as a frame of the wire format over a DEALER of its own.
void raw(int tag) {
  zsock_t* dealer = rawConnect();
  const uint8_t frame[] = {kModule, 3, kEcho, static_cast<uint8_t>(tag), 0x5A};
  zsock_set_sndtimeo(dealer, 3000);
  zsock_set_rcvtimeo(dealer, 3000);
  zframe_t* request = zframe_new(frame, sizeof frame);
  zframe_send(&request, dealer, 0);
  zframe_destroy(&request);  // when it could not be sent
  zframe_t* reply = zframe_recv(dealer);
  const bool echoed = reply != nullptr && zframe_size(reply) == sizeof frame &&
                      memcmp(zframe_data(reply), frame, sizeof frame) == 0;
  say(echoed ? "raw reply" : "raw no reply");
  zframe_destroy(&reply);
  zsock_destroy(&dealer);
}

std::vector<uint8_t> fromHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<uint8_t>(stoul(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

void frames(int ms, char** hex, int count) {
  zsock_t* dealer = rawConnect();
  zsock_set_sndtimeo(dealer, 3000);
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (int i = 0; i < count; ++i) {
    const std::vector<uint8_t> bytes = fromHex(hex[i]);
    zframe_t* frame = zframe_new(bytes.data(), bytes.size());
    zframe_send(&frame, dealer, 0);
    zframe_destroy(&frame);
  }
  say("sent");
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    zsock_set_rcvtimeo(dealer, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1);
    zframe_t* reply = zframe_recv(dealer);
    if (reply == nullptr) break;
    std::string text;
    char digits[3];
    for (size_t i = 0; i < zframe_size(reply); ++i) {
      snprintf(digits, sizeof digits, "%02X", zframe_data(reply)[i]);
      text += digits;
    }
    say("frame " + text);
    zframe_destroy(&reply);
  }
  say("frames done");
  zsock_destroy(&dealer);
}

// Reads nothing: what comes back waits in the socket until the server drops it.
void flood(const std::string& hex) {
  zsock_t* dealer = rawConnect();
  // Short, so that an interrupt is noticed while the server holds the socket back.
  zsock_set_sndtimeo(dealer, 100);
  const std::vector<uint8_t> bytes = fromHex(hex);
  long sent = 0;
  while (__atomic_load_n(&zsys_interrupted, __ATOMIC_RELAXED) == 0) {
    zframe_t* frame = zframe_new(bytes.data(), bytes.size());
    const bool taken = zframe_send(&frame, dealer, 0) == 0;
    zframe_destroy(&frame);  // when it could not be sent
    if (taken && sent++ == 0) say("flooding");
  }
  say("flood " + std::to_string(sent));
  zsock_destroy(&dealer);
}

void echoOnce(aLinkRef link, uint8_t tag) {
  put(link, kModule, {kEcho, tag});
  const auto isMine = [](const aPacket* packet, const void* wanted) -> uint8_t {
    return packet->length == 2 && packet->data[0] == kEcho && packet->data[1] == *static_cast<const uint8_t*>(wanted);
  };
  if (PacketPtr(aLink_AwaitFirst(link, isMine, &tag, 10000)) == nullptr) fail("no echo");
}

void unsubscribe(aLinkRef link) {
  put(link, kModule, {cmdSTREAMCONTROL, 0x81, 0, 0, 0, 0, 0});
  echoOnce(link, 0x61);
  say("subscribed");
  put(link, kModule, {cmdSTREAMCONTROL, 0x82, 0, 0, 0, 0, 0});
  echoOnce(link, 0x62);
  say("unsubscribed");
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  for (; first + 1 < argc && strncmp(argv[first], "--", 2) == 0; first += 2) {
    const std::string option = argv[first];
    if (option == "--key") {
      gKeyFile = argv[first + 1];
    } else if (option == "--server-key") {
      gServerKeyFile = argv[first + 1];
    } else if (option == "--from") {
      gSource = argv[first + 1];
    } else {
      fail("unknown option");
    }
  }
  argv += first - 1;
  argc -= first - 1;
  if (argc < 3) fail("usage: share_client [--key FILE --server-key FILE] [--from SOURCE] TARGET ACTION [ARGS]");
  resolve(argv[1]);
  const std::string action = argv[2];
  auto number = [&](int index, int fallback) { return argc > index ? atoi(argv[index]) : fallback; };
  if (action == "module") {
    module();
    return 0;
  }
  if (action == "raw") {
    raw(number(3, 1));
    return 0;
  }
  if (action == "frames") {
    frames(number(3, 3000), argv + 4, argc - 4);
    return 0;
  }
  if (action == "flood" && argc > 3) {
    flood(argv[3]);
    return 0;
  }
  aLinkRef link = connectClient();
  say("connected");
  if (action == "echo") {
    echo(link, number(3, 100), number(4, 1));
  } else if (action == "bytes") {
    bytes(link, static_cast<size_t>(number(3, 60)), number(4, 50));
  } else if (action == "forceroute") {
    put(link, cmdFORCEROUTE, {0});
    say(PacketPtr(aLink_AwaitPacket(link, 3000)) != nullptr ? "reply" : "no reply");
  } else if (action == "watch") {
    watch(link);
  } else if (action == "interrupt") {
    zsys_handler_set(noteInterrupt);
    say("ready");
    for (;;) pause();
  } else if (action == "streams") {
    streams(link, true, number(3, 1), number(4, 10000));
  } else if (action == "unsubscribe") {
    unsubscribe(link);
  } else if (action == "samples") {
    streams(link, false, 1, number(3, 3000));
  } else {
    fail("unknown action");
  }
  aLink_Destroy(&link);
  return 0;
}
