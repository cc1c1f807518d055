// The memories an LPC17xx boot ROM reaches: 512 KB of flash in the LPC17xx
// sector layout (sectors 0-15 of 4 KB, 16-29 of 32 KB) and the two 32 KB
// SRAM banks where ISP writes stage data. Flash behaves like NOR flash:
// erasing sets a sector to 0xFF, programming can only clear bits, so a copy
// onto flash that was not erased leaves the AND of old and new.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wfsim {

class LpcMemory {
 public:
  static constexpr uint32_t kFlashSize = 0x80000;
  static constexpr unsigned kSectorCount = 30;

  // The first `oldBytes` of the flash (all of it at most) hold a stale image
  // (a pattern); the rest is erased.
  explicit LpcMemory(uint32_t oldBytes);

  static uint32_t sectorStart(unsigned sector);
  static uint32_t sectorSize(unsigned sector);
  // The sector holding a flash address; none outside the flash.
  static std::optional<unsigned> sectorOf(uint32_t address);

  // A whole range inside one memory (flash or a RAM bank).
  bool isFlash(uint32_t address, uint32_t count) const;
  bool isRam(uint32_t address, uint32_t count) const;
  bool isMapped(uint32_t address, uint32_t count) const { return isFlash(address, count) || isRam(address, count); }

  std::vector<uint8_t> read(uint32_t address, uint32_t count) const;  // a mapped range
  void writeRam(uint32_t address, const std::vector<uint8_t>& bytes);  // a RAM range
  void program(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);  // NOR: AND into flash
  void erase(unsigned sector);
  bool blank(unsigned sector, uint32_t& offset, uint32_t& word) const;  // false: first non-blank word

  const std::vector<uint8_t>& flash() const { return flash_; }
  // Writes the whole flash image to a file; false on failure.
  bool save(const std::string& path) const;

 private:
  const uint8_t* at(uint32_t address) const;
  uint8_t* at(uint32_t address);

  std::vector<uint8_t> flash_;
  std::vector<uint8_t> localRam_;  // 0x10000000
  std::vector<uint8_t> ahbRam_;  // 0x2007C000
};

}  // namespace wfsim
