// Loading a bird file: read, inflate, split into blocks.
#include "firmware/BirdFile.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "log/Log.h"
#include "common/aFile.h"

namespace {

// Loader and firmware blocks start with a 4-byte load address, a serial block needs two 32-bit
// offsets, and the body ends in a 4-byte checksum word.
constexpr size_t kAddressSize = 4;
constexpr size_t kChecksumSize = 4;
constexpr size_t kSerialBlockSize = 8;

// The longest zlib stream a body of MAX_BODY_SIZE can take, even stored
// uncompressed: anything longer cannot be a body a module holds.
size_t _max_compressed_size() { return compressBound(BirdFile::MAX_BODY_SIZE); }

void _log_info_fields(const BirdBlock& block) {
  // Each field is 16 bytes, and a short block leaves the fields it lacks partly or wholly empty.
  // Example: a 40-byte block logs fields 0 and 1 whole, 8 bytes of field 2 and an empty field 3.
  for (uint32_t field = 0; field < 4; ++field) {
    char text[BirdFile::INFO_FIELD_SIZE + 1] = {};
    const uint32_t start = field * BirdFile::INFO_FIELD_SIZE;
    if (start < block.length)
      memcpy(text, block.data + start, std::min<size_t>(BirdFile::INFO_FIELD_SIZE, block.length - start));
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", text);
  }
}

// Reads the whole file; false (logged) when it cannot.
bool _read_file(const std::string& path, std::vector<unsigned char>& contents) {
  aFileRef file = aFile_OpenRegular(path.c_str());
  if (file == nullptr) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
    return false;
  }
  size_t size = 0;
  bool result = false;
  aErr error = aFile_GetSize(file, &size);
  if (error != aErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%u) getting bird file size from %s\n", error, path.c_str());
  } else if (size > _max_compressed_size() + BirdFile::HEADER_SIZE) {
    // Refused by its size alone: a huge (or sparse) file is never read.
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - bird file %s is too large (%zu bytes): no module holds more than %zu\n",
             path.c_str(), size, BirdFile::MAX_BODY_SIZE);
  } else {
    // Sized only after the bound check above, so the buffer is at most a little over 16 MiB; a
    // bad_alloc here is caught by Load.
    contents.resize(size);
    size_t got = 0;
    error = aFile_Read(file, contents.data(), size, &got);
    if (error != aErrNone)
      Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%u) reading %s\n", error, path.c_str());
    else if (got < size)
      Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path.c_str(), got, size);
    else
      result = true;
  }
  aFile_Close(&file);
  return result;
}

}  // namespace

BirdFile::BirdFile(const char* filePath) : path(filePath != nullptr ? filePath : "") {
  // Because a failed Load throws, an object built by this constructor always holds an inflated
  // body.
  if (!Load()) throw std::runtime_error("Failed to load bird data");
}

// Reads only the 6-byte header and never inflates it, so a file that passes may still fail Load; a
// file shorter than the header fails.
bool BirdFile::VerifyFile(const char* filePath) {
  aFileRef file = aFile_OpenRegular(filePath);
  if (file == nullptr) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", filePath != nullptr ? filePath : "");
    return false;
  }
  unsigned char header[HEADER_SIZE];
  size_t got = 0;
  const bool read = aFile_Read(file, header, sizeof header, &got) == aErrNone && got == sizeof header;
  aFile_Close(&file);
  return read && _header_ok(header);
}

bool BirdFile::LoadImage(const unsigned char* bytes, size_t size) {
  // Resetting first means a failed load never leaves blocks from an earlier one behind.
  _reset();
  return bytes != nullptr && _load_bytes(bytes, size);
}

void BirdFile::_reset() {
  signature = version = fileChecksum = computedChecksum = 0;
  blockCount = declaredBlockCount = 0;
  blocks.clear();
  hasSerialNumberBlock = scanClean = false;
  serialNumberOffset = descriptorOffset = 0;
  data.reset();
  dataSize = 0;
}

bool BirdFile::Load() {
  _reset();
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
  if (!aFile_Exists(path.c_str())) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
    return false;
  }
  std::vector<unsigned char> contents;
  try {
    if (!_read_file(path, contents)) return false;
  } catch (const std::bad_alloc&) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - no memory to read %s\n", path.c_str());
    return false;
  }
  return _load_bytes(contents.data(), contents.size());
}

bool BirdFile::_load_bytes(const unsigned char* contents, size_t size) {
  // A file of the header alone (or less) has no body: inflating nothing
  // fails with zlib's own error.
  const bool hasBody = size > HEADER_SIZE;
  // Signature and version are only stored here, never checked, so a file with a wrong header still
  // loads; with no body both stay 0.
  if (hasBody) {
    signature = GetInt(contents);
    version = GetShort(contents + 4);
  }
  if (!DecompressData(contents + (hasBody ? HEADER_SIZE : 0), hasBody ? size - HEADER_SIZE : 0)) return false;
  const ScanResult scan = _scan(data.get(), dataSize);
  // Its result is unused: without a usable serial block both offsets stay 0, while
  // hasSerialNumberBlock is set by any serial block, even one too short to name offsets.
  FindSerialNumberOffsets();
  hasSerialNumberBlock = !FindBlocks(BLOCK_TYPE_SERIAL).empty();
  // A block that runs past the body means a cut-off file: its blocks must
  // not reach a module. Count mismatches are only logged.
  return scan != ScanResult::Truncated;
}

bool BirdFile::DecompressData(const unsigned char* compressed, unsigned long len) {
  data.reset();
  dataSize = 0;
  // The bound, a little over 16 MiB, also keeps len * 8 below 2^32 where unsigned long is 32 bits.
  // The refusal is reported with zlib's memory error code.
  if (len > _max_compressed_size()) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
    return false;
  }
  // Example: 100,000 compressed bytes get 800,000 bytes of room, while 3,000,000 would get
  // 24,000,000 but are capped at MAX_BODY_SIZE. A body larger than its room fails with
  // Z_BUF_ERROR.
  const unsigned long capacity = std::min<unsigned long>(len * MAX_COMPRESSION_RATIO, MAX_BODY_SIZE);
  // One byte at least, so zlib always has a real output buffer.
  data.reset(new (std::nothrow) unsigned char[capacity > 0 ? capacity : 1]);
  if (!data) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
    return false;
  }
  uLongf inflated = capacity;
  const int result = uncompress(data.get(), &inflated, compressed, len);
  if (result != Z_OK) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", result);
    // Only when the cap was MAX_BODY_SIZE is the overflow blamed on body size; otherwise the body
    // exceeded the 8x ratio.
    if (result == Z_BUF_ERROR && capacity == MAX_BODY_SIZE)
      Log::log(DEBUG_BirdFile, "BIRDFILE: Error - body inflates past %zu bytes: no module holds more\n",
               MAX_BODY_SIZE);
    data.reset();
    return false;
  }
  dataSize = static_cast<uint32_t>(inflated);
  return true;
}

bool BirdFile::ScanBlocks(const unsigned char* body, unsigned int size) {
  // The blocks then point into `body`, not the owned buffer, so the caller must keep it alive. A
  // count mismatch and a truncation both give false.
  return _scan(body, size) == ScanResult::Clean;
}

BirdFile::ScanResult BirdFile::_scan(const unsigned char* body, uint32_t size) {
  blocks.clear();
  blockCount = declaredBlockCount = 0;
  fileChecksum = computedChecksum = 0;
  scanClean = false;
  if (body == nullptr || size < 4) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Body of %u bytes is too short for a block count; no blocks read\n", size);
    return ScanResult::Truncated;
  }
  declaredBlockCount = GetInt(body);
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %u blocks\n", declaredBlockCount);
  Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

  size_t position = 4;
  // More than 4 bytes left means a whole 5-byte block header fits, so the header read stays in
  // bounds and available cannot underflow. Exactly 4 left ends the loop at the checksum word, and
  // any further trailing bytes are parsed as another block.
  while (size - position > kChecksumSize) {
    BirdBlock block = _block_header(body + position);
    const size_t available = size - position - BLOCK_HEADER_SIZE;
    // Example: in a 20-byte body, one block of length 7 at offset 4 ends at 16, leaving the
    // checksum. Length 11 passes here but ends at 20 and is refused below.
    if (block.length > available) {
      Log::log(DEBUG_BirdFile,
               "BIRDFILE: Block %u (type %02X) claims %u bytes where %zu remain; the file is cut off, "
               "refusing it\n",
               blockCount, block.type, block.length, available);
      return ScanResult::Truncated;
    }
    block.data = const_cast<unsigned char*>(body + position + BLOCK_HEADER_SIZE);
    if (block.type == BLOCK_TYPE_LOADER || block.type == BLOCK_TYPE_FIRMWARE) {
      // A loader or firmware block under 4 bytes keeps address 0 but is still listed.
      if (block.length >= kAddressSize)
        block.address = GetInt(block.data);
      else
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block %u (type %02X) of %u bytes has no address; it carries no image\n",
                 blockCount, block.type, block.length);
    }
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %u\n", block.type, block.flags, block.length);
    if (block.type == BLOCK_TYPE_INFO) _log_info_fields(block);
    blocks.push_back(block);
    ++blockCount;
    position += BLOCK_HEADER_SIZE + block.length;
  }

  if (size - position < kChecksumSize) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Body ends before its checksum (%zu bytes remaining); the file is cut off, "
             "refusing it\n", size - position);
    return ScanResult::Truncated;
  }
  // A byte sum that wraps at 32 bits, covering the count and block headers. The scan never
  // compares it with fileChecksum, so a mismatch still returns Clean.
  for (size_t i = 0; i < position; ++i) computedChecksum += body[i];
  fileChecksum = GetInt(body + position);
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", fileChecksum);

  // The blocks found are kept and scanClean stays false, but Load still accepts the file.
  if (blockCount != declaredBlockCount) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%u != %u)\n", blockCount,
             declaredBlockCount);
    return ScanResult::Mismatch;
  }
  scanClean = true;
  return ScanResult::Clean;
}

// Example: a first byte of 0x61 gives type 0x01 (firmware) and flags 0x60 >> 5 = 3; the next 4
// bytes are the big-endian length.
BirdBlock BirdFile::_block_header(const unsigned char* header) {
  BirdBlock block;
  block.type = header[0] & BIRD_FILE_TYPE_MASK;
  block.flags = static_cast<uint8_t>((header[0] & BIRD_FILE_FLAG_MASK) >> 5);
  block.length = GetInt(header + 1);
  return block;
}

std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
  std::vector<BirdBlock> found;
  for (const BirdBlock& block : blocks)
    if (block.type == type) found.push_back(block);
  return found;
}

// Only the first serial block is read: its first 4 data bytes give serialNumberOffset and the next
// 4 give descriptorOffset, both big-endian. It returns false when there is no such block or that
// block is under 8 bytes.
bool BirdFile::FindSerialNumberOffsets() {
  if (blockCount == 0) return false;
  for (const BirdBlock& block : blocks) {
    if (block.type != BLOCK_TYPE_SERIAL) continue;
    // Only the first serial block counts, even a short one.
    if (block.length < kSerialBlockSize) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: Serial number block of %u bytes names no places; ignoring it\n",
               block.length);
      return false;
    }
    serialNumberOffset = GetInt(block.data);
    descriptorOffset = GetInt(block.data + 4);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %u, Descriptor: %u\n", serialNumberOffset,
             descriptorOffset);
    return true;
  }
  return false;
}
