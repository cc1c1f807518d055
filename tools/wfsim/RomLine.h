// The UART of a simulated boot ROM on a pseudo-terminal. The host opens the
// terminal's path (or the symlink made to it). When paced, the line carries
// no more than its rate allows, 10 bits per character in each direction:
// the host's bytes are taken from the terminal only as fast as they would
// arrive, so a host that writes ahead finds them still queued, and the ROM's
// answers leave one character time after another. The rate is the one the
// ROM's UART runs at; while the host's side of the terminal is set to
// another speed, what it sends arrives garbled, as on a real line. A line
// may be made to flood: from then on it sends one byte without pause, as a
// wrong port or a console stuck in a loop does.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Transport.h"

namespace wfsim {

uint64_t nowUs();  // monotonic microseconds

class RomLine {
 public:
  using Receiver = std::function<void(const uint8_t* bytes, size_t length)>;
  // Throws std::runtime_error when no terminal can be made or linked.
  RomLine(const std::string& link, bool paced, Receiver receiver);
  ~RomLine();
  RomLine(const RomLine&) = delete;
  RomLine& operator=(const RomLine&) = delete;

  const std::string& path() const { return path_; }
  void watch(Poller& poller);

  // Queues bytes for the host; they leave after `notBeforeUs` and after
  // everything queued before them.
  void send(const std::vector<uint8_t>& bytes, uint64_t notBeforeUs = 0);
  void send(const std::string& text, uint64_t notBeforeUs = 0);
  // From now on the line sends `byte` without pause (at its rate when paced),
  // after what is queued; the host finds it whenever it reads.
  void flood(uint8_t byte) {
    flooding_ = true;
    floodByte_ = byte;
  }
  // The ROM is busy (erasing, programming): it takes no bytes until then.
  void holdInput(uint64_t untilUs) { holdUntilUs_ = untilUs; }
  // The rate of the ROM's UART; 0 follows the host (not locked yet).
  void setRate(unsigned baud) { rate_ = baud; }
  unsigned rate() const { return rate_; }
  // The speed the host set its side of the terminal to (0 when unknown).
  unsigned hostRate() const;

 private:
  void service();
  void queue(std::vector<uint8_t> bytes, uint64_t notBeforeUs, uint64_t now);
  void flushOutput(uint64_t now);
  void takeInput(uint64_t now);
  uint64_t charUs() const;
  uint64_t nextWakeUs() const;

  Receiver receiver_;
  bool paced_;
  std::string linkPath_;
  std::string path_;
  int master_ = -1;
  int slave_ = -1;
  int timer_ = -1;
  unsigned rate_ = 0;
  uint64_t inClockUs_ = 0;  // when the line finished delivering the last byte taken
  bool throttled_ = false;  // the last read used the whole allowance: more may be waiting
  uint64_t holdUntilUs_ = 0;
  uint64_t outClockUs_ = 0;  // when the last queued byte has left
  struct Pending {
    uint64_t dueUs;  // when its last byte has crossed the line
    std::vector<uint8_t> bytes;
  };
  std::deque<Pending> output_;
  bool blocked_ = false;  // the terminal took no more: wait until it has room
  bool flooding_ = false;
  uint8_t floodByte_ = 0;
};

}  // namespace wfsim
