// The bytes of one answer: a text, or a text around a file that goes out
// base64-encoded. The file is read and encoded a piece at a time as the answer
// is sent, so an answer of any size costs the server only the piece in hand,
// however many clients download at once. Knows nothing of HTTP.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Descriptor.h"

class AnswerBody {
 public:
  explicit AnswerBody(std::string text = {});
  // `head`, the `size` bytes of the open file `file` base64-encoded, `tail`.
  // The file is read from the start, whatever its offset.
  AnswerBody(std::string head, Descriptor file, uint64_t size, std::string tail);

  uint64_t Size() const { return head.size() + encodedSize + tail.size(); }
  // Copies up to `max` bytes of the answer from `offset` on into `out`: the
  // count (0 at the end), or -1 when the file can no longer be read whole.
  ssize_t Read(uint64_t offset, char* out, size_t max);
  // How far into the answer Read has gone: the bytes handed out.
  uint64_t Produced() const { return produced; }

 private:
  ssize_t _read_encoded(uint64_t offset, char* out, size_t max);
  std::string head;
  Descriptor file;
  uint64_t fileSize = 0;
  uint64_t encodedSize = 0;
  std::string tail;
  uint64_t produced = 0;
  std::vector<char> scratch;  // file bytes of the piece being encoded
};
