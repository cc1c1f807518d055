#include "VersionCache.h"

#include "firmware/BirdFile.h"

namespace fs = std::filesystem;

std::string VersionCache::_read_version(const fs::path& file) const {
  BirdFile bird;
  switch (bird.LoadInformation(file.c_str())) {
    case BirdFile::InformationResult::Found:
      return bird.GetVersion();
    case BirdFile::InformationResult::NotBirdFile:
      note(file.string() + " is not a readable bird file; listed without a version");
      break;
    case BirdFile::InformationResult::NoInformationBlock:
      note(file.string() + " has no information block; listed without a version");
      break;
    case BirdFile::InformationResult::PastBound:
      note(file.string() +
           " inflates past eight times its size before its information block; "
           "skipped, listed without a version");
      break;
  }
  return {};
}

std::string VersionCache::Version(const fs::path& file) {
  std::error_code error;
  const fs::file_time_type modified = fs::last_write_time(file, error);
  const uintmax_t size = error ? 0 : fs::file_size(file, error);
  if (error) return {};
  {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = entries.find(file);
    if (found != entries.end() && found->second.modified == modified && found->second.size == size)
      return found->second.version;
  }
  // Read outside the lock: other requests need not wait for this file.
  std::string version = _read_version(file);
  const std::lock_guard<std::mutex> lock(mutex);
  entries[file] = Entry{modified, size, version};
  return version;
}
