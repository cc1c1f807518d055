// Downloading one firmware build from the update server into the store.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "firmware/BirdVerification.h"
#include "log/Log.h"
#include "server/TransferMeter.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"
#include "store/KeyValueStore.h"
#include "updater/BuildNumber.h"
#include "updater/StoreAccess.h"
#include "updater/Updater.h"

namespace {

constexpr auto kSpinnerStep = std::chrono::milliseconds(100);
constexpr const char* kSpinnerLabel = "Downloading";

// The answer's bytes so far, once the server has announced how many come.
void _show_download(UpdaterDisplayInterface& display, const TransferMeter& meter) {
  const uint64_t total = meter.expected.load();
  if (total != 0) display.download_progress(std::min(meter.received.load(), total), total);
}

// Runs GetBuild on a worker thread while the main thread turns the spinner
// and shows how far the answer has come; the worker's result comes back
// through a one-shot promise. `bird` and `meter` are the worker's until it
// has been joined (the meter only written by it).
bool _fetch_bird(UpdaterDisplayInterface& display, unsigned int serial, const std::string& firmware,
                 const std::string& build, std::string& bird, const std::string& url, bool noCal) {
  std::promise<bool> done;
  std::future<bool> result = done.get_future();
  TransferMeter meter;
  std::thread worker;
  try {
    worker = std::thread([serial, firmware, build, &bird, &url, noCal, &meter, promise = std::move(done)]() mutable {
      try {
        promise.set_value(UpdateServerRequest::GetBuild(serial, firmware.c_str(), build.c_str(), bird, url.c_str(),
                                                        noCal, &meter));
      } catch (const std::exception&) {
        promise.set_value(false);  // out of memory while holding the answer
      }
    });
  } catch (const std::system_error&) {
    return false;  // no thread to be had: the download fails like a transfer would
  }
  display.update_spinner(true, kSpinnerLabel);
  while (result.wait_for(kSpinnerStep) != std::future_status::ready) {
    _show_download(display, meter);
    display.update_spinner(true, kSpinnerLabel);
  }
  _show_download(display, meter);  // the last figures: the whole answer when it came
  display.update_spinner(false, kSpinnerLabel);
  const bool fetched = result.get();
  worker.join();
  return fetched;
}

}  // namespace

unsigned int Updater::Download_Firmware(unsigned int serial, std::string build, bool override, bool flag) {
  unsigned int buildNumber = 0;
  if (!build.empty()) {
    const std::optional<unsigned int> number = _parse_build(build);
    if (!number) {
      display.failure("invalid_build", "Build number '%s' must be an number", build.c_str());
      return 0;
    }
    buildNumber = *number;
  }
  if (serial == 0) {
    display.failure("no_device", "Serial Number must be non-zero");
    return 0;
  }
  if (!UpdateServerRequest::ping(serverUrl.c_str())) {
    display.failure("server_unreachable", "Server request failed for %s", serverUrl.c_str());
    return 0;
  }
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updaterDirectory, "Download_Firmware");
  if (!store) return 0;

  UpdaterStoreItem device;
  bool found = false;
  if (!_findDevice(display, *store, serial, device, found)) return 0;
  if (!found) {
    Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    try {
      device = store->AddDevice(serial);
    } catch (const std::runtime_error&) {
      display.failure("store_failed", "Could not create directory for storing BIRD file");
      return 0;
    }
  }

  std::string serverBuild, firmware;
  if (!UpdateServerRequest::QueryBuild(serial, serverBuild, firmware, serverUrl.c_str())) {
    display.failure("build_not_found", "No build information for device");
    return 0;
  }
  if (buildNumber == 0) {
    // A current build that is no number names no file to store.
    const std::optional<unsigned int> current = _parse_build(serverBuild);
    if (!current || *current == 0) {
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", serverBuild.c_str());
      display.failure("build_not_found", "No build information for device");
      return 0;
    }
    buildNumber = *current;
  }

  display.message(UpdaterDisplayInterface::info, "Retrieving build %u", buildNumber);
  if (override) {
    display.message(UpdaterDisplayInterface::info, "Override specified, skipping validation of build %u",
                    buildNumber);
  } else {
    display.message(UpdaterDisplayInterface::info, "Validating build %u with server", buildNumber);
    if (!_valid_build(serial, buildNumber, serverUrl.c_str())) {
      display.failure("build_not_found", "No valid build %u", buildNumber);
      return 0;
    }
    display.message(UpdaterDisplayInterface::info, "Build %u is valid", buildNumber);
  }

  build = std::to_string(buildNumber);
  std::string bird;
  if (!_fetch_bird(display, serial, firmware, build, bird, serverUrl, flag))
    display.failure("download_failed", "Download failed");
  if (bird.empty()) {
    display.failure("download_failed", "Failed to retrieve a valid BIRD file");
    return 0;
  }

  // A file that does not decode or cannot be stored is no download: nothing
  // is recorded, so a later update never picks a missing or broken image.
  // The image is decoded where its text was: a second buffer of megabytes
  // would only cost time.
  if (!base64_decode_in_place(bird)) {
    display.failure("download_invalid", "Failed to decode BIRD file");
    return 0;
  }
  // Checked before it replaces anything, as a file is before it reaches a module.
  if (!VerifyBirdImage(reinterpret_cast<const unsigned char*>(bird.data()), bird.size()).Good()) {
    display.failure("download_invalid", "Downloaded build %s is not a valid bird file", build.c_str());
    return 0;
  }
  const std::string now = KeyValueStore::TimeStamp();
  const std::string fileName = build + ".bird";
  const aErr written =
      device.WriteFile(fileName.c_str(), reinterpret_cast<const unsigned char*>(bird.data()), bird.size());
  if (written != aErrNone) {
    display.failure("store_failed", "Failed to write file with %d", static_cast<int>(written));
    return 0;
  }
  device.attributes.Add("LATEST_DOWNLOAD", fileName);
  device.attributes.Add("LAST_DOWNLOAD_DATE", now);
  if (!device.attributes.Save(nullptr)) {
    display.failure("store_failed", "Could not record the download in %s",
                    device.attributes.FileName().c_str());
    return 0;
  }
  return buildNumber;
}

bool Updater::_valid_build(unsigned int serial, unsigned int build, const char* url) {
  std::map<std::string, std::string> builds;
  if (!UpdateServerRequest::GetBuildList(serial, builds, url)) return false;
  for (const auto& entry : builds)
    if (_build_or_zero(entry.first) == build) return true;
  return false;
}
