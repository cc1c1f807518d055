/*
 * Drives the boot ROM's serial download protocol through an owned SDPLoader_Interface. Static
 * builders lay out 17-byte command packets, _exchange sends one and collects the reply, and the
 * _expect checks read its status word through the transport. writeLoader sends a write-file
 * command, streams the image in report-2 chunks while the ROM must stay silent, then requires
 * STATUS_COMPLETE; startLoader sends the jump. The probed flag lets a successful probe() stand in
 * for writeLoader's own status probe, and writeLoader, startLoader and getFingerprint clear it.
 */
#include "recovery/SDPLoader.h"

#include <string>
#include <utility>

#include "log/Log.h"

namespace {

constexpr unsigned short kReadRegister = 0x0101;
constexpr unsigned short kWriteFile = 0x0404;
constexpr unsigned short kErrorStatus = 0x0505;
constexpr unsigned short kJumpAddress = 0x0B0B;
constexpr unsigned char kCommandReport = 1;
constexpr unsigned char kDataReport = 2;
constexpr unsigned char kFormat32 = 0x20;
constexpr int kStatusProbes = 5;
constexpr unsigned int kReplyWaitMs = 100;
constexpr unsigned int kFingerprintLow = 0x401F4410;
constexpr unsigned int kFingerprintHigh = 0x401F4420;

// Appends the value most significant byte first: 0x12345678 becomes 12 34 56 78.
void _put32(std::vector<unsigned char>& packet, unsigned int value) {
  for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<unsigned char>(value >> shift));
}

}  // namespace

bool SDPLoader::setLoader(SDPLoader_Interface* transport) {
  if (transport == nullptr || loader) return false;
  loader.reset(transport);
  return true;
}

aErr SDPLoader::init() {
  if (!loader) return 1;
  return loader->init() ? aErrNone : aErrIO;
}

void SDPLoader::_fillCommand(std::vector<unsigned char>& packet) { packet.resize(PACKET_SIZE, 0); }

// Lays out the report number, the type's two bytes high first, four address bytes, the format byte
// and four count bytes: 12 bytes, which _fillCommand pads with zeros to PACKET_SIZE. A status
// packet is thus 01 05 05 followed by fourteen zero bytes.
std::vector<unsigned char> SDPLoader::_command(unsigned short type, unsigned int address, unsigned char format,
                                               unsigned int count) {
  std::vector<unsigned char> packet{kCommandReport, static_cast<unsigned char>(type >> 8),
                                    static_cast<unsigned char>(type)};
  _put32(packet, address);
  packet.push_back(format);
  _put32(packet, count);
  _fillCommand(packet);
  return packet;
}

std::vector<unsigned char> SDPLoader::_createStatusPacket() { return _command(kErrorStatus, 0, 0, 0); }

std::vector<unsigned char> SDPLoader::_createWriteFilePacket(unsigned int address, unsigned int count) {
  return _command(kWriteFile, address, kFormat32, count);
}

std::vector<unsigned char> SDPLoader::_createJumpPacket(unsigned int address) {
  return _command(kJumpAddress, address, 0, 0);
}

std::vector<unsigned char> SDPLoader::_create4ByteReadRegisterPacket(unsigned int address) {
  return _command(kReadRegister, address, kFormat32, 4);
}

void SDPLoader::_printBuffer(const std::vector<unsigned char>& bytes) {
  if (!Log::IsActive(DEBUG_iMXSerial)) return;
  std::string text;
  for (unsigned char byte : bytes) {
    char item[8];
    snprintf(item, sizeof item, "%X ", byte);
    text += item;
  }
  Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

// Any reply the transport can read a word from counts, whatever the word says; word starts at zero
// because getDataFromBuffer ORs into it.
bool SDPLoader::_expectResponse(const std::vector<unsigned char>& reply) {
  unsigned int word = 0;
  return loader->getDataFromBuffer(reply, 0, word);
}

bool SDPLoader::_expectSuccess(const std::vector<unsigned char>& reply) {
  unsigned int word = 0;
  return loader->getDataFromBuffer(reply, 0, word) && word == STATUS_COMPLETE;
}

bool SDPLoader::_expectAck(const std::vector<unsigned char>& reply) {
  unsigned int word = 0;
  return loader->getDataFromBuffer(reply, 0, word) && word == STATUS_ACK;
}

std::vector<unsigned char> SDPLoader::_exchange(const std::vector<unsigned char>& packet) {
  const long written = loader->writeData(packet);
  Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written < 0 ? 0 : written));
  _printBuffer(packet);
  std::vector<unsigned char> reply;
  const long read = _collect(reply, kReplyWaitMs);
  Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(read));
  _printBuffer(reply);
  return reply;
}

// Clearing the partial reply on -1 keeps the _expect checks from reading bytes from a line that is
// not answering as a boot ROM.
long SDPLoader::_collect(std::vector<unsigned char>& reply, unsigned int timeoutMs) {
  const long read = loader->readData(reply, timeoutMs);
  if (read < 0) {
    Log::log(DEBUG_iMXSerial, "Error: the line does not stop sending\n");
    reply.clear();
  }
  return read;
}

bool SDPLoader::probe() {
  probed = loader && _isConnectionAlive();
  return probed;
}

bool SDPLoader::_isConnectionAlive() {
  const std::vector<unsigned char> status = _createStatusPacket();
  // The same status packet is sent up to kStatusProbes times, and the first readable reply ends
  // the loop.
  for (int probe = 0; probe < kStatusProbes; ++probe) {
    if (_expectResponse(_exchange(status))) return true;
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

int SDPLoader::writeLoader(std::vector<unsigned char> image, unsigned int address) {
  if (!loader) return 1;
  // A probe just made need not be repeated: the ROM is waiting for a command.
  if (!std::exchange(probed, false) && !_isConnectionAlive()) return 2;
  const std::vector<unsigned char> command = _createWriteFilePacket(address, static_cast<unsigned int>(image.size()));
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(loader->writeData(command)));
  _printBuffer(command);
  size_t position = 0;
  int total = 0;
  int loop = 0;
  std::vector<unsigned char> reply;
  while (position < image.size()) {
    reply.clear();
    // A time-out of zero takes only what is already waiting: any byte here, or -1, means the
    // device sent something during the data phase, and the transfer stops with 3.
    const long read = _collect(reply, 0);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(read));
    _printBuffer(reply);
    if (read != 0) {
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return 3;
    }
    // Each chunk is at most CHUNK_SIZE bytes behind report number 2: a 2500-byte image goes as
    // 1024, 1024 and 452 bytes.
    const size_t size = image.size() - position < CHUNK_SIZE ? image.size() - position : CHUNK_SIZE;
    std::vector<unsigned char> chunk;
    chunk.reserve(size + 1);
    chunk.push_back(kDataReport);
    chunk.insert(chunk.end(), image.begin() + static_cast<std::ptrdiff_t>(position),
                 image.begin() + static_cast<std::ptrdiff_t>(position + size));
    const long written = loader->writeData(chunk);
    position += size;
    total += static_cast<int>(written > 0 ? written : 0);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
             static_cast<ssize_t>(written), total, loop++, static_cast<long>(position),
             static_cast<ssize_t>(chunk.size()));
    // A write is whole when it matches the chunk with its report number, or the payload alone,
    // which is what a transport that drops the report number returns.
    if (written != static_cast<long>(chunk.size()) && written != static_cast<long>(size)) {
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return 3;
    }
  }
  // An empty image skips the loop and comes straight to this final read, which must hold
  // STATUS_COMPLETE.
  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
  reply.clear();
  _collect(reply, kReplyWaitMs);
  Log::log(DEBUG_iMXSerial, "Data Read: \n");
  _printBuffer(reply);
  if (_expectSuccess(reply)) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return 0;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  return 4;
}

void SDPLoader::startLoader(unsigned int address) {
  if (!loader) return;
  // After the jump the ROM no longer waits for commands, so a stored probe no longer holds; the
  // reply is read and dropped.
  probed = false;
  const std::vector<unsigned char> jump = _createJumpPacket(address);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(loader->writeData(jump)));
  _printBuffer(jump);
  std::vector<unsigned char> reply;
  _collect(reply, kReplyWaitMs);
}

aErr SDPLoader::getFingerprint(unsigned long& id) {
  probed = false;
  if (!loader || !_isConnectionAlive()) return aErrParam;
  id = 0;
  const unsigned int registers[2] = {kFingerprintLow, kFingerprintHigh};
  for (int i = 0; i < 2; ++i) {
    const std::vector<unsigned char> reply = _exchange(_create4ByteReadRegisterPacket(registers[i]));
    unsigned int word = 0;
    if (!loader->getDataFromBuffer(reply, 0, word)) return aErrMode;
    // The low register's word fills the lower half and the high register's word is shifted up by
    // 32; a failed second read returns aErrMode with the low half already in id.
    id |= static_cast<unsigned long>(word) << (32 * i);
  }
  return aErrNone;
}
