/*
 * Drives a boot ROM's serial programming protocol over an aStream port. Connect picks the speed
 * and Sync performs the handshake; after that each command goes out through Command, which reads
 * the ROM's result line and records LastFailure and LastResult. Every read takes one byte at a
 * time through ReadByte and is charged to a ReplyBudget, so neither a silent line nor an endless
 * stream can hold a caller. The echo flag, changed only by a successful SetEcho, decides whether
 * echoed text must be read back after each send. Write and Read move data as uuencoded lines in
 * checksummed blocks of LINES_PER_CHECKSUM lines.
 */
#include "recovery/NXPSerial.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/Log.h"

namespace {

using Clock = std::chrono::steady_clock;

// A speed's position in this table is the index handed to aStream_CreateSerial, so the order must
// stay ascending.
const unsigned int kSpeeds[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr unsigned int kFallbackSpeedIndex = 2;  // 9600, for a request above the table
// Empty tries allowed while Write waits for the OK or RESEND after a block's checksum, far more
// than kLineRetries because the ROM only answers once it has checked the whole block.
constexpr unsigned int kChecksumRetries = 2000;
// Every line buffer is one byte larger than this, for the zero GetLine always appends.
constexpr unsigned int kLineRoom = 1024;
// A sector erase takes about 100 ms; each sector named gets that and a margin.
constexpr unsigned int kEraseTriesPerSector = 150;
// Programming 256 bytes takes about 1 ms.
constexpr unsigned int kCopyTriesPer256 = 5;
constexpr unsigned int kUnlockCode = 23130;
constexpr int kSectorNotBlank = 8;  // SECTOR_NOT_BLANK
// Bytes a reply may carry beyond what is awaited: a stray byte or a
// corrupted echo on a real line, never a stream that does not stop.
constexpr unsigned int kStrayBytes = 64;

// Indexed by the ROM's result code from 0 to 19; the entry at MAX_ERROR covers every code outside
// that range.
const char* const ERROR_TEXT[] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// One flash sector: its first address, its size in bytes and its number; a row with start
// 0xFFFFFFFF ends the table.
struct SectorRow {
  unsigned int start;
  unsigned int size;
  unsigned int sector;
};

// The LPC17xx flash: 16 sectors of 4 KB, then 14 of 32 KB.
constexpr SectorRow NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},   {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},  {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},  {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {0xFFFFFFFF, 0, 30},
};

// "prefix" + hexadecimal bytes + "] [" + characters + "]\n", as the dumps show them.
void _dump(uint32_t package, const char* prefix, const char* bytes, size_t n, bool escapeLineEnds) {
  // Building the text costs a string per call, so nothing is formatted when the package is not
  // logged.
  if (!Log::IsActive(package)) return;
  std::string text = prefix;
  for (size_t i = 0; i < n; ++i) {
    char hex[8];
    snprintf(hex, sizeof hex, "%s%02X", i == 0 ? "" : " ", static_cast<unsigned char>(bytes[i]));
    text += hex;
  }
  text += "] [";
  for (size_t i = 0; i < n; ++i) {
    const char c = bytes[i];
    // With escapeLineEnds, "OK\r\n" is shown as "[4F 4B 0D 0A] [OK\r\n]", so line ends stay
    // visible; otherwise they show as spaces like any other unprintable byte.
    if (escapeLineEnds && c == '\r') {
      text += "\\r";
    } else if (escapeLineEnds && c == '\n') {
      text += "\\n";
    } else {
      text += isprint(static_cast<unsigned char>(c)) ? c : ' ';
    }
  }
  Log::log(package, "%s]\n", text.c_str());
}

}  // namespace

// What one reply may cost before it is given up. Empty tries (each a wait
// of at most 1 ms) end the wait on a dead line; a byte cap and an overall
// deadline end it on a line that keeps sending (a wrong port, a console in
// a loop), where no try is ever empty. The deadline is twice what the tries
// and the bytes take at the line's rate, so only such a line meets it.
class NXPSerialClass::ReplyBudget {
 public:
  // At 9600 baud, GetEcho's budget for a 10-byte echo has 500 tries and 84 bytes; WAIT_TIME_MS(84,
  // 9600) is 81, so the deadline falls 2 * (500 + 81) = 1162 ms after construction.
  ReplyBudget(unsigned int tries, unsigned int bytes, unsigned int baud)
      : tries_(tries),
        bytes_(bytes),
        deadline_(Clock::now() + std::chrono::milliseconds(2 * (tries + WAIT_TIME_MS(bytes, baud)))) {}
  // A reply continues only while all three limits hold; whichever runs out first ends the caller's
  // loop.
  bool left() const { return tries_ > 0 && bytes_ > 0 && Clock::now() < deadline_; }
  void empty() {
    if (tries_ > 0) --tries_;
  }
  void took() {
    if (bytes_ > 0) --bytes_;
  }

 private:
  // Each counter is only decremented and stops at zero, so it cannot wrap and give a spent budget
  // new room.
  unsigned int tries_;
  unsigned int bytes_;
  Clock::time_point deadline_;
};

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

// The first table speed at or above the request: 10000 gives 19200, and 300000, above the whole
// table, gives 9600.
unsigned int NXPSerialClass::SpeedFor(unsigned int baud) {
  for (unsigned int speed : kSpeeds) {
    if (speed >= baud) return speed;
  }
  return kSpeeds[kFallbackSpeedIndex];
}

aErr NXPSerialClass::Connect(const char* port, unsigned int baud) {
  // Any earlier stream is destroyed first, so reconnecting does not leave the old port open.
  Disconnect();
  // The same search as SpeedFor, but the index is kept as well, because the stream is created by
  // table index rather than by rate.
  unsigned int index = kFallbackSpeedIndex;
  for (unsigned int i = 0; i < sizeof kSpeeds / sizeof kSpeeds[0]; ++i) {
    if (kSpeeds[i] >= baud) {
      index = i;
      break;
    }
  }
  baudRate = kSpeeds[index];
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, index, baudRate);
  // On failure, stream is reset to null so that every sender returns aErrConnection instead of
  // using a stale handle.
  const aErr err = aStream_CreateSerial(port, index, 0, 0, 0, &stream);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port, aError_GetErrorText(err));
    stream = nullptr;
  }
  return err;
}

aErr NXPSerialClass::Disconnect() {
  if (stream != nullptr) aStream_Destroy(&stream);
  return aErrNone;
}

aErr NXPSerialClass::ReadByte(unsigned char* byte, ReplyBudget& budget) {
  if (stream == nullptr) return aErrConnection;
  // A first read that does not wait, so bytes already buffered cost no delay.
  aErr err = aStream_Read(stream, byte, 1);
  if (err == aErrNotReady) {
    // One try: wait at most 1 ms, but no longer than the next byte takes.
    aStream_AwaitInput(stream, 1);
    err = aStream_Read(stream, byte, 1);
  }
  // A received byte is charged to the byte cap and an empty try to the try count; any other error
  // charges neither, because every caller stops on it.
  if (err == aErrNone) budget.took();
  if (err == aErrNotReady) budget.empty();
  return err;
}

// Records why a command failed and passes the error through unchanged, so that a call can be both
// returned and recorded in one statement.
aErr NXPSerialClass::Fail(Failure failure, aErr err) {
  lastFailure = failure;
  return err;
}

aErr NXPSerialClass::Send(const char* text, unsigned int length, bool withEcho) {
  if (stream == nullptr) return aErrConnection;
  _dump(DEBUG_NXPSerial_SR, "Sending:[", text, length, true);
  const aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    return err;
  }
  // The echo is read back without its final byte; how many bytes matched is ignored here, unlike
  // in SendCommand.
  if (withEcho && length > 1) {
    unsigned int count = 0;
    GetEcho(text, length - 1, &count);
  }
  return err;
}

aErr NXPSerialClass::SendCommand(const char* text) {
  if (stream == nullptr) return aErrConnection;
  const unsigned int length = static_cast<unsigned int>(strlen(text));
  _dump(DEBUG_NXPSerial_SR, "Sending:[", text, length, false);
  const aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
    return err;
  }
  // The echo is consumed only while the ROM echoes (SetEcho); otherwise the result line follows
  // the command directly.
  if (echo && length > 1) {
    // The final line feed stays in the input; the next reader drops it.
    unsigned int count = 0;
    GetEcho(text, length - 1, &count);
    if (count < length - 1) Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", count, length);
  }
  return err;
}

aErr NXPSerialClass::GetEcho(const char* expected, unsigned int n, unsigned int* count) {
  Log::log(DEBUG_NXPSerial_E, "GetEcho([%.*s] %d, ...)\n", static_cast<int>(n), expected, n);
  // The trace is kept only when it is shown; the budget bounds it.
  const bool tracing = Log::IsActive(DEBUG_NXPSerial_E);
  std::string trace = "recv Echo:[";
  unsigned int matched = 0;
  // The byte cap allows twice the echo plus stray bytes, so a mismatching echo is still read until
  // it is spent.
  ReplyBudget budget(kLineRetries, 2 * n + kStrayBytes, baudRate);
  aErr err = aErrNone;
  while (matched < n && budget.left()) {
    unsigned char byte = 0;
    err = ReadByte(&byte, budget);
    if (err == aErrNotReady) {
      if (tracing) trace += ".";
      continue;
    }
    // Any error other than an empty try ends the echo; the matched count so far is still reported.
    if (err != aErrNone) break;
    const unsigned char want = static_cast<unsigned char>(expected[matched]);
    // A wrong byte is consumed but does not advance the match, so the next byte is compared with
    // the same expected character.
    if (byte == want) ++matched;
    if (tracing) {
      char item[16];
      if (byte == want) {
        snprintf(item, sizeof item, " %02X", byte);
      } else {
        snprintf(item, sizeof item, " %02X!=%02X", byte, want);
      }
      trace += item;
    }
  }
  if (tracing) Log::log(DEBUG_NXPSerial_E, "%s]\n", trace.c_str());
  *count = matched;
  return err;
}

// Reads one line into buffer, always ending it with a zero, so buffer needs n + 1 bytes. Only a
// line closed by "\r\n" returns aErrNone; a line cut short by the budget or by n returns
// aErrNotReady with what arrived.
aErr NXPSerialClass::GetLine(char* buffer, unsigned int n, unsigned int* count, unsigned int retries) {
  static const char kEnd[] = "\r\n";
  unsigned int taken = 0;
  unsigned int matcher = 0;
  ReplyBudget budget(retries, n + kStrayBytes, baudRate);
  aErr err = aErrNone;
  while (taken < n && matcher < TERMINATION_SIZE && budget.left()) {
    unsigned char byte = 0;
    err = ReadByte(&byte, budget);
    if (err == aErrNotReady) {
      Log::log(DEBUG_NXPSerial_E, ".");
      continue;
    }
    if (err != aErrNone) break;
    // A line feed left behind by SendCommand's echo, which stops one byte short, is dropped and
    // charged as an empty try, so a stream of line feeds still spends the budget.
    if (taken == 0 && byte == '\n') {  // what is left of an echo
      budget.empty();
      Log::log(DEBUG_NXPSerial_E, ",");
      continue;
    }
    buffer[taken++] = static_cast<char>(byte);
    // Tracks how much of "\r\n" has just been seen. For "\r\r\n", the first '\r' gives 1, the
    // second fails to match '\n' but is itself '\r' and gives 1 again, and '\n' gives 2, which
    // ends the loop.
    matcher = byte == static_cast<unsigned char>(kEnd[matcher]) ? matcher + 1 : (byte == '\r' ? 1 : 0);
  }
  buffer[taken] = '\0';
  *count = taken;
  const bool terminated = matcher == TERMINATION_SIZE;
  // Reaching n or exhausting the budget without a line end is reported as aErrNotReady, so callers
  // that test for aErrNone treat a partial line as missing.
  if (!terminated && err == aErrNone) err = aErrNotReady;
  if (Log::IsActive(DEBUG_NXPSerial_SR)) {
    std::string shown(buffer, taken);
    for (char& c : shown) {
      if (!isprint(static_cast<unsigned char>(c))) c = ' ';
    }
    Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] %d %s [%s]\n", shown.c_str(), taken,
             terminated ? "term" : "non-term", aError_GetErrorText(err));
  }
  return err;
}

aErr NXPSerialClass::Response(char* buffer, unsigned int n, unsigned int* count, const char* expected,
                              unsigned int expectedLength) {
  // With expected text, the read stops after expectedLength bytes; otherwise it may fill all but
  // one byte of buffer. expectedLength always sizes the initial wait.
  const unsigned int limit = expected != nullptr ? expectedLength : n - 1;
  // The initial wait covers the expected bytes at the line's rate plus 20 ms: 14 bytes at 9600
  // baud give 16 + 20 = 36 ms.
  const unsigned long wait = WAIT_TIME_MS(expectedLength, baudRate) + 20;
  Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %lu ms]\n", expectedLength, baudRate, wait);
  if (stream != nullptr) aStream_AwaitInput(stream, wait);
  unsigned int taken = 0;
  // Bytes dropped below count against the budget too: a line of nothing
  // but line ends must end the read as well.
  ReplyBudget budget(kLineRetries, limit + kStrayBytes, baudRate);
  aErr err = aErrNone;
  while (taken < limit && taken < n && budget.left()) {
    // A reply ends at its first "\r\n", even when fewer bytes than the limit have arrived.
    if (taken >= 2 && buffer[taken - 2] == '\r' && buffer[taken - 1] == '\n') break;
    unsigned char byte = 0;
    err = ReadByte(&byte, budget);
    if (err == aErrNotReady) continue;
    if (err != aErrNone) break;
    // Line ends and zero bytes at the start of a reply are dropped; they are still charged to the
    // byte cap through ReadByte.
    if (taken == 0 && (byte == '\n' || byte == '\r')) {
      Log::log(DEBUG_NXPSerial_E, byte == '\n' ? "Response ignoring leading \\n\n" : "Response ignoring leading \\r\n");
      continue;
    }
    if (taken < 3 && byte == 0) {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
      continue;
    }
    // A byte that differs from the expected text is only logged and kept; callers such as Sync
    // compare the result themselves.
    if (expected != nullptr && byte != static_cast<unsigned char>(expected[taken])) {
      const unsigned char want = static_cast<unsigned char>(expected[taken]);
      Log::log(DEBUG_NXPSerial_E,
               "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n", taken, byte,
               isprint(byte) ? byte : ' ', isprint(want) ? want : ' ', want);
    }
    buffer[taken++] = static_cast<char>(byte);
  }
  // The zero is written only when there is room, so a reply that fills buffer comes back
  // unterminated and only count bounds it.
  if (taken < n) buffer[taken] = '\0';
  *count = taken;
  _dump(DEBUG_NXPSerial_SR, "Response: [", buffer, taken, true);
  if (err == aErrNone && taken == 0) err = aErrNotReady;
  return err;
}

// Takes the run of digits at the end of the line, after its line ends are stripped. "0\r\n" gives
// 0. "12345" gives -1, because a code has at most three digits. "A 0" gives -1 without echo,
// because text precedes the digits, and 0 with echo.
int NXPSerialClass::ResultCode(const char* line, unsigned int count) const {
  std::string text(line, count);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  size_t start = text.size();
  while (start > 0 && isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
  // Without echo the line is the code alone; with echo it may follow what came back of the command.
  if (start == text.size() || (!echo && start != 0) || text.size() - start > 3) return -1;
  return atoi(text.c_str() + start);
}

aErr NXPSerialClass::Command(const char* text, const char* name, unsigned int retries, int* code) {
  // Cleared up front so that LastFailure and LastResult never describe an earlier command.
  lastFailure = Failure::None;
  lastResult = -1;
  if (code != nullptr) *code = -1;
  aErr err = SendCommand(text);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", name, text, aError_GetErrorText(err));
    return Fail(Failure::Port, err);
  }
  char line[kLineRoom + 1];
  unsigned int count = 0;
  // The status of GetLine is ignored: a missing or partial line yields no code, and ResultCode
  // turns that into -1.
  GetLine(line, kLineRoom, &count, retries);
  lastResult = ResultCode(line, count);
  if (code != nullptr) *code = lastResult;
  if (lastResult != 0) {
    Log::log(DEBUG_NXPSerial_SR, "%sError response ==>[%s]\n", name,
             lastResult < 0 ? GetErrorText(line) : ResultName(lastResult));
    // Both kinds of failure return aErrParam; LastFailure tells a reply that was not understood
    // (NoValidReply) from a code other than success (Refused).
    return Fail(lastResult < 0 ? Failure::NoValidReply : Failure::Refused, aErrParam);
  }
  return aErrNone;
}

aErr NXPSerialClass::Sync() {
  char reply[64];
  unsigned int count = 0;
  // The '?' goes out without reading an echo, because the ROM answers it with "Synchronized\r\n".
  aErr err = Send("?", 1, false);
  if (err != aErrNone) return err;
  static const char kSynchronized[] = "Synchronized\r\n";
  err = Response(reply, sizeof reply, &count, kSynchronized, 14);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
             "Synchronized", count > 0 ? reply : "");
    return err;
  }
  // Logged only: a wrong text that arrived without a read error does not stop the handshake.
  if (count != 14 || memcmp(reply, kSynchronized, 14) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", reply);
  }
  Send(kSynchronized, 14, false);
  // Reads back the echo of the 13 bytes before the final line feed, so the next Response starts at
  // the OK.
  Response(reply, sizeof reply, &count, kSynchronized, 13);  // the echo, carriage return included
  // Only a reply that does not begin with "OK" makes the handshake fail; that aErrIO wins over any
  // later result.
  aErr syncResult = Response(reply, sizeof reply, &count, "OK\r\n", 4);
  if (count < 2 || memcmp(reply, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", count > 0 ? reply : "", "OK\r\n");
    syncResult = aErrIO;
  }
  char crystal[32];
  // The crystal frequency goes out in kHz, rounded: 14.7456 * 1000 + 0.5 = 14746.1, sent as
  // "14746\r\n", whose 6-byte echo is read before the OK.
  snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000.0f + 0.5f));
  const unsigned int length = static_cast<unsigned int>(strlen(crystal));
  Send(crystal, length, false);
  Response(reply, sizeof reply, &count, crystal, length - 1);
  err = Response(reply, sizeof reply, &count, "OK\r\n", 4);
  return syncResult == aErrIO ? aErrIO : err;
}

aErr NXPSerialClass::GetDeviceID() {
  const aErr err = Command("N\r\n", "");
  if (err != aErrNone) return err;
  unsigned int words[4] = {0, 0, 0, 0};
  for (unsigned int& word : words) {
    char line[kLineRoom + 1];
    unsigned int count = 0;
    // A word that does not come must not leave a zero in a fingerprint taken for real.
    if (GetLine(line, kLineRoom, &count, kLineRetries) != aErrNone) return aErrIO;
    char* end = nullptr;
    // Base 0 accepts decimal as well as 0x-prefixed hexadecimal; end staying at line means no
    // digits were read.
    word = static_cast<unsigned int>(strtoul(line, &end, 0));
    if (end == line) return aErrIO;
  }
  memcpy(deviceId, words, sizeof deviceId);
  return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(unsigned char* major, unsigned char* minor) {
  const aErr err = Command("K\r\n", "");
  if (err != aErrNone) return err;
  // The ROM sends the minor number (byte 0) first, then the major (byte 1).
  unsigned char* parts[2] = {minor, major};
  for (unsigned char* part : parts) {
    char line[kLineRoom + 1];
    unsigned int count = 0;
    // Only a line that fails to arrive is an error; a line without digits gives 0.
    if (GetLine(line, kLineRoom, &count, kLineRetries) != aErrNone) return aErrIO;
    *part = static_cast<unsigned char>(strtoul(line, nullptr, 0));
  }
  Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *major, *minor);
  return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(long* part) {
  const aErr err = Command("J\r\n", "");
  if (err != aErrNone) return err;
  char line[kLineRoom + 1];
  unsigned int count = 0;
  if (GetLine(line, kLineRoom, &count, kLineRetries) != aErrNone) return aErrIO;
  *part = static_cast<long>(strtoul(line, nullptr, 0));
  Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(*part));
  return aErrNone;
}

aErr NXPSerialClass::Unlock() {
  char text[32];
  snprintf(text, sizeof text, "U %u\r\n", kUnlockCode);
  return Command(text, "");
}

aErr NXPSerialClass::SetBaudRate(unsigned int baud) {
  char text[48];
  snprintf(text, sizeof text, "B %u %d\r\n", baud, 1);
  return Command(text, "");
}

aErr NXPSerialClass::SetEcho(bool on) {
  Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
  const aErr err = Command(on ? "A 1\r\n" : "A 0\r\n", "");
  // The flag follows the ROM only after it has confirmed the change, so a refused command leaves
  // echo handling as it was.
  if (err == aErrNone) echo = on;
  return err;
}

aErr NXPSerialClass::Prepare(unsigned int first, unsigned int last) {
  if (last < first) return aErrParam;
  char text[48];
  snprintf(text, sizeof text, "P %u %u\r\n", first, last);
  return Command(text, "");
}

aErr NXPSerialClass::Erase(unsigned int first, unsigned int last) {
  if (last < first) return aErrParam;
  char text[48];
  snprintf(text, sizeof text, "E %u %u\r\n", first, last);
  // Each sector in the range adds its own wait: sectors 16 to 29 give 500 + 14 * 150 = 2600 empty
  // tries.
  return Command(text, "", kLineRetries + (last - first + 1) * kEraseTriesPerSector);
}

aErr NXPSerialClass::BlankCheck(unsigned int first, unsigned int last, bool* blank) {
  if (last < first || blank == nullptr) return aErrParam;
  char text[48];
  snprintf(text, sizeof text, "I %u %u\r\n", first, last);
  int code = -1;
  const aErr err = Command(text, "", kLineRetries, &code);
  *blank = err == aErrNone;
  // A success, or any failure other than SECTOR_NOT_BLANK, returns as is. The not-blank case
  // returns aErrNone with blank false, since the check itself worked.
  if (err == aErrNone || code != kSectorNotBlank) return err;
  // The ROM names the first word that is not erased: its offset, then its contents.
  for (int i = 0; i < 2; ++i) {
    char line[kLineRoom + 1];
    unsigned int count = 0;
    if (GetLine(line, kLineRoom, &count, kLineRetries) != aErrNone) return aErrIO;
  }
  return aErrNone;
}

aErr NXPSerialClass::CopyToFlash(unsigned int flash, unsigned int ram, unsigned int count) {
  // The destination must start on a 256-byte boundary and the count must be one of the four
  // allowed sizes (see CopyLength).
  if (flash % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096)) return aErrParam;
  char text[64];
  snprintf(text, sizeof text, "C %u %u %u\r\n", flash, ram, count);
  // A 4096-byte copy gets 500 + 16 * 5 = 580 empty tries.
  return Command(text, "", kLineRetries + count / 256 * kCopyTriesPer256);
}

aErr NXPSerialClass::ExecuteFrom(unsigned int address) {
  char text[32];
  snprintf(text, sizeof text, "G %u T\r\n", address);
  // Only the command is sent; no result line is read, so the ROM's answer stays in the input.
  return SendCommand(text);
}

aErr NXPSerialClass::Write(unsigned int address, unsigned int count, const unsigned char* bytes) {
  // Counts must be nonzero multiples of four; Read checks the same.
  if (count == 0 || count % 4 != 0 || bytes == nullptr) return aErrParam;
  char text[48];
  snprintf(text, sizeof text, "W %u %u\r\n", address, count);
  aErr err = Command(text, "Write() ");
  if (err != aErrNone) return err;
  unsigned int acknowledged = 0;
  // Not reset between blocks, so three RESEND answers over the whole transfer end it with
  // Failure::Resends.
  unsigned int retries = MAX_READ_RETRY;
  const auto started = std::chrono::steady_clock::now();
  while (acknowledged < count) {
    // One block: up to 20 lines and its checksum, sent in one go.
    std::string block;
    unsigned int position = acknowledged;
    // At most 20 lines of 45 bytes, so one block carries up to 900 bytes; the final line holds
    // whatever is left.
    for (unsigned int lines = 0; lines < LINES_PER_CHECKSUM && position < count; ++lines) {
      const unsigned int n = count - position < MAX_BYTES_PER_LINE ? count - position : MAX_BYTES_PER_LINE;
      // 2 + 4 * 15 + 1 = 63 bytes, enough for a full line's 62: the length character, 60 encoded
      // characters and the zero.
      char line[2 + 4 * (MAX_BYTES_PER_LINE / 3) + 1];
      uuencode(line, bytes + position, n);
      block += line;
      block += "\r\n";
      position += n;
    }
    // The checksum covers exactly the bytes of this block, from the last acknowledged position.
    const int checksum = sum(bytes + acknowledged, position - acknowledged);
    Log::log(DEBUG_NXPSerial_E, "Write() Checksum: %08X (%d)\n", checksum, checksum);
    block += std::to_string(checksum) + "\r\n";
    err = Send(block.c_str(), static_cast<unsigned int>(block.size()), echo);
    if (err != aErrNone) return Fail(Failure::Port, err);
    char answer[kLineRoom + 1];
    unsigned int got = 0;
    // The echo was consumed by Send, and GetLine drops its leftover line feed, so answer holds
    // only the ROM's reply, including its "\r\n".
    GetLine(answer, kLineRoom, &got, kChecksumRetries);
    Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
             static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count()));
    // OK moves the acknowledged position to the end of the block; after RESEND the loop rebuilds
    // the same block from the unchanged acknowledged position.
    if (strcmp(answer, "OK\r\n") == 0) {
      acknowledged = position;
      Log::log(DEBUG_NXPSerial_E, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", acknowledged, count,
               100.0 * acknowledged / count);
    } else if (strcmp(answer, "RESEND\r\n") == 0) {
      if (--retries == 0) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        return Fail(Failure::Resends, aErrTimeout);
      }
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", answer);
      return Fail(Failure::NoValidReply, aErrIO);
    }
  }
  return aErrNone;
}

aErr NXPSerialClass::Read(unsigned int address, unsigned int count, unsigned char* bytes) {
  if (count == 0 || count % 4 != 0 || bytes == nullptr) return aErrParam;
  char text[48];
  snprintf(text, sizeof text, "R %u %u\r\n", address, count);
  aErr err = Command(text, "");
  if (err != aErrNone) return err;
  unsigned int acknowledged = 0;
  unsigned int position = 0;
  unsigned int lines = 0;
  unsigned int retries = MAX_READ_RETRY;
  while (acknowledged < count) {
    char line[kLineRoom + 1];
    unsigned int got = 0;
    // The loop alternates: data lines until 20 have arrived or the count is covered, then one
    // checksum line.
    if (lines < LINES_PER_CHECKSUM && position < count) {
      if (GetLine(line, kLineRoom, &got, kLineRetries) != aErrNone) return aErrIO;
      // The "\r\n" is cut off before decoding so that it is not read as uuencoded data.
      line[got >= TERMINATION_SIZE ? got - TERMINATION_SIZE : got] = '\0';
      const int n = uudecode(bytes + position, count - position, line);
      // A decode that stores nothing, because the line does not fit in the remaining room or is
      // empty, ends the read.
      if (n == 0) return aErrIO;
      position += static_cast<unsigned int>(n);
      ++lines;
      continue;
    }
    if (GetLine(line, kLineRoom, &got, kLineRetries) != aErrNone) return aErrIO;
    const unsigned long checksum = strtoul(line, nullptr, 0);
    if (checksum == static_cast<unsigned long>(sum(bytes + acknowledged, position - acknowledged))) {
      Send("OK\r\n", 4, false);
      if (echo) {  // without echo nothing comes back, and the next block's bytes are not an echo
        char echoed[8];
        // The echo of "OK\r\n" is read back: three bytes while blocks remain, leaving the line
        // feed for the next GetLine to drop, and all four after the last block.
        Response(echoed, sizeof echoed, &got, nullptr, position < count ? 3 : 4);
      }
      acknowledged = position;
      Log::log(DEBUG_NXPSerial_E, "valid receipt of %d of %d (%.0f%%) bytes\n", acknowledged, count,
               100.0 * acknowledged / count);
    } else {
      if (--retries == 0) return aErrTimeout;
      Send("RESEND\r\n", 8, echo);
      // After a mismatch, position falls back to the last acknowledged byte, so the resent block
      // overwrites the rejected bytes.
      position = acknowledged;
    }
    lines = 0;
  }
  return aErrNone;
}

unsigned int NXPSerialClass::CopyLength(unsigned int n) {
  // The smallest allowed copy size that holds n bytes: 300 gives 512.
  for (unsigned int length : {256u, 512u, 1024u, 4096u}) {
    if (n <= length) return length;
  }
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", n);
  // Above 4096, n comes back unchanged, and CopyToFlash rejects any such count with aErrParam.
  return n;
}

unsigned int NXPSerialClass::SectorFromAddress(unsigned int address) {
  for (const SectorRow& row : NXP_LPC17XX_sectors) {
    // Every address not found in an earlier row reaches the end row, whose number, 30, equals
    // SECTOR_COUNT.
    if (row.start == 0xFFFFFFFF) return row.sector;
    // Subtracting before comparing keeps the test from overflowing at the top of the address
    // space: 0x12345 is 0x2345 into the row starting at 0x10000, which lies within its 0x8000
    // bytes, so it is sector 16.
    if (address >= row.start && address - row.start < row.size) return row.sector;
  }
  return SECTOR_COUNT;
}

const char* NXPSerialClass::GetErrorText(const char* line) { return ResultName(strtol(line, nullptr, 0)); }

const char* NXPSerialClass::ResultName(long code) {
  // Negative codes and codes of MAX_ERROR or more all map to the entry at index MAX_ERROR.
  return code < 0 || code >= MAX_ERROR ? ERROR_TEXT[MAX_ERROR] : ERROR_TEXT[code];
}

// The plain sum of the bytes, sent and compared in decimal as a block's checksum.
int NXPSerialClass::sum(const unsigned char* bytes, unsigned int n) {
  int total = 0;
  for (unsigned int i = 0; i < n; ++i) total += bytes[i];
  return total;
}

char NXPSerialClass::uuchar(unsigned int value) {
  value &= 0x3F;
  // Six bits to a printable character, with zero written as '`' instead of a space, so no line
  // contains spaces.
  return value == 0 ? '`' : static_cast<char>(value + 0x20);
}

// The bytes 0x43 0x61 0x74 encode as "#0V%T": '#' for the length 3, then 0x10, 0x36, 0x05 and
// 0x34, each plus 0x20.
long NXPSerialClass::uuencode(char* line, const unsigned char* bytes, unsigned int n) {
  char* out = line;
  *out++ = uuchar(n);
  for (unsigned int i = 0; i < n; i += 3) {
    const unsigned int b0 = bytes[i];
    // A final group shorter than three bytes is padded with zeros, so a full four characters are
    // always written.
    const unsigned int b1 = i + 1 < n ? bytes[i + 1] : 0;
    const unsigned int b2 = i + 2 < n ? bytes[i + 2] : 0;
    *out++ = uuchar(b0 >> 2);
    *out++ = uuchar((b0 & 0x3) << 4 | b1 >> 4);
    *out++ = uuchar((b1 & 0xF) << 2 | b2 >> 6);
    *out++ = uuchar(b2);
  }
  *out = '\0';
  return n;
}

int NXPSerialClass::uudecode(unsigned char* bytes, unsigned int room, const char* line) {
  // The length comes from the first character; masking makes '`' and ' ' both decode to 0.
  const unsigned int n = static_cast<unsigned int>((line[0] - 0x20) & 0x3F);
  if (room < n) return 0;
  const char* in = line + 1;
  unsigned int stored = 0;
  while (stored < n) {
    unsigned int c[4];
    for (unsigned int& value : c) {
      if (*in == '\0') {
        Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
        // A line that ends early returns the bytes already stored, which can be fewer than its
        // length says.
        return static_cast<int>(stored);
      }
      value = static_cast<unsigned int>((*in++ - 0x20) & 0x3F);
    }
    const unsigned char decoded[3] = {static_cast<unsigned char>(c[0] << 2 | c[1] >> 4),
                                      static_cast<unsigned char>(c[1] << 4 | c[2] >> 2),
                                      static_cast<unsigned char>(c[2] << 6 | c[3])};
    // The last group stores only as many of its three bytes as the length still needs, so padding
    // never lands in bytes.
    for (unsigned int k = 0; k < 3 && stored < n; ++k) bytes[stored++] = decoded[k];
  }
  return static_cast<int>(n);
}

unsigned long NXPSerialClass::WAIT_TIME_MS(unsigned long bytes, unsigned int baud) {
  if (baud == 0) return 1;
  // Nine bit times per byte plus two bytes of slack, rounded down and then raised by 1 ms: 14
  // bytes at 9600 baud give (126000 + 18000) / 9600 + 1 = 16 ms.
  return (bytes * 9000 + 18000) / baud + 1;
}
