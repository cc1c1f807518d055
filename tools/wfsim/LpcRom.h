// An NXP LPC17xx processor in ISP mode, as its boot ROM answers on UART0
// (NXP's UART ISP protocol): autobaud on "?", the synchronisation word and
// the crystal line, then ASCII commands with decimal arguments answered by a
// result-code line, UU-encoded data with a decimal checksum after every 20
// lines and at the end, echo of what it receives until "A 0". Erasing and
// programming take the data sheet's times, during which the ROM reads
// nothing. Fault switches: RESEND for the first N checksums, a corrupted
// echo, a ROM that never answers, a refused command, and a line that floods
// after a given exchange. The flash is written to a file at exit.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "LpcMemory.h"
#include "RomLine.h"
#include "SerialRom.h"

namespace wfsim {

struct LpcRomConfig {
  std::string name = "lpc0";
  std::string link;  // optional symlink to the terminal
  bool paced = false;  // carry no more than the locked baud rate allows
  bool oldFirmware = true;  // the flash starts with a stale image, not erased
  uint32_t oldBytes = UINT32_MAX;  // how much of the flash, from address 0, the stale image fills
  std::string flashFile;  // where the flash is recorded at exit
  uint32_t partId = 0x26013F37;  // LPC1768
  std::array<uint32_t, 4> serialWords{0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978};
  uint8_t bootMajor = 4;
  uint8_t bootMinor = 1;
  unsigned eraseMsPerSector = 100;
  unsigned programMsPer256 = 1;
  unsigned resendFirst = 0;  // answer RESEND to this many checksums first
  bool corruptEcho = false;  // echo every line with its first character altered
  bool silent = false;  // never answers
  std::string refuse;  // a command line answered with a failure ("A 1")
  int refuseCode = 12;  // the result code it gets (PARAM_ERROR)
  // After answering this command ("N"; "?" for the autobaud) the line sends
  // 0x55 without pause and the ROM answers nothing more.
  std::string floodAfter;
};

LpcRomConfig parseLpcRomConfig(const nlohmann::json& entry, const std::string& field);

class LpcRom : public SerialRom {
 public:
  LpcRom(const LpcRomConfig& config, PacketLog& log);  // throws when the terminal cannot be made
  ~LpcRom() override;  // records the flash

  std::string readyLine() const override;
  void watch(Poller& poller) override { line_.watch(poller); }

 private:
  enum class State { Autobaud, SyncWord, Crystal, Command, WriteData, ReadData, Running };

  void received(const uint8_t* bytes, size_t length);
  void lineDone(const std::string& text);
  void command(const std::string& text);
  void writeLine(const std::string& text);
  void readAnswer(const std::string& text);
  void sendReadBlock();
  void result(int code, uint64_t notBeforeUs = 0);
  void echo(uint8_t byte);
  void note(const std::string& text);
  void floodIfAfter(const std::string& exchange);

  LpcRomConfig config_;
  PacketLog& log_;
  LpcMemory memory_;
  RomLine line_;
  State state_ = State::Autobaud;
  std::string buffer_;  // the line being received
  bool echo_ = true;
  bool lineStart_ = true;  // the next echoed byte begins a line
  bool unlocked_ = false;
  bool flooding_ = false;
  std::vector<bool> prepared_;
  unsigned resendsLeft_;
  // The data phase of W (host to RAM) or R (memory to host).
  struct Transfer {
    uint32_t address = 0;
    uint32_t count = 0;
    uint32_t done = 0;  // acknowledged bytes
    std::vector<uint8_t> block;  // bytes since the last checksum
    unsigned lines = 0;
    bool malformed = false;
  } transfer_;
};

}  // namespace wfsim
