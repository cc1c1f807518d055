#include "VersionCache.h"

#include "firmware/BirdFile.h"

bool VersionCache::State::operator==(const State& other) const {
  return device == other.device && inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
         modified.tv_nsec == other.modified.tv_nsec && size == other.size;
}

std::string VersionCache::_read_version(const Descriptor& file, const std::string& shown) const {
  // The reader takes a path: this one names the file already open, beneath
  // the root, so nothing on the way can be swapped for a link meanwhile.
  const std::string opened = "/proc/self/fd/" + std::to_string(file.get());
  BirdFile bird;
  switch (bird.LoadInformation(opened.c_str())) {
    case BirdFile::InformationResult::Found:
      return bird.GetVersion();
    case BirdFile::InformationResult::NotBirdFile:
      note(shown + " is not a readable bird file; listed without a version");
      break;
    case BirdFile::InformationResult::NoInformationBlock:
      note(shown + " has no information block; listed without a version");
      break;
    case BirdFile::InformationResult::PastBound:
      note(shown +
           " inflates past eight times its size before its information block; "
           "skipped, listed without a version");
      break;
  }
  return {};
}

std::string VersionCache::Version(const RootDirectory& root, const std::string& relative) {
  struct stat status {};
  const Descriptor file = root.OpenRegular(relative, status);
  if (!file) return {};
  const State state{status.st_dev, status.st_ino, status.st_mtim, status.st_size};
  {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = entries.find(relative);
    if (found != entries.end() && found->second.state == state) return found->second.version;
  }
  // Read outside the lock: other requests need not wait for this file.
  std::string version = _read_version(file, root.Show(relative));
  const std::lock_guard<std::mutex> lock(mutex);
  entries[relative] = Entry{state, version};
  return version;
}
