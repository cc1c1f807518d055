// The mirror's directory (--root), opened once. Every file the mirror reads is
// opened through here and resolved beneath it: a symbolic link that stays
// inside the directory is followed, one that leads out of it (to /etc/passwd,
// say, or an absolute path) is as if the file did not exist, so no answer
// carries a byte from outside. Paths are relative to the directory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Descriptor.h"

class RootDirectory {
 public:
  // Nothing, and `why` says so, when `path` is not a directory or this system
  // cannot resolve paths beneath one.
  static std::optional<RootDirectory> Open(const std::string& path, std::string& why);

  // The regular file at `relative` open for reading, with its status; an
  // empty descriptor when there is no such file beneath the directory.
  Descriptor OpenRegular(const std::string& relative, struct stat& status) const;
  // Whether `relative` is beneath the directory and of `type` (S_IFREG, S_IFDIR).
  bool Is(const std::string& relative, mode_t type) const;
  // The names in the directory `relative`; none when it is not one beneath.
  std::vector<std::string> List(const std::string& relative) const;
  // `relative` as the administrator knows it, for remarks on the directory.
  std::string Show(const std::string& relative) const;

 private:
  RootDirectory(std::string shown, Descriptor directory) : path(std::move(shown)), fd(std::move(directory)) {}
  // The one way in: the kernel resolves `relative` and every link on its way
  // without leaving the directory.
  Descriptor _open_beneath(const std::string& relative, int flags) const;

  std::string path;
  Descriptor fd;
};
