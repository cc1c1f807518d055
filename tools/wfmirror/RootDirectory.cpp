/*
 * Keeps one O_PATH descriptor for the root directory, and every lookup opens through
 * _open_beneath, which uses openat2 relative to that descriptor. OpenRegular, Is and List each
 * open their target this way and then look at the descriptor they got, never the path again. Show
 * only builds text for remarks.
 */
#include "RootDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

std::optional<RootDirectory> RootDirectory::Open(const std::string& path, std::string& why) {
  // Any failure here (missing path, not a directory, no permission) gets the same "is not a
  // directory" message.
  Descriptor directory(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) {
    why = path + " is not a directory";
    return std::nullopt;
  }
  RootDirectory root(path, std::move(directory));
  // Probing "." once at startup makes a kernel without openat2 (ENOSYS) fail here rather than on
  // every request; the probe descriptor is dropped at once.
  if (!root._open_beneath(".", O_PATH | O_DIRECTORY)) {
    why = "cannot open files beneath " + path + ": " + strerror(errno) +
          (errno == ENOSYS ? " (openat2 needs Linux 5.6 or later)" : "");
    return std::nullopt;
  }
  return root;
}

Descriptor RootDirectory::_open_beneath(const std::string& relative, int flags) const {
  open_how how{};
  // O_CLOEXEC is added to every open made through here.
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // No magic links either: /proc/self/fd/N would lead anywhere.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long opened = -1;
  // A call interrupted by a signal is retried until it returns a result or another error.
  do {
    opened = syscall(SYS_openat2, fd.get(), relative.c_str(), &how, sizeof how);
  } while (opened < 0 && errno == EINTR);
  // On failure `opened` is -1 and errno keeps the reason, which Open puts into `why`.
  return Descriptor(static_cast<int>(opened));
}

Descriptor RootDirectory::OpenRegular(const std::string& relative, struct stat& status) const {
  // Non-blocking, so a FIFO put in the directory cannot hold a request.
  Descriptor file = _open_beneath(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  // fstat on the opened descriptor checks what was actually opened, so a directory, FIFO or device
  // at `relative` gives an empty Descriptor.
  if (!file || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return Descriptor();
  return file;
}

bool RootDirectory::Is(const std::string& relative, mode_t type) const {
  const Descriptor file = _open_beneath(relative, O_PATH);
  struct stat status {};
  // O_PATH needs no read permission on the file; only the S_IFMT bits are compared with `type`.
  return file && fstat(file.get(), &status) == 0 && (status.st_mode & S_IFMT) == type;
}

std::vector<std::string> RootDirectory::List(const std::string& relative) const {
  std::vector<std::string> names;
  Descriptor directory = _open_beneath(relative, O_RDONLY | O_DIRECTORY);
  if (!directory) return names;
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(fdopendir(directory.get()), closedir);
  if (!stream) return names;
  // Released only once fdopendir succeeded; if it failed, the Descriptor still closes the file.
  directory.release();  // the stream closes it now
  while (const dirent* entry = readdir(stream.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

std::string RootDirectory::Show(const std::string& relative) const { return path + "/" + relative; }
