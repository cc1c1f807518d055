#include "updater/FleetUpdate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "updater/BuildNumber.h"
#include "updater/UpdateInterrupt.h"
#include "updater/Updater.h"

namespace {

// One module: the download (when asked; a failed one still lets the update
// run with the build the store chooses, as for a single module), then the update.
UpdateOutcome _run_module(const FleetRequest& request, size_t index, UpdaterDisplayInterface& display) {
  const uint32_t serial = request.serials[index];
  const uint8_t address = index < request.addresses.size() ? request.addresses[index] : 0;
  const auto start = std::chrono::steady_clock::now();
  UpdateOutcome outcome;
  outcome.serial = serial;
  Updater updater(request.serverUrl.c_str(), request.directory.c_str(), display);
  updater.Set_UEIBytes_Load(request.ueiBytes);
  std::string build = request.build;
  bool ok = true;
  const bool dryRun = request.mode == UpdateMode::DryRun;
  if (request.download && !dryRun) {
    outcome.downloaded = updater.Download_Firmware(serial, build, request.override, false);
    if (outcome.downloaded != 0) build = std::to_string(outcome.downloaded);
    ok = outcome.downloaded != 0;
    outcome.build = outcome.downloaded;
    outcome.result = ok ? UpdateOutcome::Result::Updated : UpdateOutcome::Result::Failed;
  }
  if (request.install) {
    ok = updater.Update_Firmware(serial, build.empty() ? 0 : _parse_build(build).value_or(0), request.birdFile, address,
                                 request.routerSerial, request.override, &outcome,
                                 request.download && dryRun ? UpdateMode::DryRunWithDownload : request.mode);
  }
  if (!ok) outcome.result = UpdateOutcome::Result::Failed;
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return outcome;
}

}  // namespace

std::vector<UpdateOutcome> Update_Fleet(const FleetRequest& request, FleetReporter& reporter) {
  std::vector<UpdateOutcome> outcomes(request.serials.size());
  // One guard for the whole run: Ctrl-C between two modules' updates must
  // not find the default action back in place.
  UpdateInterruptGuard interruptible;
  std::atomic<size_t> next{0};
  const auto worker = [&] {
    for (size_t index = next++; index < request.serials.size(); index = next++) {
      const uint32_t serial = request.serials[index];
      UpdaterDisplayInterface& display = reporter.started(index, serial);
      if (_update_interrupted()) {
        outcomes[index].serial = serial;
        display.failure("interrupted", "Update interrupted before it started: module %08X was not touched", serial);
      } else {
        // A worker's exception would end the whole process: it ends only its module.
        try {
          outcomes[index] = _run_module(request, index, display);
        } catch (const std::exception& e) {
          outcomes[index].serial = serial;
          display.failure("update_failed", "The update of module %08X stopped: %s", serial, e.what());
        }
      }
      reporter.finished(index, outcomes[index]);
    }
  };
  const size_t workers = std::clamp<size_t>(request.jobs, 1, std::max<size_t>(request.serials.size(), 1));
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t i = 1; i < workers; ++i) threads.emplace_back(worker);
  worker();
  for (std::thread& thread : threads) thread.join();
  return outcomes;
}
