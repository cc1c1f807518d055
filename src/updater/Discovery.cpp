// The discovery flows: every module reachable over USB and/or TCP/IP, or every
// module behind one router on its I2C network. Each module found is connected,
// asked for its version, addresses and build, and disconnected again.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "log/Log.h"
#include "common/aDefs.h"
#include "common/aVersion.h"
#include "common/discover.h"
#include "cpp/I2CClass.h"
#include "cpp/Module.h"
#include "cpp/SystemClass.h"
#include "updater/DisableShare.h"
#include "updater/ModuleBuild.h"
#include "updater/Updater.h"
#include "updater/UsbPermission.h"

using Quorvant::Wrenfield::I2CClass;
using Quorvant::Wrenfield::Module;
using Quorvant::Wrenfield::SystemClass;

namespace {

constexpr uint32_t kDiscoveryInterface = 0x0100007F;  // 127.0.0.1 as stored in a socket address
constexpr uint8_t kDefaultModuleAddress = 2;
constexpr uint8_t kAnyModel = 0;
constexpr uint8_t kI2CSpeed = 3;
constexpr uint8_t kFirstProbeAddress = 2;
constexpr uint8_t kLastProbeAddress = 252;

// The serial number sought and the transport it turned up on; found stays INVALID until a callback
// matches.
struct LinkSearch {
  uint32_t serialNumber;
  linkType found;
};

// Copies each reported link spec into a new DeviceInfo in the vector behind reference; only spec
// is filled here, the other fields are filled later by Discover_Devices.
bool _discovered_device(const linkSpec* spec, bool* counted, void* reference) {
  auto* devices = static_cast<std::vector<DeviceInfo>*>(reference);
  DeviceInfo info;
  info.spec = *spec;
  devices->push_back(info);
  *counted = true;
  return true;
}

// A mismatch returns true and leaves found as it is; a match stores the spec's transport and
// returns false, as the stop signal that ends the search.
bool _discovered_link(const linkSpec* spec, bool* counted, void* reference) {
  auto* search = static_cast<LinkSearch*>(reference);
  *counted = true;
  if (spec->serialNumber != search->serialNumber) return true;
  Log::log(DEBUG_Network_Link, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
           static_cast<int>(spec->type));
  search->found = spec->type;
  return false;
}

// USB is searched first and TCP/IP only when USB had no match, so a module on both is reported as
// USB; INVALID when neither transport reports the serial.
linkType _discover_link_type(uint32_t serial) {
  LinkSearch search{serial, INVALID};
  aDiscovery_EnumerateModules(USB, _discovered_link, &search, kDiscoveryInterface);
  if (search.found == INVALID) aDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, kDiscoveryInterface);
  return search.found;
}

// Reads the firmware version, then the module and router addresses, through the system entity; it
// stops at the first failing query, leaving the later fields as they were, and returns that error.
aErr _get_version(Module& module, DeviceInfo& info) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t version = 0;
  aErr err = system.getVersion(&version);
  if (err != aErrNone) return err;
  info.major = static_cast<uint8_t>(aVersion_ParseMajor(version));
  info.minor = static_cast<uint8_t>(aVersion_ParseMinor(version));
  info.patch = aVersion_ParsePatch(version);
  uint8_t address = 0;
  if ((err = system.getModule(&address)) != aErrNone) return err;
  info.spec.moduleAddress = address;
  if ((err = system.getRouter(&address)) != aErrNone) return err;
  info.spec.routerAddress = address;
  return aErrNone;
}

// Asks one module behind the router for its identity; false when nobody
// usable answers at that address.
bool _probe_network_address(Module& router, const linkSpec& routerSpec, uint8_t address, UpdaterDisplayInterface& display,
                            DeviceInfo& info) {
  // A module object at the probed address, with sharing disabled before it connects through the
  // router's link.
  Module target(address, false, kAnyModel);
  _disableShare(target, display);
  if (target.connectThroughLinkModule(&router) != aErrNone) return false;
  SystemClass system;
  system.init(&target, 0);
  uint32_t serial = 0;
  if (system.getSerialNumber(&serial) != aErrNone) {
    target.disconnect();
    return false;
  }
  Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
  // The module is reached over the router's transport, at the router's link.
  memcpy(&info.spec.ipAddress, &routerSpec.ipAddress, sizeof(linkSpec) - offsetof(linkSpec, ipAddress));
  info.spec.type = routerSpec.type;
  info.spec.serialNumber = serial;
  info.spec.routerAddress = router.getModuleAddress();
  info.spec.routerSerialNumber = routerSpec.serialNumber;
  info.address = address;
  // Build, version and model are each read; a version error is kept in info.error and a model
  // error replaces it, but the module still counts as found.
  info.build = _module_build(target);
  info.error = _get_version(target, info);
  uint8_t model = 0;
  if (const aErr err = system.getModel(&model); err != aErrNone) {
    info.error = err;
  } else {
    info.spec.model = model;
    info.modelName = aDefs_GetModelName(model);
  }
  target.disconnect();
  return true;
}

}  // namespace

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
  std::vector<DeviceInfo> devices;
  // INVALID means both USB and TCP/IP, enumerated in that order into one vector; any other type is
  // enumerated alone.
  const std::vector<linkType> transports = type == INVALID ? std::vector<linkType>{USB, TCPIP} : std::vector{type};
  for (const linkType transport : transports)
    aDiscovery_EnumerateModules(transport, _discovered_device, &devices, kDiscoveryInterface);
  if (std::find(transports.begin(), transports.end(), USB) != transports.end()) _report_usb_permission(display);

  // Each module is connected from its own spec; a failed share setting or connect skips it with
  // build and version unread, and only a failed connect leaves its error in info.error.
  for (DeviceInfo& info : devices) {
    info.modelName = aDefs_GetModelName(info.spec.model);
    Module module(kDefaultModuleAddress, kAnyModel);
    if (_disableShare(module, display) != aErrNone) continue;
    info.error = module.connectFromSpec(info.spec);
    if (info.error != aErrNone) continue;
    info.build = _module_build(module);
    info.error = _get_version(module, info);
    module.disconnect();
  }
  return devices;
}

std::vector<DeviceInfo> Updater::Discover_WFNetwork_Devices(unsigned int routerSerial, linkType type) {
  std::vector<DeviceInfo> devices;
  // With no type given, the router's transport is looked up by its serial number.
  if (type == INVALID) type = _discover_link_type(routerSerial);
  linkSpec* found = aDiscovery_FindModule(type, routerSerial, kDiscoveryInterface);
  if (found == nullptr) return devices;
  // The spec is copied before aLinkSpec_Destroy frees the one discovery returned.
  const linkSpec routerSpec = *found;
  aLinkSpec_Destroy(&found);
  Log::log(DEBUG_Updater, "Found Link Module");

  Module router(kDefaultModuleAddress, kAnyModel);
  if (_disableShare(router, display) != aErrNone) return devices;
  if (const aErr err = router.connectFromSpec(routerSpec); err != aErrNone) {
    display.failure("module_unreachable", "Error %d on connectFromSpec", static_cast<int>(err));
    return devices;
  }
  SystemClass routerSystem;
  routerSystem.init(&router, 0);
  // routeToMe(1) is undone by routeToMe(0) once the probing ends; if it fails, the router is
  // disconnected and no devices are returned.
  if (const aErr err = routerSystem.routeToMe(1); err != aErrNone) {
    display.failure("module_unreachable", "Error %d on route to me", static_cast<int>(err));
    router.disconnect();
    return devices;
  }
  I2CClass bus;
  bus.init(&router, 0);
  bus.setSpeed(kI2CSpeed);

  // Even addresses from 2 to 252 are probed, skipping the router's own; a two-byte zero write that
  // fails means nothing answers at that address.
  for (unsigned address = kFirstProbeAddress; address <= kLastProbeAddress; address += 2) {
    if (address == router.getModuleAddress()) continue;
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
    uint8_t probe[2] = {0, 0};
    if (bus.write(static_cast<uint8_t>(address), sizeof probe, probe) != aErrNone) continue;
    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
    DeviceInfo info;
    if (_probe_network_address(router, routerSpec, static_cast<uint8_t>(address), display, info))
      devices.push_back(info);
  }
  // Each probed module has been disconnected already, so only the router's routing and link remain
  // to undo here.
  routerSystem.routeToMe(0);
  router.disconnect();
  return devices;
}
