// The versions of the mirror's bird files, read from their information blocks
// alone (never the whole image, however the file inflates) and kept per file
// until its modification time or size changes. Safe for concurrent requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class VersionCache {
 public:
  // `note` hears once per file state why a file is listed without a version.
  explicit VersionCache(std::function<void(const std::string&)> sink) : note(std::move(sink)) {}

  // The version in the file's information block; empty when the file is not
  // a readable bird file or its block lies past the inflate bound.
  std::string Version(const std::filesystem::path& file);

 private:
  struct Entry {
    std::filesystem::file_time_type modified;
    uintmax_t size;
    std::string version;
  };
  std::string _read_version(const std::filesystem::path& file) const;

  std::function<void(const std::string&)> note;
  std::mutex mutex;
  std::map<std::filesystem::path, Entry> entries;
};
