/*
 * Decides which modules a fleet run covers, fills a FleetRequest from the parameters and runs
 * Update_Fleet. With --json, a JsonFleetReporter turns each module's result into events; otherwise
 * a FleetConsole draws status lines and prints the summary. The exit status is derived from how
 * many outcomes failed.
 */
#include "app/FleetRun.h"

#include <algorithm>
#include <vector>

#include "app/CommandReport.h"
#include "app/FleetConsole.h"
#include "app/JsonFleetReporter.h"
#include "updater/Updater.h"

namespace {

// The exit status when at least one module failed and at least one did not.
constexpr int kSomeFailed = 3;

// The modules the run is for: those listed, or every module that discovery
// finds on the transport chosen (behind the router, with -r). Behind a
// router their addresses are learned here, in one scan of its network,
// rather than by every module's update at once.
void _fleet_modules(Updater& updater, const Parameters& params, FleetRequest& request,
                    std::vector<std::string>& models) {
  // Without -a or a router there is no discovery: the run covers the listed serials, or the single
  // -d serial, and models and addresses stay empty.
  if (!params.allModules && params.routerSerial == 0) {
    request.serials = params.serialList.empty() ? std::vector<uint32_t>{params.serialNumber} : params.serialList;
    return;
  }
  // The transport is used for discovery only when it was given and is not RECOVER_TRANSPORT;
  // without a router, an INVALID type is searched as USB.
  const auto type = static_cast<linkType>(
      params.transportGiven && params.transport != RECOVER_TRANSPORT ? params.transport : TRANSPORT_INVALID);
  const std::vector<DeviceInfo> found = params.routerSerial != 0
                                            ? updater.Discover_WFNetwork_Devices(params.routerSerial, type)
                                            : updater.Discover_Devices(type == INVALID ? USB : type);
  const auto lookup = [&](uint32_t serial) {
    return std::find_if(found.begin(), found.end(),
                        [serial](const DeviceInfo& device) { return device.spec.serialNumber == serial; });
  };
  std::vector<uint32_t> wanted;
  if (params.allModules) {
    for (const DeviceInfo& device : found) wanted.push_back(device.spec.serialNumber);
  } else {
    wanted = params.serialList.empty() ? std::vector<uint32_t>{params.serialNumber} : params.serialList;
  }
  for (const uint32_t serial : wanted) {
    // Duplicates are skipped, so a list of 5, 7, 5 yields 5, 7. Serials, models and addresses are
    // pushed together and stay parallel.
    if (std::find(request.serials.begin(), request.serials.end(), serial) != request.serials.end()) continue;
    const auto device = lookup(serial);
    request.serials.push_back(serial);
    models.push_back(device != found.end() ? device->modelName : std::string());
    // An address is carried only behind a router; a module that discovery did not find gets 0.
    request.addresses.push_back(device != found.end() && params.routerSerial != 0
                                    ? static_cast<uint8_t>(device->address)
                                    : 0);
  }
}

}  // namespace

int _run_fleet(UpdaterDisplayInterface& display, CommandReport& report, JsonEvents* events, Updater& updater,
               const Parameters& params, const std::string& directory) {
  std::vector<std::string> models;
  FleetRequest request;
  _fleet_modules(updater, params, request, models);
  if (request.serials.empty()) {
    display.failure("no_modules", "No modules found to update");
    return 1;
  }
  request.serverUrl = params.serverUrl;
  request.directory = directory;
  request.jobs = params.jobs;
  // One module's -G has run already as the command's own branch, unless this is a dry run.
  request.download = (params.Fleet() || params.dryRun) && params.commands.IsSet(COMMAND_GET_BUILD);
  request.install = params.commands.IsSet(COMMAND_UPDATE);
  request.build = params.buildNumber;
  request.birdFile = params.birdFile;
  request.routerSerial = params.routerSerial;
  request.override = params.overrideChecks;
  request.ueiBytes = params.useUEIBytes;
  // A dry run takes precedence over skipping current modules, which takes precedence over updating
  // always.
  request.mode = params.dryRun        ? UpdateMode::DryRun
                 : params.skipCurrent ? UpdateMode::SkipCurrent
                                      : UpdateMode::Always;

  std::vector<UpdateOutcome> outcomes;
  // The JSON path takes its outcomes from the reporter rather than from Update_Fleet's return
  // value, because the reporter's copies carry the filled-in error codes and messages.
  if (events != nullptr) {
    JsonFleetReporter reporter(*events, report, directory, request.serials.size(), request.install);
    Update_Fleet(request, reporter);
    outcomes = reporter.reported();
  } else {
    FleetConsole console(request.serials, models);
    outcomes = Update_Fleet(request, console);
    console.summary(outcomes);
  }

  // For example, one failure among four outcomes returns 3, and four failures among four return 1.
  // An empty outcome list was ruled out above, so front() is valid when every outcome failed.
  const auto failed = static_cast<size_t>(std::count_if(outcomes.begin(), outcomes.end(), [](const UpdateOutcome& o) {
    return o.result == UpdateOutcome::Result::Failed;
  }));
  if (failed == 0) return 0;
  if (failed < outcomes.size()) return kSomeFailed;
  const UpdateOutcome& first = outcomes.front();
  // A single module's failure is reported with its own code and message; several all-failed
  // modules get one generic code.
  if (outcomes.size() == 1)
    report.command_done(false, first.errorCode.c_str(), first.errorMessage.c_str());
  else
    report.command_done(false, request.install ? "update_failed" : "download_failed", "No module succeeded");
  return 1;
}
