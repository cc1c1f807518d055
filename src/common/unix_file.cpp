/*
 * Wraps stdio streams in checked handles for the aFile API. Opening allocates a handle and tags it
 * with a check value. Every other call rejects a handle that lacks the tag, and closing clears the
 * tag before freeing the handle. The mode chosen at open decides which of the read, write and
 * print calls are allowed, and append mode allows both. Failures come back as aErr codes, except
 * aFile_OpenRegular, which returns null and leaves the reason in errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/aFile.h"

// check holds kFileCheck only between a successful open and the close; mode is one of the three
// open modes.
struct aFileHandle {
  FILE* stream;
  int mode;
  uint32_t check;
};

namespace {

constexpr uint32_t kFileCheck = 0xFEED;

bool valid(aFileRef file) { return file != nullptr && file->check == kFileCheck; }
// Append mode opens with ab+, so it can both read and write.
bool readable(aFileRef file) { return file->mode == aFileModeReadOnly || file->mode == aFileModeAppend; }
bool writable(aFileRef file) { return file->mode == aFileModeWriteOnly || file->mode == aFileModeAppend; }

}  // namespace

bool aFile_Exists(const char* path) {
  struct stat info {};
  // True only for an existing entry that is not a directory. A path longer than aFILE_MAXPATH
  // counts as absent.
  return path != nullptr && strlen(path) <= aFILE_MAXPATH && stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

aFileRef aFile_Open(const char* path, int mode) {
  // Indexed by the mode value itself after the range check below: read-only, write-only, append.
  static const char* const kStdioModes[] = {"rb", "wb", "ab+"};
  if (path == nullptr || *path == '\0' || strlen(path) > aFILE_MAXPATH) return nullptr;
  if (mode < aFileModeReadOnly || mode > aFileModeAppend) return nullptr;
  auto* file = new (std::nothrow) aFileHandle{nullptr, mode, 0};
  if (file == nullptr) return nullptr;
  file->stream = fopen(path, kStdioModes[mode]);
  if (file->stream == nullptr) {
    delete file;
    return nullptr;
  }
  // An append handle starts at the end, so position and seek calls see the file's end from the
  // outset.
  if (mode == aFileModeAppend) fseeko(file->stream, 0, SEEK_END);
  file->check = kFileCheck;
  return file;
}

// Opens read-only, and only when the path names a regular file. On any refusal it returns null
// with errno set; a bad path or a file of another type gives EINVAL.
aFileRef aFile_OpenRegular(const char* path) {
  if (path == nullptr || *path == '\0' || strlen(path) > aFILE_MAXPATH) {
    errno = EINVAL;
    return nullptr;
  }
  // Non-blocking, so that opening a FIFO with no writer returns at once and
  // the type check below can refuse it.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  // Restores blocking mode for the stdio reads that follow. A failure here is ignored.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto* file = new (std::nothrow) aFileHandle{nullptr, aFileModeReadOnly, 0};
  if (file != nullptr) file->stream = fdopen(fd, "rb");
  if (file == nullptr || file->stream == nullptr) {
    // errno is saved first because delete and close may change it before it is handed back.
    const int error = file == nullptr ? ENOMEM : errno;
    delete file;
    close(fd);
    errno = error;
    return nullptr;
  }
  file->check = kFileCheck;
  return file;
}

aErr aFile_Close(aFileRef* file) {
  if (file == nullptr) return aErrParam;
  // The caller's pointer is cleared before the check, even for an invalid handle, so the same
  // pointer can't be closed twice.
  aFileRef handle = *file;
  *file = nullptr;
  if (!valid(handle)) return aErrParam;
  fclose(handle->stream);
  handle->check = 0;
  delete handle;
  return aErrNone;
}

aErr aFile_Read(aFileRef file, void* buffer, size_t length, size_t* count) {
  if (count != nullptr) *count = 0;
  if (!valid(file) || buffer == nullptr) return aErrParam;
  if (!readable(file)) return aErrMode;
  const size_t got = fread(buffer, 1, length, file->stream);
  if (count != nullptr) *count = got;
  // A short read is not an error. Only zero bytes for a non-empty request reports aErrEOF.
  return got == 0 && length > 0 ? aErrEOF : aErrNone;
}

aErr aFile_Write(aFileRef file, const void* data, size_t length, size_t* count) {
  if (count != nullptr) *count = 0;
  if (!valid(file) || (data == nullptr && length > 0)) return aErrParam;
  if (!writable(file)) return aErrMode;
  // A zero-length write succeeds without touching the stream.
  const size_t put = length > 0 ? fwrite(data, 1, length, file->stream) : 0;
  if (count != nullptr) *count = put;
  return put == 0 && length > 0 ? aErrIO : aErrNone;
}

aErr aFile_GetSize(aFileRef file, size_t* size) {
  if (!valid(file) || size == nullptr) return aErrParam;
  *size = 0;
  // Measures the size by seeking to the end and back, so the position is unchanged on success.
  const off_t here = ftello(file->stream);
  if (here < 0 || fseeko(file->stream, 0, SEEK_END) != 0) return aErrIO;
  const off_t end = ftello(file->stream);
  if (fseeko(file->stream, here, SEEK_SET) != 0 || end < 0) return aErrIO;
  *size = static_cast<size_t>(end);
  return aErrNone;
}

// Offsets are resolved against the current size, and a target past the end is refused. For
// example, with size 100 and position 40, aSeekCurrent with offset 70 gives 110, which returns
// aErrRange.
aErr aFile_Seek(aFileRef file, int64_t offset, int origin) {
  if (!valid(file)) return aErrParam;
  size_t size = 0;
  if (aFile_GetSize(file, &size) != aErrNone) return aErrIO;
  const off_t here = ftello(file->stream);
  if (here < 0) return aErrIO;
  int64_t base = 0;
  switch (origin) {
    case aSeekStart: base = 0; break;
    case aSeekCurrent: base = here; break;
    case aSeekEnd: base = static_cast<int64_t>(size); break;
    default: return aErrParam;
  }
  const int64_t target = base + offset;
  if (target < 0 || target > static_cast<int64_t>(size)) return aErrRange;
  return fseeko(file->stream, static_cast<off_t>(target), SEEK_SET) == 0 ? aErrNone : aErrIO;
}

aErr aFile_GetPosition(aFileRef file, size_t* position) {
  if (!valid(file)) return aErrParam;
  const off_t here = ftello(file->stream);
  if (here < 0) return aErrIO;
  if (position != nullptr && here > 0) *position = static_cast<size_t>(here);
  return aErrNone;
}

aErr aFile_ReadLine(aFileRef file, char* buffer, size_t size, size_t* length) {
  if (length != nullptr) *length = 0;
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (!valid(file) || buffer == nullptr || size == 0) return aErrParam;
  if (!readable(file)) return aErrMode;
  // A 1-byte buffer holds only the terminator, so no line fits.
  if (size < 2) return aErrOverrun;
  if (fgets(buffer, static_cast<int>(size), file->stream) == nullptr) {
    buffer[0] = '\0';
    return feof(file->stream) ? aErrEOF : aErrIO;
  }
  const size_t got = strlen(buffer);
  if (length != nullptr) *length = got;
  // A full buffer with no trailing newline means the line was cut. With size 8, a 10-character
  // line fills 7 characters and returns aErrOverrun; the remaining characters stay for the next
  // call.
  if (got == size - 1 && buffer[got - 1] != '\n') return aErrOverrun;
  return aErrNone;
}

aErr aFile_Printf(aFileRef file, const char* format, ...) {
  if (!valid(file) || format == nullptr) return aErrParam;
  if (!writable(file)) return aErrMode;
  va_list args;
  va_start(args, format);
  const int written = vfprintf(file->stream, format, args);
  va_end(args);
  return written < 0 ? aErrIO : aErrNone;
}

aErr aFile_SetUnbuffered(aFileRef file) {
  if (!valid(file)) return aErrParam;
  // Only writable handles can be made unbuffered. A read-only handle, or a failed setvbuf, gives
  // aErrMode.
  if (!writable(file) || setvbuf(file->stream, nullptr, _IONBF, 0) != 0) return aErrMode;
  return aErrNone;
}

// A path over aFILE_MAXPATH is refused before any system call. An unlink failure is mapped from
// errno.
aErr aFile_Delete(const char* path) {
  if (path == nullptr) return aErrParam;
  if (strlen(path) > aFILE_MAXPATH) return aErrFileNameLength;
  if (unlink(path) == 0) return aErrNone;
  switch (errno) {
    case ENOENT: return aErrNotFound;
    case EACCES:
    case EPERM: return aErrPermission;
    default: return aErrIO;
  }
}
