// UEIs and raw command packets through a real engine link to an in-test
// module: the exact packets each message becomes, and how replies are matched
// and decoded.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "common/aDebug.h"
#include "peer_module.h"

namespace {

using Quorvant::Wrenfield::Link;
using wftest::Bytes;
using wftest::framed;
using wftest::kPeerAddress;

// Every test here talks to the module through the fixture's link(), queues the module's packets
// with peer->inject(), and reads what went out in order with sent() after a flush().
class LinkMessaging : public wftest::PeerModuleTest {};

// The braces value-initialize the record, so kind and value start zeroed and only the four address
// fields are set here.
uei record(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  uei message{};
  message.module = module;
  message.command = command;
  message.option = option;
  message.index = index;
  return message;
}

// Only the union member that matches kind is written. UEI_VOID and UEI_BYTES keep the zeroed
// value, and a value wider than the kind is cut, so UEI_BYTE with 0x1234 would carry 0x34.
uei scalar(ueiKind kind, uint32_t value) {
  uei message = record(kPeerAddress, 0x03, 0x87, 0x20);
  message.kind = kind;
  if (kind == UEI_BYTE) message.value.byteVal = static_cast<uint8_t>(value);
  if (kind == UEI_SHORT) message.value.shortVal = static_cast<uint16_t>(value);
  if (kind == UEI_INT) message.value.intVal = value;
  return message;
}

// The packet data is command, option and index, then the subindex byte if one is given, then the
// value high byte first. For example, UEI_INT 0x01020304 with subindex 5 becomes 03 87 20 05 01 02
// 03 04.
TEST_F(LinkMessaging, ScalarUEIsArePackedMostSignificantByteFirst) {
  struct Case {
    ueiKind kind;
    uint32_t value;
    int subindex;  // -1: none
    Bytes data;
  } const cases[] = {
      {UEI_VOID, 0, -1, {0x03, 0x87, 0x20}},
      {UEI_BYTE, 0xAB, -1, {0x03, 0x87, 0x20, 0xAB}},
      {UEI_SHORT, 0x1234, -1, {0x03, 0x87, 0x20, 0x12, 0x34}},
      {UEI_INT, 0x01020304, -1, {0x03, 0x87, 0x20, 0x01, 0x02, 0x03, 0x04}},
      {UEI_VOID, 0, 5, {0x03, 0x87, 0x20, 0x05}},
      {UEI_BYTE, 0xAB, 5, {0x03, 0x87, 0x20, 0x05, 0xAB}},
      {UEI_SHORT, 0x1234, 5, {0x03, 0x87, 0x20, 0x05, 0x12, 0x34}},
      {UEI_INT, 0x01020304, 5, {0x03, 0x87, 0x20, 0x05, 0x01, 0x02, 0x03, 0x04}},
  };
  // Expected packets are gathered for all eight cases and compared only once, after the refused
  // calls below, so any packet those calls sent would break the comparison.
  std::vector<Bytes> expected;
  for (const Case& c : cases) {
    const uei message = scalar(c.kind, c.value);
    // A negative subindex selects the overload that takes no subindex byte.
    const aErr sent = c.subindex < 0 ? link().sendUEI(message) : link().sendUEI(message, static_cast<uint8_t>(c.subindex));
    EXPECT_EQ(sent, aErrNone) << ::testing::PrintToString(c.data);
    expected.push_back(framed(kPeerAddress, c.data));
  }
  // Byte strings are never subindexed, and an unknown kind sends nothing.
  uei bytes = scalar(UEI_BYTES, 0);
  // This is the subindexed overload; the same UEI_BYTES record without a subindex is sent normally
  // in the tests below.
  EXPECT_EQ(link().sendUEI(bytes, 1), aErrParam);
  EXPECT_EQ(link().sendUEI(scalar(static_cast<ueiKind>(3), 7)), aErrParam);
  flush();
  // The refused calls leave no packet, so sent() must hold exactly the eight framed cases in table
  // order.
  EXPECT_EQ(sent(), expected);
}

// Each packet is the address, a length byte, 03 87 20, up to 24 data bytes and a trailer. The
// trailer is the run number i % 128, with 0x80 added on every packet but the last. For example,
// 129*24 bytes need 129 packets; the last one is number 128, which wraps to trailer 0x00.
TEST_F(LinkMessaging, ByteStringsGoOutAsNumberedRunsThatWrapAt128) {
  struct Case {
    size_t length;
    size_t packets;
  } const cases[] = {{0, 1}, {24, 1}, {25, 2}, {129 * 24, 129}};
  for (const Case& c : cases) {
    std::vector<uint8_t> source(c.length);
    // Counting up from 1 in uint8_t wraps after 255, so the bytes vary along the string and a
    // dropped or reordered run changes the joined payload.
    std::iota(source.begin(), source.end(), uint8_t{1});
    uei message = scalar(UEI_BYTES, 0);
    // Only the data pointer and the length are given; the other members are left zero or null.
    message.value.bytes = ueiBytes{source.data(), 0, 0, source.size(), nullptr};
    // sent() keeps every packet since the fixture started, so each case examines only the packets
    // past this mark.
    const size_t before = sent().size();
    ASSERT_EQ(link().sendUEI(message), aErrNone) << c.length;
    flush();
    const std::vector<Bytes> all = sent();
    const std::vector<Bytes> run(all.begin() + static_cast<long>(before), all.end());
    ASSERT_EQ(run.size(), c.packets) << c.length;
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < run.size(); ++i) {
      const Bytes& packet = run[i];
      ASSERT_GE(packet.size(), 6u);
      // The length byte counts everything after the first two bytes. A full run is 3 + 24 + 1 =
      // 28, as the next test checks.
      EXPECT_EQ(packet[1] + 2u, packet.size());
      EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 5), (Bytes{kPeerAddress, packet[1], 0x03, 0x87, 0x20}));
      const bool last = i + 1 == run.size();
      EXPECT_EQ(packet.back(), (last ? 0x00 : 0x80) | (i % 128)) << c.length << " packet " << i;
      // The payload is what lies between the five header bytes and the trailer byte; joined over
      // all runs it must equal the source.
      payload.insert(payload.end(), packet.begin() + 5, packet.end() - 1);
    }
    EXPECT_EQ(payload, source) << c.length;
  }
}

// An empty string still sends one packet carrying only the header and trailer 0x00. Exactly 24
// bytes fit one packet ending in 0x00. 25 bytes split into a full run ending 0x80 and a run
// holding one 0x5A ending 0x01, for four packets in all.
TEST_F(LinkMessaging, ByteStringEdgesCarryTheDocumentedTrailers) {
  std::vector<uint8_t> source(25, 0x5A);
  uei message = scalar(UEI_BYTES, 0);
  message.value.bytes = ueiBytes{source.data(), 0, 0, 0, nullptr};
  ASSERT_EQ(link().sendUEI(message), aErrNone);
  // The record is reused with only its length changed, so all three sends read the same 25-byte
  // buffer.
  message.value.bytes.length = 24;
  ASSERT_EQ(link().sendUEI(message), aErrNone);
  message.value.bytes.length = 25;
  ASSERT_EQ(link().sendUEI(message), aErrNone);
  flush();
  const std::vector<Bytes> packets = sent();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0], framed(kPeerAddress, {0x03, 0x87, 0x20, 0x00}));
  EXPECT_EQ(packets[1][1], 28);
  EXPECT_EQ(packets[1].back(), 0x00);
  EXPECT_EQ(packets[2][1], 28);
  EXPECT_EQ(packets[2].back(), 0x80);
  EXPECT_EQ(packets[3], framed(kPeerAddress, {0x03, 0x87, 0x20, 0x5A, 0x01}));
}

// Module addresses 0x00 and 0x03 are refused with aErrPacket by every send, receive and drop call.
// After both passes nothing has been sent.
TEST_F(LinkMessaging, BadModuleAddressesAndLostLinksSendNothing) {
  for (const uint8_t address : {uint8_t{0x00}, uint8_t{0x03}}) {
    uei message = scalar(UEI_BYTE, 1);
    message.module = address;
    EXPECT_EQ(link().sendUEI(message), aErrPacket);
    EXPECT_EQ(link().sendUEI(message, 2), aErrPacket);
    EXPECT_EQ(link().receiveUEI(address, 0x03, 0x07, 0x00, &message), aErrPacket);
    EXPECT_EQ(link().dropMatchingUEIPackets(address, 0x03, 0x07, 0x00), aErrPacket);
    const uint8_t data[] = {1};
    EXPECT_EQ(link().sendPacket(address, 0x49, 1, data), aErrPacket);
    // length goes in as the number of leading bytes to match and comes out as the reply's length,
    // so the buffer must hold aPACKET_MAXDATA bytes.
    uint8_t length = 1, reply[aPACKET_MAXDATA];
    EXPECT_EQ(link().receivePacket(address, data, &length, reply), aErrPacket);
  }
  flush();
  EXPECT_TRUE(sent().empty());

  // A Link built from a name alone has no connection, so each call returns aErrConnection instead.
  Link unconnected("Link");
  uei message = scalar(UEI_BYTE, 1);
  EXPECT_EQ(unconnected.sendUEI(message), aErrConnection);
  EXPECT_EQ(unconnected.receiveUEI(kPeerAddress, 0x03, 0x07, 0x00, &message), aErrConnection);
  const uint8_t data[] = {1};
  EXPECT_EQ(unconnected.sendPacket(kPeerAddress, 0x49, 1, data), aErrConnection);
}

// The limit is on the bytes after the command byte: 27 of them plus the command make 28 data
// bytes, and 28 of them are refused with aErrParam before anything goes out.
TEST_F(LinkMessaging, RawCommandsCarryAtMost27Bytes) {
  std::vector<uint8_t> data(28, 0x11);
  EXPECT_EQ(link().sendPacket(kPeerAddress, 0x5F, 28, data.data()), aErrParam);
  EXPECT_EQ(link().sendPacket(kPeerAddress, 0x5F, 27, data.data()), aErrNone);
  flush();
  Bytes expected{0x5F};
  expected.insert(expected.end(), 27, 0x11);
  EXPECT_EQ(sent(), std::vector<Bytes>{framed(kPeerAddress, expected)});
}

// The reply's length chooses the kind: 3 bytes give void, 4 a byte, 5 a short and 7 an int, each
// read high byte first. At length 6 the record is left unchanged. The index byte 0x23 still
// matches a request for 0x03, and the record keeps 0x03. An index with the error bit (0x83) puts
// the error code in the low byte and keeps 0x83.
TEST_F(LinkMessaging, RepliesDecodeByTheirLength) {
  struct Case {
    Bytes reply;
    ueiKind kind;
    uint32_t value;  // the byte, short or int value; for an error reply the code
    uint8_t index;  // the record's index byte afterwards
  } const cases[] = {
      {{0x03, 0x07, 0x03}, UEI_VOID, 0x55, 0x03},
      {{0x03, 0x07, 0x03, 0xAB}, UEI_BYTE, 0xAB, 0x03},
      {{0x03, 0x07, 0x23, 0x12, 0x34}, UEI_SHORT, 0x1234, 0x03},
      {{0x03, 0x07, 0x03, 0x01, 0x02, 0x03, 0x04}, UEI_INT, 0x01020304, 0x03},
      {{0x03, 0x07, 0x03, 0x01, 0x02, 0x03}, UEI_INT, 0x55, 0x03},  // no kind has length 6: nothing changes
      {{0x03, 0x07, 0x83, 0x06}, UEI_INT, 0x06, 0x83},  // error reply: the code in the value's low byte
  };
  for (const Case& c : cases) {
    peer->inject(framed(kPeerAddress, c.reply));
    // The record is preloaded with UEI_INT 0x55, so a reply that decodes nothing shows up as that
    // value left in place.
    uei message = record(kPeerAddress, 0x03, 0x07, 0x03);
    message.kind = UEI_INT;
    message.value.intVal = 0x55;
    ASSERT_EQ(link().receiveUEI(kPeerAddress, 0x03, 0x07, 0x03, &message), aErrNone)
        << ::testing::PrintToString(c.reply);
    EXPECT_EQ(message.kind, c.kind) << ::testing::PrintToString(c.reply);
    // The union member to read follows the kind that was decoded; an error reply leaves kind
    // UEI_INT but its code sits in byteVal.
    const uint32_t value = message.kind == UEI_BYTE    ? message.value.byteVal
                           : message.kind == UEI_SHORT ? message.value.shortVal
                           : c.index & UEI_ERROR       ? message.value.byteVal
                                                       : message.value.intVal;
    EXPECT_EQ(value, c.value) << ::testing::PrintToString(c.reply);
    EXPECT_EQ(message.index, c.index) << ::testing::PrintToString(c.reply);
  }
}

// receiveUEI passes over each packet that differs in module, command, option or index, or that is
// too short to carry an index, and leaves it queued.
TEST_F(LinkMessaging, UnmatchedRepliesStayQueuedUntilDropped) {
  // Another option, another module, another command, and a short packet first.
  peer->inject(framed(kPeerAddress, {0x03, 0x08, 0x03, 0x01}));
  peer->inject(framed(0x0A, {0x03, 0x07, 0x03, 0x09}));
  peer->inject(framed(kPeerAddress, {0x04, 0x07, 0x03, 0x09}));
  peer->inject(framed(kPeerAddress, {0x03, 0x07}));
  peer->inject(framed(kPeerAddress, {0x03, 0x07, 0x03, 0x02}));
  uei message = record(kPeerAddress, 0x03, 0x07, 0x03);
  ASSERT_EQ(link().receiveUEI(kPeerAddress, 0x03, 0x07, 0x03, &message), aErrNone);
  EXPECT_EQ(message.value.byteVal, 0x02);

  // Dropping removes the queued option-0x08 reply, so asking for it afterward finds nothing and
  // times out.
  ASSERT_EQ(link().dropMatchingUEIPackets(kPeerAddress, 0x03, 0x08, 0x03), aErrNone);
  uei dropped = record(kPeerAddress, 0x03, 0x08, 0x03);
  EXPECT_EQ(link().receiveUEI(kPeerAddress, 0x03, 0x08, 0x03, &dropped), aErrTimeout);

  // With two bytes to match and a reply of four bytes, length goes in as 2 and comes back as 4.
  uint8_t length = 2, reply[aPACKET_MAXDATA];
  const uint8_t fromOther[] = {0x03, 0x07};
  ASSERT_EQ(link().receivePacket(0x0A, fromOther, &length, reply), aErrNone);
  EXPECT_EQ(length, 4) << "the other module's packet was still queued";
  EXPECT_EQ(reply[3], 0x09);
}

TEST_F(LinkMessaging, ReceivePacketMatchesLeadingBytesFromItsModuleOnly) {
  // Another module on the same link (behind one router) answers first, alike.
  peer->inject(framed(0x0A, {0x49, 0xFF, 0x00, 0x00, 0x07, 0xD0}));
  peer->inject(framed(kPeerAddress, {0x49}));
  peer->inject(framed(kPeerAddress, {0x49, 0x04, 0x03, 0x02}));
  peer->inject(framed(kPeerAddress, {0x49, 0xFF, 0x00, 0x00, 0x04, 0xD2}));
  // Two bytes to match: the one-byte packet cannot, the class count differs.
  uint8_t match[] = {0x49, 0xFF};
  uint8_t length = 2, reply[aPACKET_MAXDATA] = {};
  ASSERT_EQ(link().receivePacket(kPeerAddress, match, &length, reply), aErrNone);
  EXPECT_EQ(Bytes(reply, reply + length), (Bytes{0x49, 0xFF, 0x00, 0x00, 0x04, 0xD2}));
  // Matching one byte now, the earliest remaining packet from kPeerAddress is the lone {0x49}, so
  // length comes back as 1.
  length = 1;
  ASSERT_EQ(link().receivePacket(kPeerAddress, match, &length, reply), aErrNone);
  EXPECT_EQ(length, 1);
  // Dropping this module's late replies leaves the other module's queued.
  ASSERT_EQ(link().dropMatchingPackets(kPeerAddress, match, 1), aErrNone);
  // After the drop, the packet {0x49, 0x04, 0x03, 0x02} is gone too, so this module has nothing
  // left that starts with 0x49.
  length = 1;
  EXPECT_EQ(link().receivePacket(kPeerAddress, match, &length, reply), aErrTimeout);
  length = 2;
  ASSERT_EQ(link().receivePacket(0x0A, match, &length, reply), aErrNone);
  EXPECT_EQ(Bytes(reply, reply + length), (Bytes{0x49, 0xFF, 0x00, 0x00, 0x07, 0xD0}));
}

// The debug line that tells a long byte string's reply is awaited 4000 ms.
std::string receiveBytesRecord(Link& link, size_t length) {
  // Link-level debug output is switched on only while stdout is captured and is reset afterward,
  // so other tests print nothing. The receive's result is not checked; only the printed text
  // counts.
  aWrenfieldDebuggingLevel = aDEBUG_LINK;
  aWrenfieldDebuggingEnable = true;
  ::testing::internal::CaptureStdout();
  uei message = record(kPeerAddress, 0x03, 0xE0, 0x00);
  message.kind = UEI_BYTES;
  message.value.bytes.length = length;
  link.receiveUEI(kPeerAddress, 0x03, 0xE0, 0x00, &message);
  std::string out = ::testing::internal::GetCapturedStdout();
  aWrenfieldDebuggingEnable = false;
  aWrenfieldDebuggingLevel = 0;
  return out;
}

// A reply is injected before each call so that each receive gets its answer. A byte-string record
// of length 1001 prints the longer wait; one of 1000 does not.
TEST_F(LinkMessaging, LongByteStringsWaitLongerForTheirReply) {
  const std::string line = "Expanding the reply wait for a large payload: 4000\n";
  peer->inject(framed(kPeerAddress, {0x03, 0xE0, 0x00}));
  EXPECT_NE(receiveBytesRecord(link(), 1001).find(line), std::string::npos);
  peer->inject(framed(kPeerAddress, {0x03, 0xE0, 0x00}));
  EXPECT_EQ(receiveBytesRecord(link(), 1000).find(line), std::string::npos);
}

}  // namespace
