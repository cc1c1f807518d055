// Parses the command line, prepares the store's directory and runs the
// commands asked for, in their fixed order.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <cstring>
#include <memory>

#include "app/Banner.h"
#include "app/CLI_Display.h"
#include "app/CommandLine.h"
#include "app/CommandReport.h"
#include "app/FleetRun.h"
#include "app/JsonDisplay.h"
#include "app/JsonEvents.h"
#include "app/Usage.h"
#include "common/aDirectory.h"
#include "common/path.h"
#include "log/Log.h"
#include "store/UpdaterStore.h"
#include "updater/BuildNumber.h"
#include "updater/Updater.h"

namespace {

constexpr unsigned kStorageMode = 0755;

// -N reads the fingerprint as the ROM's default recovery module would be
// known, unless -d names the module (then a live loader of its own, -f, may
// be used, as recovery uses it).
constexpr unsigned int kDefaultRecoverySerial = 0xDEADDEAD;

// The directory that holds the store: -i DIR/updater, or ~/.quorvant/updater.
bool _storage_directory(UpdaterDisplayInterface& display, const Parameters& params, std::string& directory) {
  std::string base = params.updaterDirectory;
  if (base.empty()) {
    char home[2048];
    const aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", static_cast<int>(err));
      return false;
    }
    base = BuildPath(home, ".quorvant", nullptr);
  }
  directory = BuildPath(base.c_str(), "updater", nullptr);
  if (aDirectory_Ensure(directory.c_str(), kStorageMode) != aErrNone) {
    display.failure("store_failed", "Could not find updater directory at %s", directory.c_str());
    return false;
  }
  return true;
}

// -G: downloads the device's build into the store. On success the build
// stored becomes the one a following -U installs.
int _get_build(UpdaterDisplayInterface& display, CommandReport& report, Updater& updater, Parameters& params,
               const std::string& directory) {
  display.message(UpdaterDisplayInterface::info, "Retrieving firmware for device with serial number %08X",
                  params.serialNumber);
  if (params.buildNumber.empty()) {
    display.message(UpdaterDisplayInterface::info, "No build specified");
    display.message(UpdaterDisplayInterface::info, "Using Latest build");
  } else {
    display.message(UpdaterDisplayInterface::info, "Retrieving firmware build %s", params.buildNumber.c_str());
  }
  const unsigned int stored =
      updater.Download_Firmware(params.serialNumber, params.buildNumber, params.overrideChecks, false);
  report.command_done(stored != 0, "download_failed");
  if (stored == 0) return 1;
  params.buildNumber = std::to_string(stored);
  report.download(params.serialNumber, stored,
                  BuildPath(directory.c_str(), UpdaterStore::DeviceName(params.serialNumber).c_str(),
                            (params.buildNumber + ".bird").c_str(), nullptr));
  return 0;
}

// -D: the modules on one transport (USB unless -t names another), or those
// behind a router.
void _discover(UpdaterDisplayInterface& display, CommandReport& report, Updater& updater, const Parameters& params) {
  const auto type =
      static_cast<linkType>(params.transportGiven && params.transport != RECOVER_TRANSPORT ? params.transport : 0);
  if (params.routerSerial != 0) {
    display.message(UpdaterDisplayInterface::info, "Searching for Wrenfield Network devices connected to %08X",
                    params.routerSerial);
    report.devices(updater.Discover_WFNetwork_Devices(params.routerSerial, type), type);
    return;
  }
  display.message(UpdaterDisplayInterface::info, "Searching for Wrenfield devices");
  const linkType used = type == INVALID ? USB : type;
  report.devices(updater.Discover_Devices(used), used);
}

// -U: installs the build chosen (-b, the one -G just stored, or the flow's
// own choice) or the -f file in the device.
int _update(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params) {
  if (params.serialNumber == 0) {
    display.failure("no_device", "Must specify the specific device to be updated");
    return 1;
  }
  const unsigned int build = params.buildNumber.empty() ? 0 : _parse_build(params.buildNumber).value_or(0);
  return updater.Update_Firmware(params.serialNumber, build, params.birdFile, params.moduleAddress,
                                 params.routerSerial, params.overrideChecks)
             ? 0
             : 1;
}

// -B, -L and -J need a device; without one the run ends with the usage.
bool _device_given(UpdaterDisplayInterface& display, const Parameters& params, const char* command) {
  if (params.serialNumber != 0) return true;
  display.failure("no_device", "Error must supply a serial number for the %s command", command);
  _display_usage(false, false);
  return false;
}


// The commands asked for, as the start of a --json run names them.
std::string _command_names(const Parameters& params) {
  static const struct {
    uint32_t bit;
    const char* name;
  } kOrder[] = {{COMMAND_FINGERPRINT, "-N"}, {COMMAND_GET_BUILD, "-G"},         {COMMAND_DISCOVER, "-D"},
                {COMMAND_UPDATE, "-U"},      {COMMAND_LIST_BUILDS, "-B"},       {COMMAND_LIST_LOCAL_BUILDS, "-L"},
                {COMMAND_GET_JWT, "-J"}};
  std::string names;
  for (const auto& command : kOrder) {
    if (!params.commands.IsSet(command.bit)) continue;
    if (!names.empty()) names += ' ';
    names += command.name;
  }
  if (params.commands.IsSet(COMMAND_UPDATE) && params.transport == RECOVER_TRANSPORT) names += " -t RECOVER";
  return names;
}

// The run after a successful scan: storage, then the commands in their fixed order.
int _run(UpdaterDisplayInterface& display, CommandReport& report, JsonEvents* events, Parameters& params) {
  _display_app_version(display);

  if (params.commands.IsSet(COMMAND_HELP) || !params.commands.IsSet(COMMANDS_ANY)) {
    _display_notice(display);
    _display_usage(params.logMaskGiven, params.helpRequested);
    _release_params(&params);
    return 0;
  }

  std::string directory;
  if (!_storage_directory(display, params, directory)) return 1;
  Updater updater(params.serverUrl.c_str(), directory.c_str(), display);

  int result = 0;
  if (params.commands.IsSet(COMMAND_FINGERPRINT)) {
    if (params.serialPort.empty()) {
      display.failure("no_serial_port", "Must specify the serial port used for connecting");
      return 1;
    }
    Fingerprint fingerprint{};
    const unsigned int serial = params.serialNumber != 0 ? params.serialNumber : kDefaultRecoverySerial;
    if (updater.Get_Fingerprint(fingerprint, params.serialPort, serial, params.birdFile,
                                params.baudRate, true)) {
      report.fingerprint(fingerprint);
      report.command_done(true, "fingerprint_failed");
    } else {
      display.failure("fingerprint_failed", "Got no response from chip");
      report.command_done(false, "fingerprint_failed");
      result = 1;
    }
  }
  if (params.commands.IsSet(COMMAND_GET_BUILD) && !params.Fleet()) {
    if (params.serialNumber == 0) {
      display.failure("no_device", "-G must specify a specific device via -d");
      display.message(UpdaterDisplayInterface::error, "--help for usage information");
      return 1;
    }
    result = _get_build(display, report, updater, params, directory);
  }

  if (params.commands.IsSet(COMMAND_DISCOVER)) {
    _discover(display, report, updater, params);
    report.command_done(true, "discovery_failed");
    return 0;
  }
  const bool recovering = params.commands.IsSet(COMMAND_UPDATE) && params.transport == RECOVER_TRANSPORT;
  if (params.Fleet() && params.commands.IsSet(COMMAND_GET_BUILD | COMMAND_UPDATE) && !recovering)
    return _run_fleet(display, report, events, updater, params, directory);
  if (params.commands.IsSet(COMMAND_UPDATE)) {
    updater.Set_UEIBytes_Load(params.useUEIBytes);
    if (recovering) {
      const bool recovered = updater.Recover_Firmware(
          params.serialPort, params.buildNumber.empty() ? 0 : _parse_build(params.buildNumber).value_or(0),
          params.baudRate, params.serialNumber, params.birdFile, params.overrideChecks);
      report.command_done(recovered, "recovery_failed");
      return recovered ? 0 : 1;
    }
    // One module goes the fleet's way too when a program reads the run (the
    // same events as for many) or when the update may leave it untouched.
    if (params.serialNumber != 0 && (events != nullptr || params.skipCurrent || params.dryRun))
      return _run_fleet(display, report, events, updater, params, directory);
    const int updated = _update(display, updater, params);
    report.command_done(updated == 0, "update_failed");
    return updated;
  }
  if (params.commands.IsSet(COMMAND_LIST_BUILDS)) {
    if (!_device_given(display, params, "List Builds")) return 1;
    report.builds(updater.Get_BuildList(params.serialNumber), params.serialNumber, false);
    report.command_done(true, "server_failed");
    return 0;
  }
  if (params.commands.IsSet(COMMAND_LIST_LOCAL_BUILDS)) {
    if (!_device_given(display, params, "List Local Builds")) return 1;
    report.builds(updater.Get_BuildListLocal(params.serialNumber), params.serialNumber, true);
    report.command_done(true, "store_failed");
    return 0;
  }
  if (params.commands.IsSet(COMMAND_GET_JWT)) {
    if (!_device_given(display, params, "Get JWT")) return 1;
    report.token(params.serialNumber, updater.Get_JWT(params.serialNumber));
    report.command_done(true, "server_failed");
    return 0;
  }

  _release_params(&params);
  return result;
}

// --json is looked for before the scan, so that even a command line the
// scan refuses is answered in the form the caller reads.
bool _json_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--json") == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Parameters params;
  const bool json = _json_requested(argc, argv);
  CLI_Display text;
  JsonEvents events;
  JsonDisplay jsonDisplay(events);
  UpdaterDisplayInterface& display = json ? static_cast<UpdaterDisplayInterface&>(jsonDisplay) : text;
  const std::unique_ptr<CommandReport> report = json ? MakeJsonReport(events, jsonDisplay) : MakeTextReport(display);
  Log::SetOutput(stderr);

  const int scanned = _get_params(display, argc, argv, &params);
  if (json) events.start(_command_names(params));
  // Every command-line error ends here, those of a writing command read
  // strictly as well: the lines naming what was wrong, the version and notice
  // lines, the short usage, and exit 1 before anything is done.
  if (scanned != 0) {
    _display_app_version(display);
    _display_notice(display);
    _display_usage(false, false);
    _release_params(&params);
    report->command_done(false, "invalid_command_line");
    return report->finish(1);
  }
  return report->finish(_run(display, *report, json ? &events : nullptr, params));
}
