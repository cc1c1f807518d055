// Reading a bird file's information block alone, with bounded memory and work:
// for servers that list the versions of many files they do not trust.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "common/aFile.h"
#include "firmware/BirdFile.h"
#include "log/Log.h"

namespace {

constexpr size_t kChunk = 64 * 1024;
// The fields the readers know (build, version, serial number, model); any
// bytes of the block past them are not kept.
constexpr uint32_t kKeptInformation = 4 * BirdFile::INFO_FIELD_SIZE;
// The 8x inflate bound must fit the 32-bit body size, as for a full load.
constexpr size_t kMaxCompressedSize = UINT32_MAX / BirdFile::MAX_COMPRESSION_RATIO;

struct FileCloser {
  void operator()(aFileRef file) const { aFile_Close(&file); }
};
using File = std::unique_ptr<std::remove_pointer_t<aFileRef>, FileCloser>;

struct InflateEnd {
  void operator()(z_stream* stream) const { inflateEnd(stream); }
};

}  // namespace

BirdFile::InformationResult BirdFile::LoadInformation(const char* filePath) {
  _reset();
  path = filePath != nullptr ? filePath : "";
  File file(aFile_OpenRegular(path.c_str()));
  unsigned char header[HEADER_SIZE];
  size_t got = 0;
  size_t size = 0;
  if (!file || aFile_GetSize(file.get(), &size) != aErrNone ||
      aFile_Read(file.get(), header, sizeof header, &got) != aErrNone || got != sizeof header || !_header_ok(header) ||
      size <= HEADER_SIZE || size - HEADER_SIZE > kMaxCompressedSize) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: %s is not a bird file this reader can open\n", path.c_str());
    return InformationResult::NotBirdFile;
  }
  signature = GetInt(header);
  version = GetShort(header + 4);
  const size_t bound = (size - HEADER_SIZE) * MAX_COMPRESSION_RATIO;

  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return InformationResult::NotBirdFile;
  const std::unique_ptr<z_stream, InflateEnd> streamGuard(&stream);
  const std::unique_ptr<unsigned char[]> in(new (std::nothrow) unsigned char[kChunk]);
  const std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[kChunk]);
  if (!in || !out) return InformationResult::NotBirdFile;

  // The walk over the body as it inflates: the block count, then each
  // block's header, its data passed over until the first information block.
  enum class Stage { Count, Header, Skip, Keep } stage = Stage::Count;
  unsigned char pending[BLOCK_HEADER_SIZE];
  size_t pendingBytes = 0;
  uint64_t remaining = 0;  // data bytes of the current block still to come
  std::vector<unsigned char> kept;
  size_t inflated = 0;
  int status = Z_OK;
  bool outputFull = false;  // zlib may hold more output without more input
  while (status != Z_STREAM_END) {
    if (stream.avail_in == 0 && !outputFull) {
      if (aFile_Read(file.get(), in.get(), kChunk, &got) != aErrNone || got == 0) break;
      stream.next_in = in.get();
      stream.avail_in = static_cast<uInt>(got);
    }
    // At most one byte past the bound is ever inflated.
    stream.next_out = out.get();
    stream.avail_out = static_cast<uInt>(std::min(kChunk, bound - inflated + 1));
    status = inflate(&stream, Z_NO_FLUSH);
    outputFull = stream.avail_out == 0;
    if (status == Z_BUF_ERROR && stream.avail_in == 0) continue;  // nothing held back: read on
    if (status != Z_OK && status != Z_STREAM_END) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", status);
      return InformationResult::NotBirdFile;
    }
    const size_t produced = static_cast<size_t>(stream.next_out - out.get());
    inflated += produced;
    if (inflated > bound) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: %s inflates past %zu bytes before its information block; skipped\n",
               path.c_str(), bound);
      return InformationResult::PastBound;
    }
    for (const unsigned char* at = out.get(); at < out.get() + produced;) {
      const size_t left = static_cast<size_t>(out.get() + produced - at);
      if (stage == Stage::Count || stage == Stage::Header) {
        const size_t need = stage == Stage::Count ? 4 : BLOCK_HEADER_SIZE;
        const size_t take = std::min(need - pendingBytes, left);
        memcpy(pending + pendingBytes, at, take);
        pendingBytes += take;
        at += take;
        if (pendingBytes < need) continue;
        pendingBytes = 0;
        if (stage == Stage::Count) {
          declaredBlockCount = GetInt(pending);
          stage = Stage::Header;
          continue;
        }
        const BirdBlock block = _block_header(pending);
        remaining = block.length;
        stage = block.type == BLOCK_TYPE_INFO ? Stage::Keep : Stage::Skip;
        if (stage == Stage::Keep) remaining = std::min(remaining, uint64_t{kKeptInformation});
      } else {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, left));
        if (stage == Stage::Keep) kept.insert(kept.end(), at, at + take);
        at += take;
        remaining -= take;
      }
      if (stage == Stage::Skip && remaining == 0) stage = Stage::Header;
      if (stage == Stage::Keep && remaining == 0) break;
    }
    if (stage == Stage::Keep && remaining == 0) {
      data.reset(new (std::nothrow) unsigned char[kKeptInformation]);
      if (!data) return InformationResult::NotBirdFile;
      std::copy(kept.begin(), kept.end(), data.get());
      dataSize = static_cast<uint32_t>(kept.size());
      BirdBlock information;
      information.type = BLOCK_TYPE_INFO;
      information.length = dataSize;
      information.data = data.get();
      blocks.push_back(information);
      blockCount = 1;
      return InformationResult::Found;
    }
  }
  Log::log(DEBUG_BirdFile, "BIRDFILE: %s ends before an information block\n", path.c_str());
  return InformationResult::NoInformationBlock;
}
