#include "store/StoreListing.h"

#include <sys/stat.h>

#include <cstring>

#include "log/Log.h"
#include "common/aDirectory.h"

namespace {

// The search record handed to _find_item. The item is made after the walk,
// so that an attribute file that cannot be read throws outside the listing.
struct result_t {
  bool found;
  const char* name;
  bool directoryOnly;
  std::string fullPath;
  bool isDirectory;
};

// Splits a listed path into the item's directory and name.
UpdaterStoreItem _make_item(const std::string& fullPath, bool isDirectory) {
  const size_t slash = fullPath.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : fullPath.substr(0, slash);
  const std::string name = slash == std::string::npos ? fullPath : fullPath.substr(slash + 1);
  return UpdaterStoreItem(directory.c_str(), name.c_str(), isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
}

const char* _last_component(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The entry's own name must equal the one searched for: a substring match
// would take "11234.bird" for "1234.bird", or any entry at all when the
// store's own path happens to contain the serial number.
bool _find_item(const aDirectoryListData* entry, void* context) {
  auto* result = static_cast<result_t*>(context);
  Log::log(DEBUG_Updater, "%s([%s], %d, %u) searching for %s\n", "_find_item", entry->fullPath, entry->isDirectory,
           entry->size, result->name);
  if (strcmp(_last_component(entry->fullPath), result->name) != 0) return true;
  if (result->directoryOnly && !entry->isDirectory) return true;
  result->found = true;
  result->fullPath = entry->fullPath;
  result->isDirectory = entry->isDirectory != 0;
  return false;
}

// "DIGITS.bird": the only names the store gives its builds.
bool _is_build_name(const char* name) {
  const size_t digits = strspn(name, "0123456789");
  return digits > 0 && strcmp(name + digits, ".bird") == 0;
}

// Only a regular file itself (not a link to one, not a directory or a FIFO
// named like one) is a stored build: anything else would be read as one.
bool _find_builds(const aDirectoryListData* entry, void* context) {
  auto* items = static_cast<std::vector<UpdaterStoreItem>*>(context);
  Log::log(DEBUG_Updater, "%s([%s], %d, %u)\n", "_find_builds", entry->fullPath, entry->isDirectory, entry->size);
  struct stat info {};
  if (!_is_build_name(_last_component(entry->fullPath)) || lstat(entry->fullPath, &info) != 0 ||
      !S_ISREG(info.st_mode))
    return true;
  items->push_back(_make_item(entry->fullPath, false));
  return true;
}

}  // namespace

namespace StoreListing {

bool IsPlainName(const char* name) {
  return name != nullptr && *name != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
         strchr(name, '/') == nullptr;
}

bool FindItem(const std::string& directory, const char* name, UpdaterStoreItem* item, bool directoryOnly) {
  result_t result{false, name, directoryOnly, {}, false};
  if (IsPlainName(name)) aDirectory_List(directory.c_str(), _find_item, &result);
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found",
           name != nullptr ? name : "");
  if (result.found && item != nullptr) *item = _make_item(result.fullPath, result.isDirectory);
  return result.found;
}

void ListBuildFiles(const std::string& directory, std::vector<UpdaterStoreItem>& items) {
  aDirectory_List(directory.c_str(), _find_builds, &items);
}

}  // namespace StoreListing
