// The client side of NXP's LPC in-system-programming protocol over a serial
// port: synchronisation with the boot ROM, ASCII commands with decimal
// arguments and result-code lines, UU-encoded data with checksums every 20
// lines. The recovery flows read a processor's fingerprint with it and
// program its flash through RAM.
#pragma once

#include <cstdint>

#include "common/aError.h"
#include "common/aStream.h"

class NXPSerialClass {
 public:
  static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz, announced in kHz
  static constexpr unsigned int MAX_BYTES_PER_LINE = 45;
  static constexpr unsigned int LINES_PER_CHECKSUM = 20;
  static constexpr unsigned int MAX_READ_RETRY = 3;
  static constexpr unsigned int WRITE_ADDRESS = 0x10001000;
  static constexpr int MAX_ERROR = 20;
  static constexpr unsigned int TERMINATION_SIZE = 2;
  static constexpr unsigned int SECTOR_COUNT = 30;  // SectorFromAddress's answer outside the flash

  NXPSerialClass() = default;
  ~NXPSerialClass();
  NXPSerialClass(const NXPSerialClass&) = delete;
  NXPSerialClass& operator=(const NXPSerialClass&) = delete;

  // Opens the port at the first table speed at least `baud` (9600 above 230400).
  aErr Connect(const char* port, unsigned int baud);
  aErr Disconnect();
  aErr Sync();
  // The four words of the processor's serial number, into DeviceId().
  aErr GetDeviceID();
  const unsigned int* DeviceId() const { return deviceId; }
  aErr GetBootLoaderVersion(unsigned char* major, unsigned char* minor);
  aErr GetPartNumber(long* part);
  aErr Unlock();
  // Switches the ROM's rate; the local port keeps its speed.
  aErr SetBaudRate(unsigned int baud);
  aErr SetEcho(bool on);
  aErr Prepare(unsigned int first, unsigned int last);
  aErr Erase(unsigned int first, unsigned int last);
  // Whether every word of the sectors is erased (0xFFFFFFFF).
  aErr BlankCheck(unsigned int first, unsigned int last, bool* blank);
  aErr Write(unsigned int address, unsigned int count, const unsigned char* bytes);
  aErr Read(unsigned int address, unsigned int count, unsigned char* bytes);
  aErr CopyToFlash(unsigned int flash, unsigned int ram, unsigned int count);
  aErr ExecuteFrom(unsigned int address);

  // Why the last command failed, for a message a person can act on.
  enum class Failure {
    None,
    Port,  // the port took no command
    NoValidReply,  // nothing, or nothing a boot ROM says, came back
    Refused,  // a result code other than success: LastResult()
    Resends,  // the ROM asked for the same data three times
  };
  Failure LastFailure() const { return lastFailure; }
  // The result code of the last command's result line; -1 when none came.
  int LastResult() const { return lastResult; }

  // The speed Connect chose, in bits per second.
  unsigned int BaudRate() const { return baudRate; }
  static unsigned int SpeedFor(unsigned int baud);

  static unsigned int CopyLength(unsigned int n);
  static unsigned int SectorFromAddress(unsigned int address);
  static const char* GetErrorText(const char* line);
  // The name of a result code ("CMD_LOCKED"); "Unknown error" outside the table.
  static const char* ResultName(long code);
  static int sum(const unsigned char* bytes, unsigned int n);
  static char uuchar(unsigned int value);
  // Writes the length character, four characters per three bytes and a
  // terminating zero (room: 2 + 4 * ceil(n / 3) characters); returns n.
  static long uuencode(char* line, const unsigned char* bytes, unsigned int n);
  // The bytes of one line into `bytes`; 0 (nothing stored) when they do not fit in `room`.
  static int uudecode(unsigned char* bytes, unsigned int room, const char* line);
  static unsigned long WAIT_TIME_MS(unsigned long bytes, unsigned int baud);

 private:
  aErr Send(const char* text, unsigned int length, bool withEcho);
  aErr SendCommand(const char* text);
  class ReplyBudget;

  aErr GetEcho(const char* expected, unsigned int n, unsigned int* count);
  aErr GetLine(char* buffer, unsigned int n, unsigned int* count, unsigned int retries);
  aErr Response(char* buffer, unsigned int n, unsigned int* count, const char* expected, unsigned int expectedLength);
  // Sends a command and reads its result line; aErrParam unless it says
  // success. `code`, when given, receives the result code (-1: none).
  aErr Command(const char* text, const char* name, unsigned int retries = kLineRetries, int* code = nullptr);
  // The result code a result line carries after any echo; -1 when it holds none.
  int ResultCode(const char* line, unsigned int count) const;
  // One byte within one try (a wait of at most 1 ms), charged to the
  // reply's budget: aErrNotReady when none came.
  aErr ReadByte(unsigned char* byte, ReplyBudget& budget);
  aErr Fail(Failure failure, aErr err);

  // Empty tries (each a wait of at most 1 ms) before an echo, reply or line
  // is given up: a ROM answers within microseconds, so this only ends the
  // wait on a dead line, and leaves room for a simulator on a busy machine.
  static constexpr unsigned int kLineRetries = 500;

  aStreamRef stream = nullptr;
  bool echo = true;
  unsigned int baudRate = 0;
  unsigned int deviceId[4] = {0, 0, 0, 0};
  Failure lastFailure = Failure::None;
  int lastResult = -1;
};
