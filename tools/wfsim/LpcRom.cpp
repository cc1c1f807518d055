/*
 * Simulates an LPC17xx ISP boot ROM on a pseudo-terminal line. received feeds bytes through a
 * state machine: autobaud on "?", the "Synchronized" word, the crystal frequency, then text
 * commands. command sets up the WriteData and ReadData states for UU-encoded transfers. Commands
 * act on an LpcMemory, gated by the prepared_ sectors and the unlocked_ flag, and every answer
 * starts with a result code line. Erase and copy hold the line's input until their simulated time
 * has passed, and "G" moves to Running, after which all input is ignored. Config switches can
 * silence the ROM, corrupt echoes, force resends, refuse one command or flood the line.
 */
#include "LpcRom.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace wfsim {

namespace {

// The ISP result codes.
enum Result : int {
  CMD_SUCCESS = 0,
  INVALID_COMMAND = 1,
  SRC_ADDR_ERROR = 2,
  DST_ADDR_ERROR = 3,
  SRC_ADDR_NOT_MAPPED = 4,
  DST_ADDR_NOT_MAPPED = 5,
  COUNT_ERROR = 6,
  INVALID_SECTOR = 7,
  SECTOR_NOT_BLANK = 8,
  SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION = 9,
  COMPARE_ERROR = 10,
  PARAM_ERROR = 12,
  ADDR_ERROR = 13,
  ADDR_NOT_MAPPED = 14,
  CMD_LOCKED = 15,
  INVALID_CODE = 16,
  INVALID_BAUD_RATE = 17,
  INVALID_STOP_BIT = 18,
};

constexpr uint32_t kUnlockCode = 23130;
// A full block therefore holds 20 lines of 45 bytes, 900 bytes in all.
constexpr size_t kBytesPerLine = 45;
constexpr unsigned kLinesPerChecksum = 20;
// Longer input lines are truncated to this many characters instead of growing the buffer.
constexpr size_t kLongestLine = 256;
constexpr uint64_t kUsPerMs = 1000;

std::vector<std::string> _words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A decimal number of the protocol; nothing else in the word.
bool _decimal(const std::string& word, uint32_t& value) {
  // Ten digits bound the value before the 64-bit accumulation; "4294967296" passes this length
  // check but is rejected below.
  if (word.empty() || word.size() > 10) return false;
  uint64_t number = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number > UINT32_MAX) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

// A value of 0 is written as a backquote instead of a space.
char _uuchar(unsigned value) { return value == 0 ? '`' : static_cast<char>(value + 0x20); }

std::string _uuencode(const uint8_t* bytes, size_t n) {
  // The first character is the byte count. Each group of three bytes becomes four characters, with
  // missing bytes taken as zero, so 2 bytes give 1 + 4 characters.
  std::string line(1, _uuchar(static_cast<unsigned>(n)));
  for (size_t i = 0; i < n; i += 3) {
    const unsigned b0 = bytes[i];
    const unsigned b1 = i + 1 < n ? bytes[i + 1] : 0;
    const unsigned b2 = i + 2 < n ? bytes[i + 2] : 0;
    line += _uuchar(b0 >> 2);
    line += _uuchar((b0 & 0x3) << 4 | b1 >> 4);
    line += _uuchar((b1 & 0xF) << 2 | b2 >> 6);
    line += _uuchar(b2 & 0x3F);
  }
  return line;
}

// False for a line that is not a UU-encoded line of at most 45 bytes.
bool _uudecode(const std::string& line, std::vector<uint8_t>& out) {
  if (line.empty()) return false;
  // The & 0x3F accepts both a space and a backquote as zero. For example, 'M' gives 45.
  const size_t n = static_cast<size_t>((line[0] - 0x20) & 0x3F);
  const size_t groups = (n + 2) / 3;
  // Characters after the last group are ignored.
  if (n > kBytesPerLine || line.size() < 1 + groups * 4) return false;
  size_t stored = 0;
  for (size_t g = 0; g < groups; ++g) {
    unsigned c[4];
    for (size_t k = 0; k < 4; ++k) c[k] = static_cast<unsigned>((line[1 + g * 4 + k] - 0x20) & 0x3F);
    const uint8_t decoded[3] = {static_cast<uint8_t>(c[0] << 2 | c[1] >> 4), static_cast<uint8_t>(c[1] << 4 | c[2] >> 2),
                                static_cast<uint8_t>(c[2] << 6 | c[3])};
    // Only n bytes are kept; the padding from the last group is dropped.
    for (size_t k = 0; k < 3 && stored < n; ++k, ++stored) out.push_back(decoded[k]);
  }
  return true;
}

// A plain byte sum that wraps modulo 2^32.
uint32_t _sum(const std::vector<uint8_t>& bytes) {
  uint32_t sum = 0;
  for (uint8_t byte : bytes) sum += byte;
  return sum;
}

}  // namespace

LpcRom::LpcRom(const LpcRomConfig& config, PacketLog& log)
    : config_(config),
      log_(log),
      memory_(config.oldFirmware ? config.oldBytes : 0),
      line_(config.link, config.paced, [this](const uint8_t* bytes, size_t length) { received(bytes, length); }),
      prepared_(LpcMemory::kSectorCount, false),
      resendsLeft_(config.resendFirst) {}

LpcRom::~LpcRom() {
  // The flash is saved on destruction only when a file is configured. A failure is reported on
  // stderr and not thrown.
  if (!config_.flashFile.empty() && !memory_.save(config_.flashFile)) {
    fprintf(stderr, "wfsim: cannot record the flash of %s in %s\n", config_.name.c_str(), config_.flashFile.c_str());
  }
}

std::string LpcRom::readyLine() const { return "pty " + config_.name + " " + line_.path(); }

void LpcRom::note(const std::string& text) { log_.note(config_.name, "serial", text); }

void LpcRom::echo(uint8_t byte) {
  if (!echo_) return;
  // corruptEcho flips the low bit of the first printable character of each line. lineStart_
  // records whether the previous echoed byte was a newline.
  if (config_.corruptEcho && lineStart_ && byte >= 0x20) byte ^= 0x01;
  lineStart_ = byte == '\n';
  line_.send(std::vector<uint8_t>{byte});
}

void LpcRom::received(const uint8_t* bytes, size_t length) {
  // A silent ROM, a flooding one, or one that has jumped discards all input.
  if (config_.silent || flooding_ || state_ == State::Running) return;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t byte = bytes[i];
    // A "?" at the start of a line during SyncWord restarts the handshake, so a host that retries
    // autobaud is answered again.
    if (state_ == State::Autobaud || (state_ == State::SyncWord && buffer_.empty() && byte == '?')) {
      // The ROM measures the "?" to find the host's rate and locks to it.
      if (byte != '?') continue;
      line_.setRate(line_.hostRate());
      note("autobaud locked at " + std::to_string(line_.rate()));
      line_.send("Synchronized\r\n");
      state_ = State::SyncWord;
      buffer_.clear();
      floodIfAfter("?");
      // Once flooding starts, the rest of this chunk is dropped, and later chunks are dropped by
      // the check at the top.
      if (flooding_) return;
      continue;
    }
    // While echo is on, every byte of a line is echoed, CR and LF included, before being buffered.
    echo(byte);
    if (byte != '\n') {
      if (buffer_.size() < kLongestLine) buffer_ += static_cast<char>(byte);
      continue;
    }
    std::string text;
    text.swap(buffer_);
    // A trailing CR is dropped, so both CRLF and bare LF endings work.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    lineDone(text);
    if (flooding_) return;
  }
}

void LpcRom::floodIfAfter(const std::string& exchange) {
  // floodAfter names either "?" or a command word, and it is compared only after that exchange has
  // been answered.
  if (config_.floodAfter.empty() || exchange != config_.floodAfter) return;
  note("flooding after " + exchange);
  flooding_ = true;
  line_.flood(0x55);
}

void LpcRom::lineDone(const std::string& text) {
  switch (state_) {
    case State::SyncWord:
      if (text == "Synchronized") {
        line_.send("OK\r\n");
        state_ = State::Crystal;
      } else {
        note("bad synchronisation word, back to autobaud");
        state_ = State::Autobaud;
        line_.setRate(0);
      }
      return;
    case State::Crystal:
      // Any text is accepted as the crystal frequency.
      note("crystal " + text + " kHz");
      line_.send("OK\r\n");
      state_ = State::Command;
      return;
    case State::Command: {
      const std::vector<std::string> words = _words(text);
      // A blank line in command state gets no answer.
      if (words.empty()) return;
      command(text);
      // Flooding starts only after the command's answer has been queued.
      floodIfAfter(words.front());
      return;
    }
    case State::WriteData:
      writeLine(text);
      return;
    case State::ReadData:
      readAnswer(text);
      return;
    case State::Autobaud:
    case State::Running:
      return;
  }
}

void LpcRom::result(int code, uint64_t notBeforeUs) {
  if (code != CMD_SUCCESS) note("result " + std::to_string(code));
  // The result line is sent no earlier than notBeforeUs.
  line_.send(std::to_string(code) + "\r\n", notBeforeUs);
}

void LpcRom::command(const std::string& text) {
  note("command " + text);
  const std::vector<std::string> words = _words(text);
  std::vector<uint32_t> args;
  for (size_t i = 1; i < words.size(); ++i) {
    uint32_t value = 0;
    // Arguments stop at the first non-decimal word. numeric then becomes false, so wants() fails
    // for every command that takes arguments.
    if (!_decimal(words[i], value)) break;
    args.push_back(value);
  }
  // The refuse switch matches the exact command text, before any other checking.
  if (text == config_.refuse) return result(config_.refuseCode);
  const std::string& name = words[0];
  const bool numeric = args.size() + 1 == words.size();
  auto wants = [&](size_t count) { return numeric && args.size() == count; };
  auto sectorsValid = [&](uint32_t first, uint32_t last) {
    return first <= last && last < LpcMemory::kSectorCount;
  };

  if (name == "U") {
    if (!wants(1)) return result(PARAM_ERROR);
    if (args[0] != kUnlockCode) return result(INVALID_CODE);
    unlocked_ = true;
    return result(CMD_SUCCESS);
  }
  if (name == "B") {
    if (!wants(2)) return result(PARAM_ERROR);
    static const uint32_t kRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    if (std::find(std::begin(kRates), std::end(kRates), args[0]) == std::end(kRates)) return result(INVALID_BAUD_RATE);
    if (args[1] != 1 && args[1] != 2) return result(INVALID_STOP_BIT);
    // The success answer is queued before the rate change, so the host reads it at the old rate.
    result(CMD_SUCCESS);  // still at the old rate
    line_.setRate(args[0]);
    note("baud rate now " + std::to_string(args[0]));
    return;
  }
  if (name == "A") {
    if (!wants(1) || args[0] > 1) return result(PARAM_ERROR);
    result(CMD_SUCCESS);
    // Likewise, the new echo setting applies from the next byte, after the answer.
    echo_ = args[0] == 1;
    return;
  }
  if (name == "W" || name == "R") {
    if (!wants(2)) return result(PARAM_ERROR);
    // For example, "W 268435456 512" stages 512 bytes at the start of local RAM (0x10000000).
    if (args[0] % 4 != 0) return result(ADDR_ERROR);
    if (args[1] == 0 || args[1] % 4 != 0) return result(COUNT_ERROR);
    // W may target only RAM, while R may read flash or RAM.
    const bool mapped = name == "W" ? memory_.isRam(args[0], args[1]) : memory_.isMapped(args[0], args[1]);
    if (!mapped) return result(ADDR_NOT_MAPPED);
    // Resetting transfer_ clears any block, line count or malformed flag left over from an earlier
    // transfer.
    transfer_ = Transfer{};
    transfer_.address = args[0];
    transfer_.count = args[1];
    result(CMD_SUCCESS);
    if (name == "W") {
      state_ = State::WriteData;
    } else {
      state_ = State::ReadData;
      sendReadBlock();
    }
    return;
  }
  if (name == "P") {
    if (!wants(2)) return result(PARAM_ERROR);
    if (!sectorsValid(args[0], args[1])) return result(INVALID_SECTOR);
    // P only marks sectors; E and C use up the marks.
    for (uint32_t s = args[0]; s <= args[1]; ++s) prepared_[s] = true;
    return result(CMD_SUCCESS);
  }
  if (name == "E") {
    if (!wants(2)) return result(PARAM_ERROR);
    if (!unlocked_) return result(CMD_LOCKED);
    if (!sectorsValid(args[0], args[1])) return result(INVALID_SECTOR);
    for (uint32_t s = args[0]; s <= args[1]; ++s) {
      // Every sector must be prepared before any is erased, so a refusal leaves the flash
      // untouched.
      if (!prepared_[s]) return result(SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
    }
    for (uint32_t s = args[0]; s <= args[1]; ++s) memory_.erase(s);
    // A successful erase or copy clears the preparation of every sector, not only those used, so
    // each write needs a fresh P.
    std::fill(prepared_.begin(), prepared_.end(), false);
    // For example, sectors 0 to 3 with eraseMsPerSector 100 hold input for 4 * 100 ms = 400000 us.
    const uint64_t doneUs = nowUs() + (args[1] - args[0] + 1) * config_.eraseMsPerSector * kUsPerMs;
    line_.holdInput(doneUs);
    return result(CMD_SUCCESS, doneUs);
  }
  if (name == "C") {
    if (!wants(3)) return result(PARAM_ERROR);
    if (!unlocked_) return result(CMD_LOCKED);
    const uint32_t flash = args[0], ram = args[1], count = args[2];
    if (flash % 256 != 0) return result(DST_ADDR_ERROR);
    if (ram % 4 != 0) return result(SRC_ADDR_ERROR);
    if (count != 256 && count != 512 && count != 1024 && count != 4096) return result(COUNT_ERROR);
    if (!memory_.isFlash(flash, count)) return result(DST_ADDR_NOT_MAPPED);
    if (!memory_.isRam(ram, count)) return result(SRC_ADDR_NOT_MAPPED);
    // The range is already known to be inside flash, so both sectorOf calls have a value. A
    // 4096-byte copy at 0xF800 spans sectors 15 and 16, and both must be prepared.
    for (uint32_t s = *LpcMemory::sectorOf(flash); s <= *LpcMemory::sectorOf(flash + count - 1); ++s) {
      if (!prepared_[s]) return result(SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
    }
    memory_.program(flash, ram, count);
    std::fill(prepared_.begin(), prepared_.end(), false);
    // For example, 1024 bytes with programMsPer256 of 2 wait 4 * 2 ms.
    const uint64_t doneUs = nowUs() + count / 256 * config_.programMsPer256 * kUsPerMs;
    line_.holdInput(doneUs);
    return result(CMD_SUCCESS, doneUs);
  }
  if (name == "G") {
    uint32_t address = 0;
    // G takes a decimal address followed by the letter T or A, so it is parsed on its own rather
    // than through wants.
    if (words.size() != 3 || !_decimal(words[1], address) || (words[2] != "T" && words[2] != "A")) {
      return result(PARAM_ERROR);
    }
    if (!unlocked_) return result(CMD_LOCKED);
    // Odd addresses, and addresses whose four bytes are not all mapped, are refused. The mode
    // letter is only logged.
    if (address % 2 != 0 || !memory_.isMapped(address, 4)) return result(ADDR_ERROR);
    result(CMD_SUCCESS);
    note("go " + std::to_string(address) + " " + words[2]);
    // From here on received ignores every byte.
    state_ = State::Running;
    return;
  }
  if (name == "I") {
    if (!wants(2)) return result(PARAM_ERROR);
    if (!sectorsValid(args[0], args[1])) return result(INVALID_SECTOR);
    for (uint32_t s = args[0]; s <= args[1]; ++s) {
      uint32_t offset = 0, word = 0;
      if (!memory_.blank(s, offset, word)) {
        result(SECTOR_NOT_BLANK);
        // After SECTOR_NOT_BLANK, the offset and the value of the first non-blank word follow as
        // decimal lines.
        line_.send(std::to_string(offset) + "\r\n" + std::to_string(word) + "\r\n");
        return;
      }
    }
    return result(CMD_SUCCESS);
  }
  if (name == "M") {
    if (!wants(3)) return result(PARAM_ERROR);
    if (args[0] % 4 != 0 || args[1] % 4 != 0) return result(ADDR_ERROR);
    if (args[2] % 4 != 0) return result(COUNT_ERROR);
    if (!memory_.isMapped(args[0], args[2]) || !memory_.isMapped(args[1], args[2])) return result(ADDR_NOT_MAPPED);
    const std::vector<uint8_t> first = memory_.read(args[0], args[2]);
    const std::vector<uint8_t> second = memory_.read(args[1], args[2]);
    for (uint32_t i = 0; i < args[2]; i += 4) {
      if (!std::equal(first.begin() + i, first.begin() + i + 4, second.begin() + i)) {
        result(COMPARE_ERROR);
        // On a mismatch, the byte offset of the first differing word follows the result code.
        line_.send(std::to_string(i) + "\r\n");
        return;
      }
    }
    return result(CMD_SUCCESS);
  }
  // J, K and N take no arguments; with any, they fall through to INVALID_COMMAND.
  if (name == "J" && words.size() == 1) {
    result(CMD_SUCCESS);
    line_.send(std::to_string(config_.partId) + "\r\n");
    return;
  }
  if (name == "K" && words.size() == 1) {
    result(CMD_SUCCESS);
    // Byte 0 (minor) first, then byte 1 (major), as lpcprog reads it.
    line_.send(std::to_string(config_.bootMinor) + "\r\n" + std::to_string(config_.bootMajor) + "\r\n");
    return;
  }
  if (name == "N" && words.size() == 1) {
    result(CMD_SUCCESS);
    std::string words4;
    // Each configured serial word is sent as its own decimal line.
    for (uint32_t word : config_.serialWords) words4 += std::to_string(word) + "\r\n";
    line_.send(words4);
    return;
  }
  result(INVALID_COMMAND);
}

void LpcRom::writeLine(const std::string& text) {
  Transfer& t = transfer_;
  // A line is taken as the checksum once 20 data lines have arrived or the decoded bytes reach the
  // count. For example, a count of 100 takes lines of 45, 45 and 10 bytes, then the checksum.
  const bool checksumDue = t.lines == kLinesPerChecksum || t.done + t.block.size() >= t.count;
  if (!checksumDue) {
    // A bad data line is remembered and forces a RESEND at the checksum, rather than an immediate
    // error.
    if (!_uudecode(text, t.block)) t.malformed = true;
    ++t.lines;
    return;
  }
  uint32_t checksum = 0;
  // The block is also rejected if its lines carried more bytes than remain in the transfer.
  const bool good = _decimal(text, checksum) && !t.malformed && checksum == _sum(t.block) &&
                    t.done + t.block.size() <= t.count;
  // While resendsLeft_ is above zero, even a good block is answered with RESEND and the count goes
  // down, so the host must send that block again.
  if (!good || resendsLeft_ > 0) {
    if (good) --resendsLeft_;
    note(good ? "RESEND (fault switch)" : "checksum mismatch, RESEND");
    line_.send("RESEND\r\n");
  } else {
    // Only an accepted block reaches RAM, at the transfer's running offset.
    memory_.writeRam(t.address + t.done, t.block);
    t.done += static_cast<uint32_t>(t.block.size());
    line_.send("OK\r\n");
    if (t.done == t.count) {
      note("wrote " + std::to_string(t.count) + " bytes to RAM at " + std::to_string(t.address));
      state_ = State::Command;
    }
  }
  // Accepted or not, the block starts empty for the next lines.
  t.block.clear();
  t.lines = 0;
  t.malformed = false;
}

void LpcRom::sendReadBlock() {
  Transfer& t = transfer_;
  // Each block holds up to 900 bytes as lines of 45, followed by its checksum line.
  const uint32_t size = std::min<uint32_t>(t.count - t.done, kBytesPerLine * kLinesPerChecksum);
  t.block = memory_.read(t.address + t.done, size);
  std::string text;
  for (size_t i = 0; i < t.block.size(); i += kBytesPerLine) {
    text += _uuencode(t.block.data() + i, std::min(kBytesPerLine, t.block.size() - i)) + "\r\n";
  }
  text += std::to_string(_sum(t.block)) + "\r\n";
  line_.send(text);
}

void LpcRom::readAnswer(const std::string& text) {
  Transfer& t = transfer_;
  // RESEND rebuilds and sends the same block, since done has not moved.
  if (text == "RESEND") return sendReadBlock();
  // Any other answer ends the read without sending a result code.
  if (text != "OK") {
    note("read ended by " + text);
    state_ = State::Command;
    return;
  }
  // OK accepts the block just sent; after the last block, the ROM returns to command state.
  t.done += static_cast<uint32_t>(t.block.size());
  if (t.done == t.count) {
    state_ = State::Command;
    return;
  }
  sendReadBlock();
}

}  // namespace wfsim
