// The tool's operations. Holds only the server URL, the store's root, the
// display and two flags; every operation builds what it needs and drops it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/discover.h"
#include "firmware/BirdFile.h"
#include "updater/DeviceInfo.h"
#include "updater/Fingerprint.h"
#include "updater/UpdateOutcome.h"

#include "updater/UpdaterDisplayInterface.h"

class Updater {
 public:
  Updater(const char* serverUrl, const char* updaterDirectory, UpdaterDisplayInterface& display);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void Set_UEIBytes_Load(bool enable) { ueiBytesLoad = enable; }

  // Downloads a build (decimal text; empty for the server's latest) into the
  // device's store directory. The build number stored, or 0 on failure.
  // `flag` is passed to the server as its no-calibration switch.
  unsigned int Download_Firmware(unsigned int serial, std::string build, bool override, bool flag);
  // Build number text to version text, as the server lists them; empty on failure.
  std::map<std::string, std::string> Get_BuildList(unsigned int serial);
  // The same for the bird files in the device's store directory.
  std::map<std::string, std::string> Get_BuildListLocal(unsigned int serial);
  // The device's feature token; empty on failure.
  std::string Get_JWT(unsigned int serial);

  // Every module on the transport (INVALID: USB, then TCP/IP), connected and
  // queried one after another.
  std::vector<DeviceInfo> Discover_Devices(linkType type);
  // The modules behind a router on its I2C network (the router not included).
  // INVALID: find out which transport the router answers on.
  std::vector<DeviceInfo> Discover_WFNetwork_Devices(unsigned int routerSerial, linkType type);

  // Installs a build in the module (directly, or through the router when
  // routerSerial is not 0) and records it in the device's store entry.
  // build 0: choose one; empty birdFile: take it from the store;
  // moduleAddress 0: learn it; override: skip the checks against the module.
  // `outcome`, when given, learns the builds before and after and the model.
  // With UpdateMode::SkipCurrent a module that already runs the build is
  // left untouched (reported as current, a success); a dry run goes as far
  // as reading the module's build and writes nothing.
  bool Update_Firmware(unsigned int serial, unsigned int build, std::string birdFile, unsigned char moduleAddress,
                       unsigned int routerSerial, bool override, UpdateOutcome* outcome = nullptr,
                       UpdateMode mode = UpdateMode::Always);
  // Opens the bird file to install: the path given, or the build in the
  // device's store directory (downloaded first when allowed). `action` starts
  // the info line. Throws std::runtime_error when there is none to be had,
  // BirdFileRefused (after saying why) when it fails verification.
  BirdFile load_bird(const char* action, const std::string& birdFile, unsigned int serial, unsigned int build,
                     bool allowDownload);

  // Reads the processor's fingerprint through its boot ROM: LPC ISP on the
  // serial port, else the i.MX serial download (port "USB": its HID
  // interface) and the live loader it starts, reset afterwards when asked.
  bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort, unsigned int serial,
                       const std::string& birdFile, unsigned int baudRate, bool resetAfter);
  // Reprograms a module whose firmware does not run through its boot ROM.
  bool Recover_Firmware(const std::string& serialPort, unsigned int build, unsigned int baudRate, unsigned int serial,
                        const std::string& birdFile, bool override);

 private:
  // A dry run of a download and update: the module's build against the one
  // the download would fetch (`build`, else the server's current).
  bool _weigh_download(unsigned int serial, unsigned int build, unsigned char moduleAddress, unsigned int routerSerial,
                       UpdateOutcome& result);
  // Whether the server's build list for the device holds `build`.
  bool _valid_build(unsigned int serial, unsigned int build, const char* url);

  std::string serverUrl;
  std::string updaterDirectory;
  UpdaterDisplayInterface& display;
  uint8_t processorType = 0;  // 1 i.MX, 2 LPC: meaningful only after Get_Fingerprint
  bool ueiBytesLoad = false;
};
