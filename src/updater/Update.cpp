// Updating a module: choose the build, open and patch its bird file, reach
// the module (directly, or through a router on its I2C network), check that
// the file fits it, move the loader and then the firmware in, and record
// the transfer in the device's store entry.
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/aDefs.h"
#include "common/aError.h"
#include "common/aTime.h"
#include "cpp/Module.h"
#include "cpp/SystemClass.h"
#include "log/Log.h"
#include "server/UpdateServerRequest.h"
#include "store/KeyValueStore.h"
#include "updater/BuildNumber.h"
#include "updater/DisableShare.h"
#include "updater/ModuleBuild.h"
#include "updater/StoreAccess.h"
#include "updater/UpdateInterrupt.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"
#include "updater/UsbPermission.h"
#include "updater/VerifiedBird.h"

using Quorvant::Wrenfield::Module;
using Quorvant::Wrenfield::SystemClass;

namespace {

// Connects the target through the router; the router's Module object may go
// once the target holds the link.
aErr _connect_through_router(Updater& updater, UpdaterDisplayInterface& display, Module& target, unsigned int serial,
                             unsigned int routerSerial) {
  // Address 0 means none was given. The router is asked for the devices on its network, and the
  // one whose serial number matches supplies the address. Example: serial 0x1234 found at address
  // 6 makes the target talk to address 6.
  if (target.getModuleAddress() == 0) {
    const std::vector<DeviceInfo> devices = updater.Discover_WFNetwork_Devices(routerSerial, INVALID);
    if (devices.empty()) {
      display.failure("module_not_found", "Unable to find modules on Network");
      return aErrNotFound;
    }
    unsigned address = 0;
    // Every device is scanned without stopping, so if one serial number appeared twice the last
    // match would win.
    for (const DeviceInfo& device : devices) {
      if (device.spec.serialNumber == serial) address = device.address;
    }
    if (address == 0) {
      display.failure("module_not_found",
                      "Module address required for indirect firmware update, could not find serial number [0x%08X] "
                      "on network",
                      serial);
      return aErrNotFound;
    }
    target.setModuleAddress(static_cast<uint8_t>(address));
  }
  // The router's own Module uses address 0, and sharing is turned off on it before it connects, as
  // for the target in _connect_module.
  Module router(0);
  if (const aErr err = _disableShare(router, display); err != aErrNone) return err;
  aErr err = router.connect(USB, routerSerial);
  // Only a not-found result falls back to TCP/IP; any other USB error is reported as it is.
  if (err == aErrNotFound) err = router.connect(TCPIP, routerSerial);
  if (err != aErrNone) {
    display.failure("module_not_found", "Failed to connect to link module [%08X]", routerSerial);
    return err;
  }
  // A failure to join through the router names the target's serial number, not the router's.
  err = target.connectThroughLinkModule(&router);
  if (err != aErrNone) display.failure("module_not_found", "Failed to connect to module [%08X]", serial);
  return err;
}

// A module that could not be asked is no mismatch: it says nothing about the file.
bool _unanswered(UpdaterDisplayInterface& display, const char* what, aErr err) {
  if (err == aErrNone) return false;
  display.failure("module_unreachable", "The module gave no valid answer when asked for its %s [%d, %s]",
                  what, static_cast<int>(err), aError_GetErrorText(err));
  return true;
}

// Whether the bird file fits the connected module: its serial number (unless
// the file patches it in) and its model. Says why when it does not.
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird, Module& module, unsigned int serial) {
  const auto mismatch = [&] {
    display.failure("bird_file_mismatch", "Birdfile failed validation");
    return false;
  };
  // An empty file has nothing to check against, so it counts as a mismatch.
  if (bird.BlockCount() == 0) return mismatch();
  // A file that carries a serial-number block gets the serial patched in before connecting, so its
  // own serial is not compared here.
  if (!bird.HasSerialNumberBlock() && !bird.ValidateSerialNumber(serial)) return mismatch();
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32_t connected = 0;
  // The serial is read back from the module itself, which catches a connection that reached a
  // different device than the one asked for.
  const aErr serialError = system.getSerialNumber(&connected);
  if (_unanswered(display, "serial number", serialError)) return false;
  if (connected != serial) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
             static_cast<int>(serialError));
    return mismatch();
  }
  uint8_t model = 0;
  const aErr modelError = system.getModel(&model);
  if (_unanswered(display, "model", modelError)) return false;
  const char* name = aDefs_GetModelName(model);
  if (!bird.ValidateModel(name)) {
    display.failure("bird_file_mismatch", "Connected device model and Bird file model do not match [%s] (%d)",
                    name, static_cast<int>(modelError));
    return mismatch();
  }
  return true;
}

// What the outcome tells of the module before it changes: its build and model.
void _identify_module(Module& module, UpdateOutcome& outcome) {
  // A build of 0 is taken as unknown and leaves previousBuild as it was. A model that cannot be
  // read leaves outcome.model as it was too.
  if (const uint32_t running = _module_build(module); running != 0) outcome.previousBuild = running;
  SystemClass system;
  system.init(&module, 0);
  uint8_t model = 0;
  if (system.getModel(&model) == aErrNone) outcome.model = aDefs_GetModelName(model);
}

// Reaches the module directly (over USB, else TCP/IP) or through the router.
aErr _connect_module(Updater& updater, UpdaterDisplayInterface& display, Module& target, unsigned int serial,
                     unsigned int routerSerial) {
  // Sharing is disabled before any connect attempt, and a failure there ends the call with its
  // error.
  if (const aErr err = _disableShare(target, display); err != aErrNone) return err;
  if (routerSerial != 0) return _connect_through_router(updater, display, target, serial, routerSerial);
  aErr err = target.connect(USB, serial);
  if (err == aErrNotFound) err = target.connect(TCPIP, serial);
  if (err != aErrNone) {
    display.failure("module_not_found", "Failed to connect to module [%08X]", serial);
    // Only the direct path also reports on USB permission; the router path does not.
    _report_usb_permission(display);
  }
  return err;
}

// Whether the update ends before anything is sent: a module that already
// runs the build (unless every module is to be updated), or a dry run.
bool _settled_without_transfer(UpdaterDisplayInterface& display, UpdateMode mode, UpdateOutcome& result) {
  // Example: with build 120 running and 120 asked, Always still transfers, while any other mode
  // stops as Current. With a different build, SkipCurrent goes on to transfer and any other mode
  // stops as WouldUpdate.
  if (mode == UpdateMode::Always) return false;
  if (result.previousBuild == result.build) {
    display.message(UpdaterDisplayInterface::info, "Module %08X already runs build %u: left as it is", result.serial,
                    result.build);
    result.result = UpdateOutcome::Result::Current;
    return true;
  }
  if (mode == UpdateMode::SkipCurrent) return false;
  display.message(UpdaterDisplayInterface::info, "Module %08X would be updated to build %u", result.serial,
                  result.build);
  result.result = UpdateOutcome::Result::WouldUpdate;
  return true;
}

}  // namespace

bool Updater::_weigh_download(unsigned int serial, unsigned int build, unsigned char moduleAddress,
                              unsigned int routerSerial, UpdateOutcome& result) {
  // Without a build the server is asked. A failed query and an unparsable reply both leave 0 and
  // end the call.
  if (build == 0) {
    std::string serverBuild, firmware;
    if (UpdateServerRequest::QueryBuild(serial, serverBuild, firmware, serverUrl.c_str()))
      build = _parse_build(serverBuild).value_or(0);
    if (build == 0) {
      display.failure("build_not_found", "No build information for device");
      return false;
    }
  }
  result.build = build;
  // No bird file is opened on this path: the dry run only connects, reads the module's build and
  // model, and compares them with the chosen build.
  Module target(moduleAddress);
  if (_connect_module(*this, display, target, serial, routerSerial) != aErrNone) return false;
  _identify_module(target, result);
  // The mode is fixed to DryRunWithDownload, so the result is Current or WouldUpdate, never a
  // transfer.
  return _settled_without_transfer(display, UpdateMode::DryRunWithDownload, result);
}

BirdFile Updater::load_bird(const char* action, const std::string& birdFile, unsigned int serial, unsigned int build,
                            bool allowDownload) {
  // The store is opened even when a file path is given, so an unusable store directory fails the
  // load either way, with an empty BirdFile.
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updaterDirectory, "load_bird");
  if (!store) return BirdFile();
  if (!birdFile.empty()) {
    display.message(UpdaterDisplayInterface::info, "%s from Birdfile: %s", action, birdFile.c_str());
    return _load_verified_bird(display, birdFile);
  }
  // The device's entry holds builds as files named after them; for example, build 4711 is read
  // from 4711.bird.
  UpdaterStoreItem device = store->AddDevice(serial);
  display.message(UpdaterDisplayInterface::info, "%s firmware with build: %u", action, build);
  const std::string fileName = std::to_string(build) + ".bird";
  // A stored file that cannot be read is fetched again (when allowed); one
  // that reads but fails verification is refused, never replaced unasked.
  BirdFile stored;
  try {
    stored = device.ReadBirdFile(fileName.c_str());
  } catch (const std::runtime_error&) {
    // With downloads off, the read error becomes a plain runtime_error, which Update_Firmware
    // reports as an invalid bird file.
    if (!allowDownload) throw std::runtime_error("Error reading birdfile");
    display.message(UpdaterDisplayInterface::info, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    // A second read failure after the download goes to the caller as it is.
    stored = device.ReadBirdFile(fileName.c_str());
  }
  return _verified_bird(display, std::move(stored));
}

bool Updater::Update_Firmware(unsigned int serial, unsigned int build, std::string birdFile,
                              unsigned char moduleAddress, unsigned int routerSerial, bool override,
                              UpdateOutcome* outcome, UpdateMode mode) {
  // A caller that passes no outcome still gets one filled in locally, so the code below never
  // checks for null. It starts as Failed, so every early return reports failure.
  UpdateOutcome ignored;
  UpdateOutcome& result = outcome != nullptr ? *outcome : ignored;
  result.serial = serial;
  result.result = UpdateOutcome::Result::Failed;
  if (serial == 0) {
    display.failure("no_device", "Update command must specify the specific device");
    return false;
  }
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updaterDirectory, "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem device;
  bool stored = false;
  // stored records whether the device already had an entry; at the end it decides whether one must
  // be made before the transfer is recorded.
  if (!_findDevice(display, *store, serial, device, stored)) return false;
  // The timer starts before the build is chosen, so the reported update time includes server
  // queries and file loading.
  const unsigned long start = aTime_GetMSTicks();
  if (mode == UpdateMode::DryRunWithDownload && birdFile.empty())
    return _weigh_download(serial, build, moduleAddress, routerSerial, result);

  // With neither file nor build, the source is tried in order: the server's build if its file is
  // already stored, then LATEST_DOWNLOAD, then LATEST_TRANSFER. Example: the server says 130 but
  // 130.bird cannot be read, LATEST_DOWNLOAD is 0 and LATEST_TRANSFER is 125, so build 125 is
  // used.
  if (birdFile.empty() && build == 0) {
    std::string serverBuild, firmware;
    UpdateServerRequest::QueryBuild(serial, serverBuild, firmware, serverUrl.c_str());
    build = _build_or_zero(serverBuild);
    if (build != 0) {
      try {
        // This read only checks that the file is there and readable; load_bird below reads it
        // again.
        device.ReadBirdFile((std::to_string(build) + ".bird").c_str());
      } catch (const std::runtime_error&) {
        build = 0;
        display.message(UpdaterDisplayInterface::info,
                        "New firmware is available.  Updater will proceed if valid firmware is found locally.");
      }
    }
    // Because the assignment sits inside the condition, the attribute is read only while build is
    // still 0. The message shows only when the attribute yields a build.
    if (build == 0 && (build = static_cast<unsigned>(device.attributes.GetInt("LATEST_DOWNLOAD", 0))) != 0)
      display.message(UpdaterDisplayInterface::info, "Updating with the Latest Download");
    if (build == 0 && (build = static_cast<unsigned>(device.attributes.GetInt("LATEST_TRANSFER", 0))) != 0)
      display.message(UpdaterDisplayInterface::info, "Updating with the Latest Transfer");
    if (build == 0) {
      display.failure("build_not_found", "Could not find valid build for this device.");
      return false;
    }
  }

  BirdFile bird;
  try {
    // Downloads are not allowed here, so a missing stored file fails the update instead of being
    // fetched.
    bird = load_bird("Updating", birdFile, serial, build, false);
  } catch (const BirdFileRefused&) {
    // Caught before runtime_error, so a refused file returns without the generic load failure
    // message.
    return false;
  } catch (const std::runtime_error&) {
    display.failure("bird_file_invalid", "Failed to load bird file");
    return false;
  }
  // A file without firmware would leave the module rebooted into nothing new, reported as updated.
  if (bird.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE).empty()) {
    display.failure("bird_file_invalid", "Bird file %s holds no firmware", bird.Path().c_str());
    return false;
  }
  // The patch is made in memory before connecting, which is why validation skips the serial
  // compare for such files.
  if (bird.HasSerialNumberBlock()) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!bird.ReplaceSerialNumber(serial)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }

  // The file's own build wins over the requested one when it has one, so result.build names what
  // is actually sent.
  result.build = bird.GetBuild() != 0 ? bird.GetBuild() : build;

  // From here on Ctrl-C stops the transfer between packets.
  UpdateInterruptGuard interruptible;
  bool loaderStarted = false;
  Module target(moduleAddress);
  aErr err = _connect_module(*this, display, target, serial, routerSerial);
  // Each later step runs only while err is still aErrNone, so the first failure or cancel skips
  // everything up to the single error branch below.
  if (err == aErrNone && _update_interrupted()) err = aErrCancel;
  // override skips validation entirely. A failed validation returns at once, having already shown
  // why.
  if (err == aErrNone && !override && !_validate_birdfile(display, bird, target, serial)) return false;
  // Identifying the module costs queries, so it is skipped when no outcome is read and Always
  // needs no comparison.
  if (err == aErrNone && (outcome != nullptr || mode != UpdateMode::Always)) _identify_module(target, result);
  if (err == aErrNone && _settled_without_transfer(display, mode, result)) return true;
  if (err == aErrNone) {
    err = _transfer_loader(display, target, bird);
    // loaderStarted chooses the interruption message: once the loader transfer succeeded, the
    // module is treated as no longer in its firmware.
    loaderStarted = err == aErrNone;
  }
  // A loader that answered LOAD may still drop its link as it takes over.
  if (err == aErrNone && !target.isConnected()) {
    // The last argument is true only when the module was reached directly, with routerSerial 0.
    err = _await_return(target, serial, Restart::IntoLoader, routerSerial == 0);
    if (err == aErrTimeout) display.failure("module_lost", "The module did not come back after LOAD");
  }
  if (err == aErrNone && _update_interrupted()) err = aErrCancel;
  // routerSerial != 0 tells the firmware transfer that it goes through a router.
  if (err == aErrNone) err = _transfer_firmware(display, target, bird, routerSerial != 0, ueiBytesLoad);
  // Only a module that runs again after REBOOT has taken the new firmware.
  if (err == aErrNone) {
    err = _await_return(target, serial, Restart::IntoFirmware, routerSerial == 0);
    if (err == aErrTimeout) display.failure("module_lost", "The module did not come back after REBOOT");
  }
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(err));
    // Only a cancel gets its own message here; no other error is reported at this point.
    if (err == aErrCancel) {
      display.failure("interrupted",
                      loaderStarted ? "Update interrupted: the module stays in its loader and can be updated again"
                                    : "Update interrupted before the loader started: the module still runs its "
                                      "firmware");
    }
    return false;
  }

  // A run from the store records the file name in the same <build>.bird form that load_bird reads.
  if (birdFile.empty()) birdFile = std::to_string(build) + ".bird";
  // The record goes into the device's own entry, made now if it had none.
  if (!stored) {
    try {
      UpdaterStoreItem added = store->AddDevice(serial);
      // Whatever attributes the looked-up item held are copied into the new entry before it
      // replaces that item.
      added.attributes.Add(device.attributes);
      device = std::move(added);
    } catch (const std::runtime_error&) {
      display.failure("store_failed", "Could not record the update: no store entry for %08X", serial);
      return false;
    }
  }
  device.attributes.Add("LATEST_TRANSFER", birdFile);
  device.attributes.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeStamp());
  device.attributes.Save(nullptr);
  // Save gives no result of its own; a change flag still set after saving is taken as a failed
  // write.
  if (device.attributes.IsChanged()) {
    display.failure("store_failed", "Could not record the update in %s",
                    device.attributes.FileName().c_str());
    return false;
  }
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  // Example: 12345 ms elapsed shows as 12.3450 sec.
  display.message(UpdaterDisplayInterface::info, "Update time: %.4f sec",
                  static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
  result.result = UpdateOutcome::Result::Updated;
  return true;
}
