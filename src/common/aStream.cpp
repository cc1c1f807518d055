/*
 * Implements the stream object: a handle holding a kind's operations, its reference and a
 * push-back ring of bytes. Every read takes held bytes from the ring first and only then calls the
 * kind's get. When get answers aErrNotReady partway through a read, the bytes already taken go
 * back into the ring through aStreamBufferChar, so the next read sees them again in the same
 * order. Writes go to the kind's block write or its byte-by-byte put. The record and C-string
 * helpers all build on aStream_ReadRecord and aStream_Write, and aStream_SetInterrupt needs
 * aStream_SetWait to have been called first.
 */
#include "common/aStream.h"

#include <array>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr uint16_t kStreamTag = 0x4321;
// The ring grows by this many bytes each time it fills, starting from one step on first use.
constexpr size_t kRingStep = 512;
// Reads up to this length need no heap buffer; the link reads one byte at a time.
constexpr size_t kSmallRead = 64;

}  // namespace

struct aStreamHandle {
  aStreamGetProc get;
  aStreamPutProc put;
  aStreamWriteProc write;
  aStreamDeleteProc deleteProc;
  void* reference;
  // Push-back ring; it wraps at its capacity and one slot always stays free.
  std::vector<uint8_t> ring;
  // held counts the bytes in the ring; reads take them at readPosition and aStreamBufferChar adds
  // them at writePosition, both modulo the ring's size.
  size_t held;
  size_t readPosition;
  size_t writePosition;
  // Holds kStreamTag from aStream_Create until aStream_Destroy sets it to 0, which is what
  // _isValid checks.
  uint16_t tag;
  aStreamWaitProc wait;
  aStreamInterruptProc interrupt;
  aStreamReconnectionsProc reconnections;
};

namespace {

bool _isValid(const aStreamHandle* stream) { return stream != nullptr && stream->tag == kStreamTag; }

bool _takeHeld(aStreamHandle* stream, uint8_t* byte) {
  if (stream->held == 0) return false;
  *byte = stream->ring[stream->readPosition];
  stream->readPosition = (stream->readPosition + 1) % stream->ring.size();
  --stream->held;
  return true;
}

// One byte from the ring, else from the kind.
aErr _nextByte(aStreamHandle* stream, uint8_t* byte) {
  // Get is reached only once the ring is empty, so when it reports aErrNotReady the ring is empty
  // and pushing back the taken bytes keeps them in their original order.
  if (_takeHeld(stream, byte)) return aErrNone;
  return stream->get(byte, stream->reference);
}

aErr _pushBack(aStreamHandle* stream, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const aErr err = aStreamBufferChar(stream, bytes[i]);
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

// Scratch space for one read: on the stack for small reads, else on the heap.
class Scratch {
 public:
  // A length up to kSmallRead uses the fixed array; a larger one resizes the vector, and a failed
  // allocation returns false, which aStream_Read turns into aErrResource.
  bool reserve(size_t length) {
    if (length <= small_.size()) return true;
    try {
      large_.resize(length);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  uint8_t* data() { return large_.empty() ? small_.data() : large_.data(); }

 private:
  std::array<uint8_t, kSmallRead> small_{};
  std::vector<uint8_t> large_;
};

// Reads a record of at most size - 1 bytes and terminates it as a string.
aErr _readCString(aStreamRef stream, char* buffer, size_t size, const uint8_t* terminator, size_t terminatorLength) {
  if (buffer == nullptr || size == 0) return aErrParam;
  size_t length = 0;
  const aErr err =
      aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1, terminator, terminatorLength);
  // On success length is at most size - 1, so the NUL always fits; for example, size 10 allows 9
  // bytes with the NUL at buffer[9]. On any error the buffer becomes an empty string.
  buffer[err == aErrNone ? length : 0] = '\0';
  return err;
}

}  // namespace

aStreamRef aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                          aStreamDeleteProc deleteProc, void* reference) {
  // Value-initialization leaves the optional operations null and the ring empty with all counters
  // at zero.
  auto* stream = new (std::nothrow) aStreamHandle{};
  if (stream == nullptr) return nullptr;
  stream->get = get;
  stream->put = put;
  stream->write = write;
  stream->deleteProc = deleteProc;
  stream->reference = reference;
  stream->tag = kStreamTag;
  return stream;
}

aErr aStream_SetWait(aStreamRef stream, aStreamWaitProc wait) {
  if (!_isValid(stream)) return aErrParam;
  stream->wait = wait;
  return aErrNone;
}

aErr aStream_SetInterrupt(aStreamRef stream, aStreamInterruptProc interrupt) {
  // An interrupt without a wait operation is refused with aErrParam.
  if (!_isValid(stream) || stream->wait == nullptr) return aErrParam;
  stream->interrupt = interrupt;
  return aErrNone;
}

bool aStream_CanInterruptWait(aStreamRef stream) { return _isValid(stream) && stream->interrupt != nullptr; }

aErr aStream_InterruptWait(aStreamRef stream) {
  if (!_isValid(stream)) return aErrParam;
  if (stream->interrupt == nullptr) return aErrUnimplemented;
  stream->interrupt(stream->reference);
  return aErrNone;
}

aErr aStream_SetReconnections(aStreamRef stream, aStreamReconnectionsProc reconnections) {
  if (!_isValid(stream)) return aErrParam;
  stream->reconnections = reconnections;
  return aErrNone;
}

uint64_t aStream_Reconnections(aStreamRef stream) {
  if (!_isValid(stream) || stream->reconnections == nullptr) return 0;
  return stream->reconnections(stream->reference);
}

aErr aStream_AwaitInput(aStreamRef stream, unsigned long timeoutMs) {
  if (!_isValid(stream)) return aErrParam;
  // Held bytes can be read at once, so no wait is needed.
  if (stream->held > 0 || stream->wait == nullptr) return aErrNone;
  return stream->wait(timeoutMs, stream->reference);
}

aErr aStreamBufferChar(aStreamRef stream, uint8_t byte) {
  if (!_isValid(stream)) return aErrParam;
  try {
    if (stream->ring.empty()) stream->ring.resize(kRingStep);
    // One slot stays free so that a full ring is never confused with an empty one. For example, a
    // 512-byte ring holding 511 bytes grows to 1024: the held bytes are copied in order starting
    // at readPosition, readPosition becomes 0 and writePosition becomes 511.
    if (stream->held == stream->ring.size() - 1) {
      std::vector<uint8_t> grown(stream->ring.size() + kRingStep);
      for (size_t i = 0; i < stream->held; ++i) grown[i] = stream->ring[(stream->readPosition + i) % stream->ring.size()];
      stream->ring.swap(grown);
      stream->readPosition = 0;
      stream->writePosition = stream->held;
    }
  } catch (const std::bad_alloc&) {
    return aErrMemory;
  }
  stream->ring[stream->writePosition] = byte;
  stream->writePosition = (stream->writePosition + 1) % stream->ring.size();
  ++stream->held;
  return aErrNone;
}

aErr aStream_Read(aStreamRef stream, uint8_t* buffer, size_t length) {
  if (!_isValid(stream) || buffer == nullptr) return aErrParam;
  if (stream->get == nullptr) return aErrMode;
  Scratch scratch;
  if (!scratch.reserve(length)) return aErrResource;
  uint8_t* taken = scratch.data();
  size_t count = 0;
  aErr err = aErrNone;
  while (count < length && (err = _nextByte(stream, &taken[count])) == aErrNone) ++count;
  // The caller's buffer is left untouched; the taken bytes stay queued for the next read.
  if (err == aErrNotReady) {
    const aErr pushed = _pushBack(stream, taken, count);
    return pushed != aErrNone ? pushed : aErrNotReady;
  }
  // On aErrEOF the bytes taken so far are copied and aErrEOF is still returned.
  if (err != aErrNone && err != aErrEOF) return err;
  if (count > 0) memcpy(buffer, taken, count);
  return err;
}

aErr aStream_Write(aStreamRef stream, const uint8_t* data, size_t length) {
  if (!_isValid(stream) || data == nullptr) return aErrParam;
  if (stream->write == nullptr && stream->put == nullptr) return aErrMode;
  // Block write handles anything longer than one byte, or any length when there is no put; single
  // bytes go to put when it exists.
  if (stream->write != nullptr && (length > 1 || stream->put == nullptr)) {
    return stream->write(data, length, stream->reference);
  }
  for (size_t i = 0; i < length; ++i) {
    const aErr err = stream->put(data[i], stream->reference);
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

aErr aStream_ReadRecord(aStreamRef stream, uint8_t* buffer, size_t* length, size_t size, const uint8_t* terminator,
                        size_t terminatorLength) {
  if (!_isValid(stream) || buffer == nullptr || terminator == nullptr || terminatorLength == 0) return aErrParam;
  if (stream->get == nullptr) return aErrMode;
  // Every byte taken is kept, terminator bytes included, so that an aErrNotReady can return all of
  // them to the ring.
  std::vector<uint8_t> consumed;  // every byte taken, for an all-or-nothing retreat
  std::vector<uint8_t> stored;
  size_t matched = 0;
  try {
    // Stops once size bytes are stored even with no terminator seen; the rest stays in the stream
    // for the next call.
    while (stored.size() < size) {
      uint8_t byte = 0;
      const aErr err = _nextByte(stream, &byte);
      if (err == aErrNotReady) {
        const aErr pushed = _pushBack(stream, consumed.data(), consumed.size());
        return pushed != aErrNone ? pushed : aErrNotReady;
      }
      if (err == aErrEOF) {
        // Input that ends after some stored bytes still yields aErrNone with a short record; only
        // an end with nothing stored is aErrEOF.
        if (stored.empty()) return aErrEOF;
        break;
      }
      if (err != aErrNone) return err;
      consumed.push_back(byte);
      // Example with terminator "\r\n" and input "a\rb\r\n": 'a' is stored, '\r' matches one byte,
      // 'b' breaks the match so '\r' and then 'b' are stored, and "\r\n" ends the record as
      // "a\rb".
      if (byte == terminator[matched]) {
        if (++matched == terminatorLength) break;
        continue;
      }
      // A partial terminator followed by another byte was data after all.
      for (size_t i = 0; i < matched && stored.size() < size; ++i) stored.push_back(terminator[i]);
      matched = 0;
      if (stored.size() == size) break;
      // The byte that broke a match may itself start a new terminator.
      if (byte == terminator[0]) {
        matched = 1;
        if (matched == terminatorLength) break;
        continue;
      }
      stored.push_back(byte);
    }
  } catch (const std::bad_alloc&) {
    return aErrResource;
  }
  if (!stored.empty()) memcpy(buffer, stored.data(), stored.size());
  if (length != nullptr) *length = stored.size();
  return aErrNone;
}

aErr aStream_WriteRecord(aStreamRef stream, const uint8_t* data, size_t length, const uint8_t* terminator,
                         size_t terminatorLength) {
  if (!_isValid(stream) || data == nullptr || terminator == nullptr || terminatorLength == 0) return aErrParam;
  const aErr err = aStream_Write(stream, data, length);
  return err != aErrNone ? err : aStream_Write(stream, terminator, terminatorLength);
}

aErr aStream_ReadCString(aStreamRef stream, char* buffer, size_t size) {
  const uint8_t terminator = 0;
  return _readCString(stream, buffer, size, &terminator, 1);
}

aErr aStream_WriteCString(aStreamRef stream, const char* text) {
  if (text == nullptr) return aErrParam;
  // The +1 writes the trailing NUL, which aStream_ReadCString uses as the record's end.
  return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
}

aErr aStream_ReadCStringRecord(aStreamRef stream, char* buffer, size_t size, const char* terminator) {
  if (terminator == nullptr) return aErrParam;
  return _readCString(stream, buffer, size, reinterpret_cast<const uint8_t*>(terminator), strlen(terminator));
}

aErr aStream_WriteCStringRecord(aStreamRef stream, const char* text, const char* terminator) {
  if (text == nullptr || terminator == nullptr) return aErrParam;
  // The terminator is written together with its own NUL byte.
  return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text),
                             reinterpret_cast<const uint8_t*>(terminator), strlen(terminator) + 1);
}

aErr aStream_Flush(aStreamRef from, aStreamRef to) {
  if (!_isValid(from) || !_isValid(to)) return aErrParam;
  if (from->get == nullptr || to->put == nullptr) return aErrMode;
  // Copies one byte at a time until the source reports aErrEOF. Any other error, aErrNotReady
  // included, ends the copy and is returned.
  for (;;) {
    uint8_t byte = 0;
    aErr err = _nextByte(from, &byte);
    if (err == aErrEOF) return aErrNone;
    if (err != aErrNone) return err;
    err = to->put(byte, to->reference);
    if (err != aErrNone) return err;
  }
}

aErr aStream_Destroy(aStreamRef* stream) {
  if (stream == nullptr) return aErrParam;
  aStreamHandle* self = *stream;
  *stream = nullptr;
  // *stream is already null here, even when the handle turns out to be invalid.
  if (!_isValid(self)) return aErrParam;
  // The kind's delete result is returned after the handle itself has been freed.
  const aErr result = self->deleteProc != nullptr ? self->deleteProc(self->reference) : aErrNone;
  self->tag = 0;
  delete self;
  return result;
}
