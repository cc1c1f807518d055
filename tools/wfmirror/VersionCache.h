// The versions of the mirror's bird files, read from their information blocks
// alone (never the whole image, however the file inflates) and kept per file
// until it changes (replaced, modified or resized). Safe for concurrent
// requests.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "RootDirectory.h"

class VersionCache {
 public:
  // `note` hears once per file state why a file is listed without a version.
  explicit VersionCache(std::function<void(const std::string&)> sink) : note(std::move(sink)) {}

  // The version in the information block of the file at `relative`; empty
  // when it is not a readable bird file beneath the root or its block lies
  // past the inflate bound.
  std::string Version(const RootDirectory& root, const std::string& relative);

 private:
  // What tells one state of a file from another.
  struct State {
    dev_t device;
    ino_t inode;
    timespec modified;
    off_t size;
    bool operator==(const State& other) const;
  };
  struct Entry {
    State state;
    std::string version;
  };
  std::string _read_version(const Descriptor& file, const std::string& shown) const;

  std::function<void(const std::string&)> note;
  std::mutex mutex;
  std::map<std::string, Entry> entries;
};
