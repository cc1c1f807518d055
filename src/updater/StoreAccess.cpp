/*
 * Opens the local store on a directory and looks a device up in it. A runtime_error from either
 * step is not thrown on: it becomes a failure message on the display and a null or false result.
 */
#include "updater/StoreAccess.h"

#include <stdexcept>

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& directory,
                                                  const char* caller) {
  try {
    return std::make_unique<UpdaterStore>(directory.c_str());
  } catch (const std::runtime_error& e) {
    display.failure("store_failed", "Failed to Create UpdaterStore in: %s - Exception: %s", caller,
                    e.what());
    return nullptr;
  }
}

bool _findDevice(UpdaterDisplayInterface& display, UpdaterStore& store, unsigned int serial, UpdaterStoreItem& device,
                 bool& found) {
  try {
    found = store.FindDevice(serial, &device);
    return true;
  } catch (const std::runtime_error& e) {
    display.failure("store_failed", "%s", e.what());
    // Cleared so that a caller ignoring the false return still sees no device.
    found = false;
    return false;
  }
}
