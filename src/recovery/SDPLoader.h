// NXP's Serial Download Protocol as an i.MX boot ROM speaks it in serial
// download mode: 16-byte commands (after a report number that only the HID
// transport sends), a data phase, and short replies with the security state
// and a status word. The recovery flow places a live loader into the
// processor's memory with it and starts it.
#pragma once

#include <memory>
#include <vector>

#include "common/aError.h"

// The byte transport beneath: the ROM's USB-HID interface or a serial port.
class SDPLoader_Interface {
 public:
  // No reply the client asks for is longer (the security state and at most
  // 64 bytes of status or data, with the HID reports' numbers): a line that
  // sends more is not a boot ROM answering, and is read no further.
  static constexpr size_t REPLY_CAP = 256;

  virtual ~SDPLoader_Interface() = default;
  virtual bool init() = 0;
  // Sends one packet (report number first); the bytes written.
  virtual long writeData(const std::vector<unsigned char>& packet) = 0;
  // Appends what arrives within the time-out; the count appended, or -1 when
  // the line does not stop: more than REPLY_CAP bytes, or still sending well
  // after a reply would have ended.
  virtual long readData(std::vector<unsigned char>& reply, unsigned int timeoutMs) = 0;
  // ORs the 32-bit word `offset` bytes into the status part into `word`; false when the reply is not usable.
  virtual bool getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned int offset, unsigned int& word) = 0;
};

class SDPLoader {
 public:
  static constexpr unsigned int STATUS_ACK = 0xF0F0F0F0;
  static constexpr unsigned int STATUS_COMPLETE = 0x88888888;
  static constexpr size_t PACKET_SIZE = 17;
  static constexpr size_t CHUNK_SIZE = 1024;

  SDPLoader() = default;
  SDPLoader(const SDPLoader&) = delete;
  SDPLoader& operator=(const SDPLoader&) = delete;

  // Takes ownership; false (taking nothing) for null or when one is set already.
  bool setLoader(SDPLoader_Interface* transport);
  // 1 without a transport; aErrNone or aErrIO as the transport's init went.
  aErr init();
  // 0 on success; 2 no answer to the status probe; 3 the ROM spoke during
  // the data phase; 4 the final status is not "complete".
  int writeLoader(std::vector<unsigned char> image, unsigned int address);
  void startLoader(unsigned int address);
  // Asks the ROM for its status (up to 5 tries): whether a boot ROM answers.
  // The next writeLoader takes a success as its own status probe.
  bool probe();
  aErr getFingerprint(unsigned long& id);

  static std::vector<unsigned char> _createStatusPacket();
  static std::vector<unsigned char> _createWriteFilePacket(unsigned int address, unsigned int count);
  static std::vector<unsigned char> _createJumpPacket(unsigned int address);
  static std::vector<unsigned char> _create4ByteReadRegisterPacket(unsigned int address);

 private:
  static std::vector<unsigned char> _command(unsigned short type, unsigned int address, unsigned char format,
                                             unsigned int count);
  static void _fillCommand(std::vector<unsigned char>& packet);
  // Sends one packet and returns what came back within the reply wait, logging both.
  std::vector<unsigned char> _exchange(const std::vector<unsigned char>& packet);
  // What came back within the wait; nothing when the line does not stop.
  long _collect(std::vector<unsigned char>& reply, unsigned int timeoutMs);
  bool _isConnectionAlive();
  bool _expectResponse(const std::vector<unsigned char>& reply);
  bool _expectSuccess(const std::vector<unsigned char>& reply);
  bool _expectAck(const std::vector<unsigned char>& reply);
  static void _printBuffer(const std::vector<unsigned char>& bytes);

  std::unique_ptr<SDPLoader_Interface> loader;
  bool probed = false;  // the ROM answered a probe, and nothing was sent since
};
