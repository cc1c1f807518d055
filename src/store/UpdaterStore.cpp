/*
 * Keeps one directory per module under a root path, named by the serial's eight uppercase hex
 * digits. The constructor makes sure the root is a directory. AddDevice creates a module
 * directory, FindDevice looks one up by exact name through StoreListing, and FindLocalBuilds
 * collects that directory's build files. Directory failures throw std::runtime_error.
 */
#include "store/UpdaterStore.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "log/Log.h"
#include "common/aDirectory.h"
#include "common/path.h"
#include "store/StoreListing.h"

namespace {

// Creates the path with mode 0755 when stat fails; an existing non-directory throws, and an
// existing directory is only logged.
void _ensure_directory(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    const aErr error = aDirectory_Ensure(path.c_str(), 0755);
    // A zero error with no directory afterwards still throws, reporting aErrPermission.
    if (error != aErrNone || !aDirectory_Exists(path.c_str()))
      throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                               std::to_string(error != aErrNone ? error : aErrPermission));
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
  } else if (!S_ISDIR(info.st_mode)) {
    throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
  } else {
    Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
  }
}

}  // namespace

// A null root becomes an empty path.
UpdaterStore::UpdaterStore(const char* root) : basePath(root != nullptr ? root : "") { _ensure_directory(basePath); }

std::string UpdaterStore::DeviceName(unsigned int serial) {
  char name[16];
  // Serial 0x1234 gives "00001234".
  snprintf(name, sizeof name, "%08X", serial);
  return name;
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned int serial) { return AddDevice(DeviceName(serial).c_str()); }

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
  // The name becomes a path component: it must not climb out of the store.
  if (!StoreListing::IsPlainName(name))
    throw std::runtime_error(std::string("UpdaterStore: invalid device name [") + (name != nullptr ? name : "") + "]");
  // An existing module directory is kept as it is.
  _ensure_directory(BuildPath(basePath.c_str(), name, nullptr));
  return UpdaterStoreItem(basePath.c_str(), name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(unsigned int serial, UpdaterStoreItem* item) {
  return FindDevice(DeviceName(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) {
  return StoreListing::FindItem(basePath, name, item, true);
}

// Always true; `builds` is only appended to, and is left untouched when the module has no
// directory.
bool UpdaterStore::FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& builds) {
  // A listing needs no attributes: the module's attribute file is not read.
  if (FindDevice(serial, nullptr))
    StoreListing::ListBuildFiles(BuildPath(basePath.c_str(), DeviceName(serial).c_str(), nullptr), builds);
  return true;
}
