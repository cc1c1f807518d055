#include "store/ReplaceFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

namespace {

constexpr mode_t kFileMode = 0666;  // narrowed by the umask, as any new file
constexpr int kNameAttempts = 100;
constexpr std::string_view kTemporarySuffix = ".tmp";

// Two writers of one process never share a temporary name.
std::atomic<unsigned> _sequence{0};

// Closes the descriptor when the scope ends.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string _directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string _base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".BASE.PID.SEQUENCE.tmp" in the directory: hidden, so store listings skip
// it, and carrying the writer's process, so a later writer knows whose it is.
std::string _temporary_path(const std::string& directory, const std::string& base) {
  return directory + "/." + base + "." + std::to_string(getpid()) + "." + std::to_string(_sequence.fetch_add(1)) +
         std::string(kTemporarySuffix);
}

// Reads the number that ends `text` just before `end`; moves `end` to the
// dot in front of it. False when there is no such ".NUMBER".
bool _number_before(std::string_view text, size_t& end, long& number) {
  const size_t dot = text.rfind('.', end - 1);
  if (dot == std::string_view::npos || dot + 1 >= end) return false;
  const auto [stop, error] = std::from_chars(text.data() + dot + 1, text.data() + end, number);
  if (error != std::errc() || stop != text.data() + end) return false;
  end = dot;
  return true;
}

// The writer's process of a temporary name of ours, or 0 for any other name.
pid_t _temporary_owner(std::string_view name) {
  if (name.size() <= kTemporarySuffix.size() + 1 || name.front() != '.' || !name.ends_with(kTemporarySuffix)) return 0;
  size_t end = name.size() - kTemporarySuffix.size();
  long sequence = 0, pid = 0;
  if (!_number_before(name, end, sequence) || !_number_before(name, end, pid) || end < 2) return 0;
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// A writer killed between naming its temporary file and renaming it leaves
// the file behind; the next writer in the directory removes those whose
// process is gone, so they neither pile up nor trip a later run.
void _remove_stale_temporaries(const std::string& directory) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    const pid_t owner = _temporary_owner(entry->d_name);
    if (owner == 0 || owner == getpid() || kill(owner, 0) == 0 || errno != ESRCH) continue;
    unlinkat(dirfd(listing), entry->d_name, 0);
  }
  closedir(listing);
}

// Creates a fresh temporary file under a new name: never one that exists,
// never through a symbolic link planted under the name.
int _create_named(const std::string& directory, const std::string& base, std::string& temporary) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    temporary = _temporary_path(directory, base);
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Gives the unnamed file a temporary name, which the rename then moves into
// place (a name of its own cannot replace an existing file).
bool _link_unnamed(int fd, const std::string& directory, const std::string& base, std::string& temporary) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    temporary = _temporary_path(directory, base);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) break;
  }
  temporary.clear();
  return false;
}

// Every byte, then the kernel's promise that they are on the disk; a full
// disk shows up here as a failed write.
bool _write_all(int fd, const void* bytes, size_t count) {
  const auto* next = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    const ssize_t written = write(fd, next, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    next += written;
    count -= static_cast<size_t>(written);
  }
  return fsync(fd) == 0;
}

void _sync_directory(const std::string& directory) {
  const Descriptor fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) fsync(fd.get());
}

}  // namespace

aErr ReplaceFile(const std::string& path, const void* bytes, size_t count, int* systemError) {
  if (bytes == nullptr || path.empty()) return aErrParam;
  const std::string directory = _directory_of(path);
  const std::string base = _base_of(path);
  _remove_stale_temporaries(directory);

  // An unnamed file takes no name anybody could plant a link under, and a
  // crash while it is written leaves nothing behind.
  std::string temporary;
  int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
  const bool unnamed = fd >= 0;
  if (!unnamed && errno != ENOENT && errno != ENOTDIR && errno != EACCES)
    fd = _create_named(directory, base, temporary);  // a file system without unnamed files
  if (fd < 0) {
    if (systemError != nullptr) *systemError = errno;
    return aErrNotFound;
  }
  const Descriptor file(fd);

  aErr result = _write_all(file.get(), bytes, count) ? aErrNone : aErrWrite;
  if (result == aErrNone && unnamed && !_link_unnamed(file.get(), directory, base, temporary)) {
    if (systemError != nullptr) *systemError = errno;
    result = aErrIO;
  }
  if (result == aErrNone && rename(temporary.c_str(), path.c_str()) != 0) {
    if (systemError != nullptr) *systemError = errno;
    result = aErrIO;
  }
  if (result != aErrNone) {
    if (!temporary.empty()) unlink(temporary.c_str());
    return result;
  }
  // The rename itself lives in the directory; without this a power cut can
  // bring back the old entry.
  _sync_directory(directory);
  return aErrNone;
}
