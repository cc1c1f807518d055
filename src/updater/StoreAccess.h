// Opening the local store for one operation.
#pragma once

#include <memory>
#include <string>

#include "store/UpdaterStore.h"
#include "updater/UpdaterDisplayInterface.h"

// A store on `directory`, or none (after telling the user why) when the
// directory cannot be used. `caller` names the operation in the message.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& directory,
                                                  const char* caller);

// Looks the device up in the store: `found` tells whether it is there (and
// `device` holds it then). False, after telling the user why, when its
// attribute file exists but cannot be read: that file is left as it is.
bool _findDevice(UpdaterDisplayInterface& display, UpdaterStore& store, unsigned int serial, UpdaterStoreItem& device,
                 bool& found);
