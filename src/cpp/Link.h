// The object layer's view of a connection to a module: one link ID of the
// link engine, created from a link specifier (found by discovery or given),
// and the UEI and raw-command exchanges over it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/aError.h"
#include "common/aLink.h"
#include "common/aPacket.h"
#include "common/aReplyWaits.h"
#include "common/aUEI.h"
#include "common/discover.h"

namespace Quorvant::Wrenfield {

// How a Link may share its module with other processes. A plain record, copied by value.
struct aShareConfig {
  uint8_t enabled = 1;  // connect USB modules through a sharing server; allow ASHARE specifiers
  uint8_t fallback = 1;  // a failed connect by discovery retries once over the other of USB and ASHARE
  uint8_t localOnly = 1;  // a sharing server serves this host only
  uint16_t port = 0;  // the sharing server's port
  // IPv4 interface in network byte order (127.0.0.1), for discovery and the server.
  uint32_t networkInterface = std::bit_cast<uint32_t>(std::array<uint8_t, 4>{127, 0, 0, 1});
  // Who may connect to a sharing server (aServerAccess.h); empty: the
  // interface's subnet, or loopback when local-only. CIDRs separated by commas.
  char allow[256] = {};
  // A sharing server's CURVE directory (aServerAccess.h); empty: no CURVE.
  char curveDirectory[256] = {};
  // An ASHARE client's CURVE key pair (its certificate FILE, with FILE_secret
  // beside it) and the server's public key (server.key of the server's
  // directory); empty: no CURVE.
  char curveKeyFile[256] = {};
  char curveServerKeyFile[256] = {};
};

// Called on the stream worker thread for every sample of a subscribed stream,
// with a copy of the sample packet and the subscriber's pointer.
typedef uint8_t (*streamCallback)(const aPacket* packet, void* user);

// One streamed value: its stream key and the last value that arrived.
struct StreamStatusEntry {
  uint64_t key;
  uint32_t value;
};

// Which element of a stream key getStreamKeyElement returns.
enum STREAM_KEY : uint8_t {
  STREAM_KEY_MODULE = 0,
  STREAM_KEY_COMMAND = 1,
  STREAM_KEY_OPTION = 2,
  STREAM_KEY_INDEX = 3,
  STREAM_KEY_SUBINDEX = 4,
};

// The sample type a stream packet carries (data byte 3).
enum STREAM_PACKET : uint8_t {
  STREAM_PACKET_UNKNOWN = 0,
  STREAM_PACKET_U8 = 1,
  STREAM_PACKET_U16 = 2,
  STREAM_PACKET_U32 = 3,
  STREAM_PACKET_BYTES = 4,  // a byte-string stream, not decoded
  STREAM_PACKET_SUBINDEX_U8 = 5,
  STREAM_PACKET_SUBINDEX_U16 = 6,
  STREAM_PACKET_SUBINDEX_U32 = 7,
};

// An element of 0xFF in a subscription stands for every value of that element.
constexpr uint8_t STREAM_WILDCARD = 0xFF;
// The most entries (subscriptions and streamed values) a Link's stream table holds.
constexpr size_t kMostStreamEntries = 1024;

// Store slot sub-commands of cmdSTORESLOT (data byte 1).
constexpr uint8_t SLOT_CAPACITY = 1;
constexpr uint8_t SLOT_SIZE = 2;
constexpr uint8_t SLOT_OPEN_READ = 3;
constexpr uint8_t SLOT_OPEN_WRITE = 4;
constexpr uint8_t SLOT_READ = 6;
constexpr uint8_t SLOT_WRITE = 7;
constexpr uint8_t SLOT_CLOSE = 8;

class Link {
 public:
  explicit Link(const char* name);
  Link(const linkSpec& spec, const char* name);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  aErr getConfig(aShareConfig* config) const;
  aErr setConfig(const aShareConfig& config);

  // Finds the module (by serial number, or the first of `model` when the serial
  // number is 0; model 0 takes any) and connects to it.
  aErr discoverAndConnect(linkType transport, uint32_t serialNumber, uint8_t model = 0);
  // Connects the stored specifier and waits until the link runs.
  aErr connect();
  // Uses the router's engine link for this Link too (the engine counts both users).
  aErr connectThroughLinkModule(Link& router);
  // aErrNone once the link runs, polling every 10 ms at most `limit` times
  // while it starts or synchronises.
  aErr waitForLink(unsigned limit);
  bool isConnected() const;
  aLinkStatus getStatus() const;
  // How often the engine link's stream remade a lost connection on its own
  // (aLink_GetReconnections); aErrConnection without a link.
  aErr getReconnections(uint64_t* count) const;
  // How many incoming packets nobody waited for the engine link dropped when
  // its queue overflowed (aLink_GetDroppedPackets); aErrConnection without a link.
  aErr getDroppedPackets(uint64_t* count) const;
  aErr disconnect();
  aErr reset();

  // Asks the module at the other end for its module address.
  aErr getModuleAddress(uint8_t* address);

  const char* getName() const;
  aErr getLinkSpecifier(linkSpec* spec) const;
  aErr setLinkSpecifier(const linkSpec& spec);

  aErr enablePooledPackets(bool enable);
  // Writes the engine's packet log of this link to `fileName`, one line per packet.
  aErr enablePacketLog(const char* fileName);
  aErr disablePacketLog();

  // Whole exchanges, the way to ask a module something: the request goes
  // out, replies that match it but were queued before it left (late answers
  // to an earlier request that gave up waiting) are dropped, and its reply is
  // awaited, up to aREPLYWAIT_MS (aREPLYWAIT_LARGE_PAYLOAD_MS after a byte
  // string longer than aREPLYWAIT_LARGE_PAYLOAD_BYTES). aErrTimeout when no
  // reply came in time. A reply still on its way when its request gave up
  // cannot be dropped yet: a caller that retries after a time-out first lets
  // the module answer a request of another kind (an echo), which it does in
  // order.
  //
  // A UEI request (a byte string goes out as a run of packets; `subindex`
  // goes ahead of a scalar value). `reply` receives the answer: its module,
  // command and index (flags aside) are the request's, its option byte the
  // request's option (a set's answer is marked UEI_SET_REPLY); a scalar
  // answer sets its kind and value, an error reply sets UEI_ERROR in its
  // index and the module's code in value.byteVal. A reply record of kind
  // UEI_BYTES on entry receives a byte string into its buffer instead
  // (aErrMemory when it does not fit). `reply` may be the request's own record
  // unless that is a byte string.
  aErr exchangeUEI(const uei& request, uei* reply);
  aErr exchangeUEI(const uei& request, uint8_t subindex, uei* reply);
  // A raw command packet [command, data[0 .. length-1]] to `module`; its reply
  // is the first packet from `module` whose leading `matchLength` data bytes
  // equal `match`: *replyLength is its data length and `reply` (room for
  // aPACKET_MAXDATA bytes) its data.
  aErr exchangePacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data, const uint8_t* match,
                      uint8_t matchLength, uint8_t* replyLength, uint8_t* reply);

  // The halves of an exchange, for what a whole exchange does not fit (a
  // message nobody answers, a reply nobody asked for). A receive that follows
  // a send may find a late reply to an earlier request first.
  //
  // UEI messages. A byte string (UEI_BYTES) goes out as a run of packets.
  aErr sendUEI(const uei& message);
  aErr sendUEI(const uei& message, uint8_t subindex);
  // Waits for the reply that matches the record's module, command, option and
  // index fields (set them to what the reply carries) and decodes it into the record.
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* message);
  // The same with the caller's filter, whose reference is the record.
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* message,
                  aPacketFilter filter);
  // Removes queued replies left over by an exchange that timed out.
  aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

  // Raw command packets: data [command, data[0 .. length-1]].
  aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
  // Waits for the first packet from `module` whose leading *length data bytes
  // equal `match`; then *length is its data length and `data` (room for
  // aPACKET_MAXDATA bytes) its data.
  aErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data);
  // Removes queued packets from `module` whose leading `length` data bytes
  // equal `match`: replies that came after their exchange had timed out.
  aErr dropMatchingPackets(uint8_t module, const uint8_t* match, uint8_t length);

  // Streams: the module pushes timestamped samples of entity options.
  // Subscribes to (enable) or unsubscribes from the stream of an entity option
  // (any subindex); 0xFF in command, option or index subscribes to all of them.
  // The callback (may be null) runs on the stream worker thread, never on the
  // link's input thread.
  aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                              streamCallback callback, void* user);
  aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
  // Asks the module whether it streams anything to this link.
  aErr isLinkStreaming(uint8_t module, uint8_t* streaming);
  // The latest streamed value of an entity option: aErrNotFound when none is
  // streamed, aErrStreamStale (value still written) when it was read before.
  // A wildcard subscription keeps the values of the keys it covers up to
  // kMostStreamEntries entries in the table; the samples of keys beyond still
  // reach the callback.
  aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                      uint32_t* value);
  // The streamed values whose keys match (0xFF matches anything), at most
  // `capacity`; aErrSize when there were more.
  aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                       StreamStatusEntry* entries, size_t capacity, size_t* count);
  // The keys of the stream table that match; `lock` takes the table's mutex for the walk.
  std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                               uint8_t subindex, bool lock);

  // Stream keys and sample packets.
  static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  uint8_t subindex);
  static uint8_t getStreamKeyElement(uint64_t key, uint8_t element);
  static bool isStreamPacket(const aPacket* packet);
  static bool isStreamSample(const aPacket* packet);
  static uint8_t getStreamPacketType(const aPacket* packet);
  static bool isSubindexType(uint8_t type);
  // The timestamp, value and subindex (0 for types without one) of a sample; each out may be null.
  static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
  static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);
  // The filter that takes the stream packets this Link subscribed to off the
  // engine link while anything is subscribed; others pass on, to another Link
  // sharing the engine link or to the receive queue.
  static bool linkStreamFilter(const aPacket* packet, void* linkState);

  // Store slots: a module's stored files, slot by slot. Loading, unloading
  // and the factory data calls below make one exchange per chunk of 25 or 26
  // bytes, each awaited up to its own wait; the whole call gives up with
  // aErrTimeout after 5 s plus 100 ms per chunk of its length (the buffer's
  // capacity for reads), so a module answering a byte at a time cannot hold
  // it for hours.
  aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);
  aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
  // Replaces the slot's contents with `length` bytes. The slot's capacity is
  // read first: a write that does not fit is refused with aErrSize and leaves
  // the slot as it was.
  aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
  // Reads the slot into `buffer`; aErrOverrun (the first `capacity` bytes
  // delivered) when the slot holds more.
  aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                       size_t* length);

  // Factory data: a module's factory data area of an index (0-15).
  aErr getFactoryData(uint8_t module, uint8_t index, uint8_t* buffer, size_t capacity, size_t* length);
  aErr setFactoryData(uint8_t module, uint8_t index, const uint8_t* data, size_t length);

 private:
  // Tells the module to stop every stream this Link subscribed to and removes
  // the stream filter: the engine link may outlive this Link.
  void endStreams();
  // Creates the engine link of the stored specifier (an ASHARE one adds a user
  // to `existing` when that is not 0) and waits until it runs.
  aErr connectHelper(aLinkRef existing);

  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace Quorvant::Wrenfield
