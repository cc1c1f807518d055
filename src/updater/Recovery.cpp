// Recovering a module through its processor's boot ROM: read the processor's
// fingerprint (LPC ISP on a serial port, else the i.MX serial download and
// the live loader it starts), learn the module and its build from the update
// server, then program the LPC flash through the ROM or hand the i.MX live
// loader the firmware stage of the upgrade protocol.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/aTime.h"
#include "cpp/Module.h"
#include "cpp/SystemClass.h"
#include "log/Log.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/NXPSerial.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "server/UpdateServerRequest.h"
#include "updater/DisableShare.h"
#include "updater/StoreAccess.h"
#include "updater/StageTally.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"
#include "updater/VerifiedBird.h"

using Quorvant::Wrenfield::Module;
using Quorvant::Wrenfield::SystemClass;

namespace {

constexpr unsigned int kDefaultSerial = 0xDEADDEAD;
constexpr unsigned short kImxVendor = 0x1FC9;
constexpr unsigned short kImxProduct = 0x0130;
constexpr const char* kHidPort = "USB";
constexpr unsigned int kDefaultStart = 0x20000400;
constexpr unsigned int kLpcChunk = 4096;
constexpr unsigned int kLastSector = 29;
constexpr unsigned int kFingerprintBaud = 115200;
constexpr int kConnectAttempts = 15;
constexpr unsigned int kConnectPauseMs = 1000;
constexpr uint8_t kIdentifierOption = 39;
constexpr uint8_t kLpcProcessor = 2;
constexpr uint8_t kImxProcessor = 1;
// The package the LPC programming step logs its failures under.
constexpr uint32_t kLpcFailures = 0x100;
// Said of a port where nothing answered as a boot ROM does: silence, or a
// stream of bytes that is no reply.
constexpr const char* kNoValidResponse = "No valid response from the boot ROM on %s";
constexpr int kLoaderIncomplete = 4;  // writeLoader: the final status is not "complete"

bool _get_fingerprint_lpc(const std::string& port, unsigned int baud, Fingerprint& fingerprint) {
  NXPSerialClass nxp;
  aErr err = nxp.Connect(port.c_str(), baud);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  err = nxp.Sync();
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", static_cast<int>(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  if (nxp.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    return false;
  }
  for (size_t i = 0; i < fingerprint.size(); ++i) fingerprint[i] = nxp.DeviceId()[i];
  return true;
}

// The i.MX ROM on the port (over HID when the port is "USB"), opened and
// asked for its status; null, said why, when none answers. Asked before a
// live loader is chosen or downloaded for it.
std::unique_ptr<SDPLoader> _open_imx_rom(UpdaterDisplayInterface& display, const std::string& port) {
  auto sdp = std::make_unique<SDPLoader>();
  if (port == kHidPort) {
    sdp->setLoader(new HID_SDPLoader(kImxVendor, kImxProduct));
  } else {
    sdp->setLoader(new Serial_SDPLoader(port.c_str()));
  }
  if (sdp->init() != aErrNone) {
    if (port == kHidPort) {
      display.failure("boot_rom_not_found", "No boot ROM found on USB (HID %04X:%04X)", kImxVendor,
                      kImxProduct);
    } else {
      display.failure("port_unavailable", "Could not open the serial port %s", port.c_str());
    }
    return nullptr;
  }
  if (!sdp->probe()) {
    display.failure("boot_rom_silent", kNoValidResponse, port.c_str());
    return nullptr;
  }
  return sdp;
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, SDPLoader& sdp, BirdFile& bird,
                               const std::string& port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  int number = 0;
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_TYPE_LOADER);
  StageTally stage{"recovery", StageTally::BytesOf(blocks)};
  display.display_progress(true);
  for (const BirdBlock& block : blocks) {
    if (block.length < 4) continue;  // no address: nothing to place
    const unsigned int address = BirdFile::GetInt(block.data);
    std::vector<unsigned char> payload(block.data + 4, block.data + block.length);
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number++, payload.size(), address);
    const int written = sdp.writeLoader(payload, address);
    if (written != 0) display.display_progress(false);
    if (written == kLoaderIncomplete) {
      display.failure("boot_rom_refused", "The boot ROM on %s did not complete the live loader's transfer",
                      port.c_str());
    } else if (written != 0) {
      display.failure("boot_rom_silent", kNoValidResponse, port.c_str());
    }
    if (written != 0) return aErrConnection;
    stage.add(display, payload.size());
  }
  display.display_progress(false);
  unsigned int start = kDefaultStart;
  const std::vector<BirdBlock> starts = bird.FindBlocks(BirdFile::BLOCK_TYPE_START);
  if (!starts.empty() && starts.front().length >= 4) start = BirdFile::GetInt(starts.front().data);
  sdp.startLoader(start);
  return aErrNone;
}

// Up to 15 tries a second apart: the live loader under the first serial
// number that answers of those given.
bool _connect_loader(Module& module, UpdaterDisplayInterface& display, const std::vector<unsigned int>& serials) {
  if (_disableShare(module, display) != aErrNone) return false;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    for (unsigned int serial : serials) {
      if (module.discoverAndConnect(USB, serial) == aErrNone && module.isConnected()) return true;
    }
    aTime_MSSleep(kConnectPauseMs);
  }
  return false;
}

// The blocks the LPC flow programs: those before the first with a 4-byte payload.
std::vector<BirdBlock> _lpcBlocks(BirdFile& bird) {
  std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE);
  const auto end = std::find_if(blocks.begin(), blocks.end(),
                                [](const BirdBlock& block) { return block.length < 4 || block.length == 8; });
  blocks.erase(end, blocks.end());
  return blocks;
}

// The highest sector the blocks' copies reach (each copy rounded up as the ROM takes it).
unsigned int _lastSectorWritten(const std::vector<BirdBlock>& blocks) {
  unsigned int last = 0;
  for (const BirdBlock& block : blocks) {
    const unsigned int size = block.length - 4;
    if (size == 0) continue;
    const unsigned int lastChunk = (size - 1) / kLpcChunk * kLpcChunk;
    const uint64_t end = uint64_t{block.address} + lastChunk + NXPSerialClass::CopyLength(size - lastChunk) - 1;
    // Beyond the flash (or the address space) the copy fails later; nothing is spared meanwhile.
    last = end > UINT32_MAX ? kLastSector : std::max(last, NXPSerialClass::SectorFromAddress(static_cast<unsigned int>(end)));
  }
  return std::min(last, kLastSector);
}

// The last sector to erase so that the whole flash is erased before it is
// programmed: the sectors the image goes into whatever they hold, the rest
// only when one of them is not blank already. An erase costs the ROM about
// 100 ms a sector; a check of sectors that are blank costs next to nothing.
unsigned int _lastSectorToErase(NXPSerialClass& nxp, unsigned int written) {
  bool blank = false;
  if (written >= kLastSector || nxp.BlankCheck(written + 1, kLastSector, &blank) != aErrNone || !blank)
    return kLastSector;
  Log::log(DEBUG_Updater, "\tSectors %d to %d are blank already\n", written + 1, kLastSector);
  return written;
}

// One line that says why the ROM did not do a step of the programming: the
// step it refused and the result code it gave, or that it gave no valid
// answer at all. `logLine` is the diagnostic the step logs on failure.
void _lpc_step_failed(UpdaterDisplayInterface& display, const NXPSerialClass& nxp, const std::string& port,
                      const char* logLine, const char* format, ...) __attribute__((format(printf, 5, 6)));

void _lpc_step_failed(UpdaterDisplayInterface& display, const NXPSerialClass& nxp, const std::string& port,
                      const char* logLine, const char* format, ...) {
  Log::log(kLpcFailures, "%s", logLine);
  char step[128];
  va_list args;
  va_start(args, format);
  vsnprintf(step, sizeof step, format, args);
  va_end(args);
  switch (nxp.LastFailure()) {
    case NXPSerialClass::Failure::Refused:
      display.failure("boot_rom_refused", "The boot ROM on %s refused to %s: %s (result code %d)",
                      port.c_str(), step, NXPSerialClass::ResultName(nxp.LastResult()), nxp.LastResult());
      return;
    case NXPSerialClass::Failure::Resends:
      display.failure("boot_rom_refused",
                      "The boot ROM on %s asked three times for the data again to %s: the line corrupts it; "
                      "try a lower baud rate (-o)",
                      port.c_str(), step);
      return;
    case NXPSerialClass::Failure::Port:
      display.failure("port_unavailable", "Could not write to %s to ask the boot ROM to %s", port.c_str(),
                      step);
      return;
    case NXPSerialClass::Failure::NoValidReply:
    case NXPSerialClass::Failure::None:
      display.failure("boot_rom_silent", kNoValidResponse, port.c_str());
      return;
  }
}

bool _lpc_connect(UpdaterDisplayInterface& display, NXPSerialClass& nxp, const std::string& port, unsigned int baud) {
  const aErr err = nxp.Connect(port.c_str(), baud);
  if (err == aErrNone) return true;
  Log::log(kLpcFailures, "Could not connect to %s\n", port.c_str());
  display.failure("port_unavailable", "Could not open the serial port %s: %s", port.c_str(),
                  aError_GetErrorText(err));
  return false;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird, const std::string& port,
                           unsigned int baud) {
  NXPSerialClass nxp;
  // The ROM stays at the rate it locked to when the fingerprint was read: a
  // different rate is set in the ROM first, then on the port.
  const unsigned int speed = NXPSerialClass::SpeedFor(baud);
  if (speed != kFingerprintBaud) {
    if (!_lpc_connect(display, nxp, port, kFingerprintBaud)) return false;
    if (nxp.SetBaudRate(speed) != aErrNone) {
      _lpc_step_failed(display, nxp, port, "Could not set the baud rate\n", "switch to %u baud", speed);
      return false;
    }
  }
  if (!_lpc_connect(display, nxp, port, baud)) return false;
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  if (nxp.Unlock() != aErrNone) {
    _lpc_step_failed(display, nxp, port, "Could not unlock\n", "unlock its flash");
    return false;
  }
  // Checked before the prepare, which must lead straight to the erase.
  const std::vector<BirdBlock> blocks = _lpcBlocks(bird);
  const unsigned int eraseTo = _lastSectorToErase(nxp, _lastSectorWritten(blocks));
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  if (nxp.Prepare(0, kLastSector) != aErrNone) {
    _lpc_step_failed(display, nxp, port, "Could not prepare\n", "prepare sectors 0 to %u", kLastSector);
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  if (nxp.Erase(0, eraseTo) != aErrNone) {
    _lpc_step_failed(display, nxp, port, "Could not erase\n", "erase sectors 0 to %u", eraseTo);
    return false;
  }
  nxp.SetEcho(false);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", bird.Path().c_str());
  // The blocks programmed are counted, not those of the file: a block with a
  // 4-byte payload ends the image, and none after it is sent.
  const int shownCount = static_cast<int>(blocks.size());
  StageTally stage{"recovery", StageTally::BytesOf(blocks)};
  unsigned int total = 0;
  int number = 0;
  for (const BirdBlock& block : blocks) {
    const unsigned char* payload = block.data + 4;
    const unsigned int size = block.length - 4;
    display.message(UpdaterDisplayInterface::info, "Transferring firmware block %d of %d, %d bytes", ++number,
                    shownCount, size);
    display.display_progress(true);
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", size, block.address);
    unsigned int flash = block.address;
    // The RAM staging area is filled with erased-flash bytes up to the copy
    // length, so nothing stale in RAM reaches the flash.
    std::vector<unsigned char> staged(kLpcChunk);
    for (unsigned int offset = 0; offset < size;) {
      const unsigned int chunk = size - offset < kLpcChunk ? size - offset : kLpcChunk;
      const unsigned int copy = NXPSerialClass::CopyLength(chunk);
      Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", chunk, flash);
      Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", copy, NXPSerialClass::WRITE_ADDRESS);
      staged.assign(copy, 0xFF);
      std::copy(payload + offset, payload + offset + chunk, staged.begin());
      if (nxp.Write(NXPSerialClass::WRITE_ADDRESS, copy, staged.data()) != aErrNone) {
        display.display_progress(false);
        _lpc_step_failed(display, nxp, port, "\t Write to RAM failed\n", "take %u bytes into RAM at 0x%08X", copy,
                         NXPSerialClass::WRITE_ADDRESS);
        return false;
      }
      const unsigned int first = NXPSerialClass::SectorFromAddress(flash);
      const unsigned int last = NXPSerialClass::SectorFromAddress(flash + copy - 1);
      Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
      if (nxp.Prepare(first, last) != aErrNone) {
        display.display_progress(false);
        _lpc_step_failed(display, nxp, port, "\t Prepare failed\n", "prepare sectors %u to %u", first, last);
        return false;
      }
      Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", copy, NXPSerialClass::WRITE_ADDRESS, flash);
      if (nxp.CopyToFlash(flash, NXPSerialClass::WRITE_ADDRESS, copy) != aErrNone) {
        display.display_progress(false);
        _lpc_step_failed(display, nxp, port, "\t Transfer to flash failed\n", "copy %u bytes to flash at 0x%08X",
                         copy, flash);
        return false;
      }
      flash += chunk;
      offset += chunk;
      stage.add(display, chunk);
      display.update_progress(static_cast<double>(offset) / size, nullptr);
    }
    display.display_progress(false);
    total += size;
  }
  display.message(UpdaterDisplayInterface::info, "Transferred %d blocks, %d total bytes", shownCount, total);
  const aErr err = nxp.SetEcho(true);
  if (err != aErrNone) {
    display.failure("recovery_failed", "Recovery Error transfering data to device ==> [%d, %s]",
                    static_cast<int>(err), aError_GetErrorText(err));
    return false;
  }
  display.message(UpdaterDisplayInterface::info, "Rebooting Device");
  nxp.ExecuteFrom(0);
  return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, unsigned int serial, bool useUEIBytes) {
  Module module(0, static_cast<uint8_t>(0));
  if (!_connect_loader(module, display, {kDefaultSerial, serial})) {
    display.failure("module_not_found", "Could not connect to device");
    return false;
  }
  if (_transfer_firmware(display, module, bird, false, useUEIBytes) != aErrNone) {
    display.failure("recovery_failed", "Failed to transfer firmware");
    return false;
  }
  return true;
}

}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort, unsigned int serial,
                              const std::string& birdFile, unsigned int baudRate, bool resetAfter) {
  if (_get_fingerprint_lpc(serialPort, baudRate, fingerprint)) {
    processorType = kLpcProcessor;
    return true;
  }
  processorType = kImxProcessor;
  std::unique_ptr<SDPLoader> sdp = _open_imx_rom(display, serialPort);
  if (!sdp) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }

  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updaterDirectory, "_get_fingerprint_imx");
  if (!store) return false;
  if (serial == 0) serial = kDefaultSerial;
  UpdaterStoreItem device;
  bool found = false;
  if (!_findDevice(display, *store, serial, device, found)) return false;
  std::string fileName;
  if (!birdFile.empty() && serial == kDefaultSerial) {
    display.failure("no_device",
                    "Add serial number or remove the bird filename to use a default recovery image.");
    return false;
  }
  if (birdFile.empty() && found) {
    fileName = device.attributes.GetString("LATEST_DOWNLOAD", "");
  } else if (birdFile.empty()) {
    display.mute_messages(true);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    const unsigned int build = Download_Firmware(serial, "", false, false);
    if (build != 0) fileName = std::to_string(build) + ".bird";
    display.mute_messages(false);
    if (!_findDevice(display, *store, serial, device, found)) return false;
  }

  BirdFile bird;
  try {
    if (!birdFile.empty()) {
      bird = _load_verified_bird(display, birdFile);
    } else {
      if (!found || fileName.empty()) throw std::runtime_error("No recovery image in the store");
      bird = _verified_bird(display, device.ReadBirdFile(fileName.c_str()));
    }
  } catch (const std::exception& error) {
    Log::log(DEBUG_APP, "%s\n", error.what());
    return false;
  }
  if (_transfer_recovery_loader(display, *sdp, bird, serialPort) != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }

  Module module(0, static_cast<uint8_t>(0));
  // A live loader that does not know the module's serial number shows the default one.
  if (!_connect_loader(module, display, {serial, kDefaultSerial})) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    display.failure("module_not_found", "The live loader started through %s did not appear on USB",
                    serialPort.c_str());
    return false;
  }
  SystemClass system;
  system.init(&module, 0);
  for (uint8_t i = 0; i < 4; ++i) {
    uint32_t word = 0;
    if (system.getUEI32(kIdentifierOption, i, &word) != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
      display.failure("recovery_failed", "The live loader did not give the processor's identifier");
      return false;
    }
    fingerprint[3 - i] = word;
  }
  if (resetAfter) system.reset();
  return true;
}

bool Updater::Recover_Firmware(const std::string& serialPort, unsigned int build, unsigned int baudRate,
                               unsigned int serial, const std::string& birdFile, bool /*override*/) {
  const auto started = std::chrono::steady_clock::now();
  Fingerprint fingerprint{};
  if (!Get_Fingerprint(fingerprint, serialPort, serial, birdFile, kFingerprintBaud, false)) {
    display.failure("recovery_failed", "Could not get Device Identifier");
    return false;
  }
  if (birdFile.empty()) {
    unsigned int latest = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.data(), &serial, &latest, serverUrl.c_str())) {
      display.failure("server_failed", "Failed to retrieve recovery information from Quorvant server");
      return false;
    }
    if (build == 0) build = latest;
  }
  BirdFile bird;
  try {
    bird = load_bird("Recovering", birdFile, serial, build, true);
  } catch (const BirdFileRefused&) {
    return false;
  } catch (const std::runtime_error&) {
    display.failure("bird_file_invalid", "Failed to load bird file");
    return false;
  }
  if (bird.HasSerialNumberBlock()) {
    display.failure("server_unreachable", "Updater does not support offline recovery");
    return false;
  }
  bool recovered = false;
  if (processorType == kImxProcessor) {
    recovered = _recover_firmware_imx(display, bird, serial, ueiBytesLoad);
  } else if (processorType == kLpcProcessor) {
    bird.DecodeFirmwareBlocks(fingerprint.data());
    recovered = _recover_firmware_lpc(display, bird, serialPort, baudRate);
  } else {
    display.failure("device_unknown", "Unknown device");
  }
  // A failed step has said why; a time would read as a success.
  if (!recovered) return false;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  display.message(UpdaterDisplayInterface::info, "Update time: %.4f sec", seconds);
  return true;
}
