#include "AnswerBody.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "server/base64.h"

namespace {

// File bytes encoded per step: 48 KiB become 64 KiB of text.
constexpr size_t kGroupsPerStep = 16 * 1024;

// Copies what lies of `text` at `offset` on.
size_t _copy(const std::string& text, uint64_t offset, char* out, size_t max) {
  const size_t count = std::min<uint64_t>(max, text.size() - offset);
  memcpy(out, text.data() + offset, count);
  return count;
}

}  // namespace

AnswerBody::AnswerBody(std::string text) : head(std::move(text)) {}

AnswerBody::AnswerBody(std::string headText, Descriptor fileToSend, uint64_t size, std::string tailText)
    : head(std::move(headText)),
      file(std::move(fileToSend)),
      fileSize(size),
      encodedSize((size + 2) / 3 * 4),
      tail(std::move(tailText)) {}

ssize_t AnswerBody::Read(uint64_t offset, char* out, size_t max) {
  size_t total = 0;
  while (total < max && offset < Size()) {
    ssize_t count = 0;
    if (offset < head.size())
      count = static_cast<ssize_t>(_copy(head, offset, out + total, max - total));
    else if (offset - head.size() < encodedSize)
      count = _read_encoded(offset - head.size(), out + total, max - total);
    else
      count = static_cast<ssize_t>(_copy(tail, offset - head.size() - encodedSize, out + total, max - total));
    if (count < 0) return -1;
    offset += static_cast<uint64_t>(count);
    total += static_cast<size_t>(count);
  }
  produced = std::max(produced, offset);
  return static_cast<ssize_t>(total);
}

// Base64 text from `offset` (within the encoded file) on: the whole 4-character
// groups that cover it, encoded from their 3-byte groups of the file.
ssize_t AnswerBody::_read_encoded(uint64_t offset, char* out, size_t max) {
  const uint64_t firstGroup = offset / 4;
  const size_t skip = static_cast<size_t>(offset % 4);
  const uint64_t groups = std::min<uint64_t>({(skip + max + 3) / 4, kGroupsPerStep, encodedSize / 4 - firstGroup});
  const uint64_t start = firstGroup * 3;
  const size_t length = static_cast<size_t>(std::min(groups * 3, fileSize - start));
  scratch.resize(length);
  for (size_t got = 0; got < length;) {
    const ssize_t count = pread(file.get(), scratch.data() + got, length - got, static_cast<off_t>(start + got));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return -1;  // the file shrank or failed under the answer
    got += static_cast<size_t>(count);
  }
  size_t textLength = 0;
  char* text = base64_encode(scratch.data(), length, &textLength);
  if (text == nullptr) return -1;
  const size_t count = std::min(max, textLength - skip);
  memcpy(out, text + skip, count);
  free(text);
  return static_cast<ssize_t>(count);
}
