/*
 * Prints either a report on a bird file or a dump of its blocks, for the birdtool command line.
 * Report and Dump both read the header and size through readHeader, then load the file through
 * verify. verify collects the bird file's log while VerifyBirdFile runs, so a failed load is
 * explained by its last error line. Report prints the header, then the blocks, checksum and
 * information of a loaded file, plus a verdict in strict mode; Dump prints each block type once.
 * Both return 0 on success and 1 otherwise.
 */
#include "BirdReport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "common/aFile.h"
#include "firmware/BirdVerification.h"
#include "log/Log.h"

namespace birdtool {

namespace {

// Collects the bird file's diagnostic log, so a refusal can name its reason;
// with `verbose` the whole log goes to standard error as well.
class LogCollector {
 public:
  // The memory stream is installed as the Log output first, and only then is DEBUG_BirdFile
  // switched on, so every line of the load lands in buffer_.
  explicit LogCollector(bool verbose) : verbose_(verbose) {
    stream_ = open_memstream(&buffer_, &size_);
    Log::SetOutput(stream_);
    Log::ActivatePackage(DEBUG_BirdFile);
  }
  // The output is cleared before fclose, so Log cannot write to the closed stream. fclose
  // finalises buffer_ and size_, which are then echoed to stderr when verbose is set.
  ~LogCollector() {
    Log::SetOutput(nullptr);
    fclose(stream_);
    if (verbose_ && size_ > 0) fwrite(buffer_, 1, size_, stderr);
    free(buffer_);
  }
  LogCollector(const LogCollector&) = delete;
  LogCollector& operator=(const LogCollector&) = delete;

  // The last line that reports an error or a refusal.
  std::string reason() {
    // fflush brings buffer_ and size_ up to date. A last line without a newline is never examined.
    fflush(stream_);
    const std::string text(buffer_, size_);
    std::string found;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      // Later matches replace earlier ones, so the last matching line is returned, or an empty
      // string when none matches. For example, "Error A" followed by "refusing B" gives "refusing
      // B".
      if (line.find("Error") != std::string::npos || line.find("refusing") != std::string::npos ||
          line.find("not found") != std::string::npos)
        found = line;
    }
    return found;
  }

 private:
  bool verbose_;
  FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

const char* typeName(uint8_t type) {
  switch (type) {
    case BirdFile::BLOCK_TYPE_LOADER: return "loader";
    case BirdFile::BLOCK_TYPE_FIRMWARE: return "firmware";
    case BirdFile::BLOCK_TYPE_SERIAL: return "serial";
    case BirdFile::BLOCK_TYPE_INFO: return "info";
    case BirdFile::BLOCK_TYPE_START: return "start";
    default: return "other";
  }
}

// The header bytes and size of a regular file, read through one handle that
// never blocks on opening: a FIFO or a device would make a read wait for
// ever (or never end), so anything but a regular file is refused at once.
bool readHeader(const std::string& path, unsigned char (&header)[BirdFile::HEADER_SIZE], size_t& got,
                size_t& size) {
  aFileRef file = aFile_OpenRegular(path.c_str());
  // EINVAL from aFile_OpenRegular is reported as a file that is not regular; any other errno is
  // reported through strerror.
  if (file == nullptr) {
    if (errno == EINVAL)
      fprintf(stderr, "birdtool: %s is not a regular file\n", path.c_str());
    else
      fprintf(stderr, "birdtool: cannot open %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  // Both outputs are zeroed, so a failed size query leaves got at 0 and the header unread.
  got = size = 0;
  const aErr error = aFile_GetSize(file, &size);
  // A file shorter than the header reads what there is: it is reported, not refused.
  if (error == aErrNone) aFile_Read(file, header, sizeof header, &got);
  aFile_Close(&file);
  if (error != aErrNone) fprintf(stderr, "birdtool: cannot read %s\n", path.c_str());
  return error == aErrNone;
}

void printHeader(const std::string& path, const unsigned char (&header)[BirdFile::HEADER_SIZE], size_t got) {
  printf("File:            %s\n", path.c_str());
  // The signature (the first four bytes) and the version short at offset 4 are printed only for a
  // full header; a shorter file shows just its path and the header verdict.
  if (got == sizeof header)
    printf("Signature:       %08X%s\nFormat version:  0x%04X\n", BirdFile::GetInt(header),
           BirdFile::GetInt(header) == BirdFile::BIRD_FILE_SIGNATURE ? " (bird)" : "", BirdFile::GetShort(header + 4));
  printf("Header:          %s\n", BirdFile::VerifyFile(path.c_str()) ? "valid" : "invalid");
}

void printBlocks(const BirdFile& bird, size_t fileSize) {
  // The compressed body is whatever follows the header. A file no longer than the header gives 0
  // here, and the unsigned subtraction never wraps.
  const size_t compressed = fileSize > BirdFile::HEADER_SIZE ? fileSize - BirdFile::HEADER_SIZE : 0;
  printf("Body:            %u bytes inflated from %zu\n", bird.DataSize(), compressed);
  // The found and declared counts are printed side by side, so a difference between them shows.
  printf("Blocks:          %u found, %u declared\n", bird.BlockCount(), bird.DeclaredBlockCount());
  printf("  #  type      flags  length      address\n");
  for (size_t i = 0; i < bird.Blocks().size(); ++i) {
    const BirdBlock& block = bird.Blocks()[i];
    printf("  %-2zu %-9s %-6u %-11u 0x%08X\n", i, typeName(block.type), block.flags, block.length, block.address);
  }
  // A checksum mismatch is printed but does not change the Loads line, which depends only on
  // whether verification produced a BirdFile.
  const bool matches = bird.FileChecksum() == bird.ComputedChecksum();
  printf("Checksum:        0x%08X (%s, computed 0x%08X)\n", bird.FileChecksum(), matches ? "matches" : "mismatch",
         bird.ComputedChecksum());
}

void printInformation(const BirdFile& bird) {
  if (bird.FindBlocks(BirdFile::BLOCK_TYPE_INFO).empty()) {
    printf("Information:     none\n");
  } else {
    printf("Build:           %u\n", bird.GetBuild());
    printf("Version:         %s\n", bird.GetVersion().c_str());
    printf("Serial number:   %08X\n", bird.GetSerialNumber());
    printf("Model:           %s\n", bird.GetModel().c_str());
  }
  if (bird.HasSerialNumberBlock())
    printf("Serial places:   word 0x%08X, descriptor 0x%08X\n", bird.SerialNumberOffset(), bird.DescriptorOffset());
  const auto start = bird.FindBlocks(BirdFile::BLOCK_TYPE_START);
  // The start address is the first four bytes of the first start block, and it is printed only
  // when that block has at least four bytes.
  if (!start.empty() && start[0].length >= 4) printf("Start address:   0x%08X\n", BirdFile::GetInt(start[0].data));
}

// Loads and verifies the file as the updater does; `reason` says why it does
// not load.
BirdVerification verify(const std::string& path, bool verbose, std::string& reason) {
  // The collector lives through the whole verification, so every log line of the load is caught.
  // It is destroyed on return, which echoes the log when verbose is set.
  LogCollector log(verbose);
  BirdVerification verdict = VerifyBirdFile(path);
  if (!verdict.bird) reason = log.reason();
  return verdict;
}

}  // namespace

int Report(const std::string& path, bool strict, bool verbose) {
  unsigned char header[BirdFile::HEADER_SIZE] = {};
  size_t got = 0, size = 0;
  if (!readHeader(path, header, got, size)) return 1;
  printHeader(path, header, got);
  std::string reason;
  const BirdVerification verdict = verify(path, verbose, reason);
  if (verdict.bird) {
    printBlocks(*verdict.bird, size);
    printInformation(*verdict.bird);
    printf("Loads:           yes\n");
  } else {
    printf("Loads:           no (%s)\n", reason.c_str());
  }
  // Without strict, a file that loads is enough for success. Strict mode also prints the verdict
  // and requires verdict.Good().
  if (!strict) return verdict.bird ? 0 : 1;
  printf("Verdict:         %s\n", verdict.Good() ? "good" : ("bad: " + verdict.Reason()).c_str());
  return verdict.Good() ? 0 : 1;
}

int Dump(const std::string& path, int onlyType, bool verbose) {
  unsigned char header[BirdFile::HEADER_SIZE] = {};
  size_t got = 0, size = 0;
  if (!readHeader(path, header, got, size)) return 1;
  std::string reason;
  const BirdVerification verdict = verify(path, verbose, reason);
  if (!verdict.bird) {
    fprintf(stderr, "birdtool: %s does not load (%s)\n", path.c_str(), reason.c_str());
    return 1;
  }
  std::set<uint8_t> shown;
  for (const BirdBlock& block : verdict.bird->Blocks()) {
    // A negative onlyType selects every type. shown.insert fails for a type already seen, so each
    // type is dumped once, in the order of its first block.
    if ((onlyType >= 0 && block.type != onlyType) || !shown.insert(block.type).second) continue;
    printf("Blocks of type %u (%s):\n", block.type, typeName(block.type));
    verdict.bird->DumpBlocks(static_cast<BirdFile::BLOCK_TYPE>(block.type));
  }
  return 0;
}

}  // namespace birdtool
