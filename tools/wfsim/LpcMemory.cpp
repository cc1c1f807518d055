/*
 * Holds the flash and the two RAM banks of the simulated LPC17xx as byte vectors, and maps a
 * 32-bit address to one of them. The range checks (isFlash, isRam, isMapped) are separate from the
 * accessors. read, writeRam and program go through at, which assumes its caller has already
 * checked the range.
 */
#include "LpcMemory.h"

#include <algorithm>
#include <cstdio>

#include "common/aByteOrder.h"

namespace wfsim {

namespace {

constexpr uint32_t kSmallSector = 0x1000;
constexpr uint32_t kLargeSector = 0x8000;
constexpr unsigned kSmallSectors = 16;
constexpr uint32_t kLocalRam = 0x10000000;
constexpr uint32_t kAhbRam = 0x2007C000;
constexpr uint32_t kRamBankSize = 0x8000;

// The test is ordered so that nothing can overflow. For example, with base 0x10000000, size
// 0x8000, address 0x10007FFC and count 4, it checks 0x7FFC <= 0x7FFC, which is true; a count of 8
// fails.
bool _inside(uint32_t base, uint32_t size, uint32_t address, uint32_t count) {
  return address >= base && count <= size && address - base <= size - count;
}

}  // namespace

LpcMemory::LpcMemory(uint32_t oldBytes)
    : flash_(kFlashSize, 0xFF), localRam_(kRamBankSize, 0), ahbRam_(kRamBankSize, 0) {
  // Only the first oldBytes, capped at the flash size, get the stale pattern; the rest stays 0xFF,
  // as if erased.
  for (uint32_t i = 0; i < std::min(oldBytes, kFlashSize); ++i) flash_[i] = static_cast<uint8_t>((i * 7 + (i >> 8)) ^ 0x5A);
  // RAM holds what the last program left: never zero, never 0xFF.
  for (uint32_t i = 0; i < kRamBankSize; ++i) localRam_[i] = ahbRam_[i] = static_cast<uint8_t>(0xA5 ^ (i >> 2));
}

uint32_t LpcMemory::sectorStart(unsigned sector) {
  // Sector 16 starts at 16 * 0x1000 = 0x10000 and sector 17 at 0x18000. Sector 29 starts at
  // 0x10000 + 13 * 0x8000 = 0x78000 and ends at the 0x80000 flash size.
  return sector < kSmallSectors ? sector * kSmallSector : kSmallSectors * kSmallSector + (sector - kSmallSectors) * kLargeSector;
}

uint32_t LpcMemory::sectorSize(unsigned sector) { return sector < kSmallSectors ? kSmallSector : kLargeSector; }

std::optional<unsigned> LpcMemory::sectorOf(uint32_t address) {
  if (address >= kFlashSize) return std::nullopt;
  if (address < kSmallSectors * kSmallSector) return address / kSmallSector;
  // For example, 0x18004 gives 16 + 0x8004 / 0x8000 = 17.
  return kSmallSectors + (address - kSmallSectors * kSmallSector) / kLargeSector;
}

bool LpcMemory::isFlash(uint32_t address, uint32_t count) const { return _inside(0, kFlashSize, address, count); }

bool LpcMemory::isRam(uint32_t address, uint32_t count) const {
  return _inside(kLocalRam, kRamBankSize, address, count) || _inside(kAhbRam, kRamBankSize, address, count);
}

const uint8_t* LpcMemory::at(uint32_t address) const {
  if (address < kFlashSize) return &flash_[address];
  // Any address that is neither flash nor local RAM is taken as AHB RAM.
  if (address >= kLocalRam && address - kLocalRam < kRamBankSize) return &localRam_[address - kLocalRam];
  return &ahbRam_[address - kAhbRam];
}

uint8_t* LpcMemory::at(uint32_t address) { return const_cast<uint8_t*>(static_cast<const LpcMemory*>(this)->at(address)); }

std::vector<uint8_t> LpcMemory::read(uint32_t address, uint32_t count) const {
  const uint8_t* start = at(address);
  return std::vector<uint8_t>(start, start + count);
}

void LpcMemory::writeRam(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(), at(address));
}

void LpcMemory::program(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
  const uint8_t* source = at(ramAddress);
  uint8_t* target = at(flashAddress);
  // The AND models NOR programming: a bit that is already 0 stays 0, so 0xF0 programmed with 0x3C
  // leaves 0x30.
  for (uint32_t i = 0; i < count; ++i) target[i] &= source[i];
}

void LpcMemory::erase(unsigned sector) {
  std::fill_n(flash_.begin() + sectorStart(sector), sectorSize(sector), 0xFF);
}

bool LpcMemory::blank(unsigned sector, uint32_t& offset, uint32_t& word) const {
  const uint32_t start = sectorStart(sector);
  // Scans one little-endian word at a time and reports the first word that is not all ones,
  // together with its flash address.
  for (uint32_t i = 0; i < sectorSize(sector); i += 4) {
    const uint8_t* bytes = &flash_[start + i];
    word = aByteOrder_GetLE32(bytes);
    if (word != 0xFFFFFFFF) {
      offset = start + i;
      return false;
    }
  }
  return true;
}

bool LpcMemory::save(const std::string& path) const {
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  // The file is closed even after a short write, and success needs both the write and the close.
  const bool written = fwrite(flash_.data(), 1, flash_.size(), out) == flash_.size();
  return fclose(out) == 0 && written;
}

}  // namespace wfsim
