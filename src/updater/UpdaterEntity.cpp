// The upgrade entity and the loader and firmware stages of an update.
#include "updater/UpdaterEntity.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/aTime.h"
#include "common/aUEI.h"
#include "cpp/Module.h"
#include "cpp/SystemClass.h"
#include "log/Log.h"
#include "updater/UpdateInterrupt.h"

using Quorvant::Wrenfield::Module;
using Quorvant::Wrenfield::SystemClass;

namespace {

// Sub-commands of cmdUPGRADE, sent as each request's first byte; replies are matched on
// {cmdUPGRADE, sub}, and PREPARE, SUM and WRITE are answered with STATUS rather than their own
// sub-command.
constexpr uint8_t val_UPGRADE_INIT = 0;
constexpr uint8_t val_UPGRADE_DATA = 1;
constexpr uint8_t val_UPGRADE_LOAD = 2;
constexpr uint8_t val_UPGRADE_PREPARE = 3;
constexpr uint8_t val_UPGRADE_SUM = 4;
constexpr uint8_t val_UPGRADE_WRITE = 5;
constexpr uint8_t val_UPGRADE_REBOOT = 6;
constexpr uint8_t val_UPGRADE_STATUS = 7;
constexpr uint8_t val_UPGRADE_DATA_UEI = 10;

constexpr unsigned kPacketPayload = 26;  // a packet's 28 data bytes less the command and sub-command
// Every bird block starts with its 4-byte load address; PREPARE sends it, while the data packets
// and the byte counts for progress leave it out.
constexpr unsigned kAddressBytes = 4;

constexpr unsigned kMostResends = 20;  // of one DATA packet that the module keeps counting short
constexpr uint32_t kLoaderSerialNumber = 0xDEADDEAD;  // a module running its loader may enumerate so on USB
// A restarting module is given this long to come back, looked for with
// pauses that grow from the first to the longest between attempts.
constexpr auto kReturnBound = std::chrono::seconds(20);
// The first wait between two looks for a returning module; _await_return doubles it up to the
// longest.
constexpr unsigned kFirstReturnPauseMs = 100;
constexpr unsigned kLongestReturnPauseMs = 2000;
// One pass of the wait for the link to drop after REBOOT; the spinner turns once per pass.
constexpr unsigned kRebootPassMs = 250;
// How long the link may stay up after REBOOT before LoaderReboot reports the reboot as ignored.
constexpr auto kLinkDropBound = std::chrono::seconds(15);
// Tries per firmware block, the first included; a cancel or a failed PREPARE ends them early.
constexpr int kFirmwareTries = 5;
// The bit of getProtocolFeatures's result that CheckPooledPacketsSupport tests before turning
// pooled packets on.
constexpr uint32_t kPooledPacketsFeature = 0x80000000;
constexpr const char* kVerifyLabel = "Verifying Update";

// Whether the module answers on its link: a loader answers the link's own
// address query; new firmware its build query, also behind a router, whose
// link the router answers for.
bool _answers(Module& module, Restart restart) {
  // A disconnected module is not queried at all.
  if (!module.isConnected()) return false;
  // Firmware counts as back only when its build query succeeds; any error, a timeout included,
  // means not yet.
  if (restart == Restart::IntoFirmware) {
    uint32_t build = 0;
    return module.getBuild(&build) == aErrNone;
  }
  // A loader is judged by the link's module-address query, which needs a link object to exist.
  uint8_t address = 0;
  Quorvant::Wrenfield::Link* link = module.getLink();
  return link != nullptr && link->getModuleAddress(&address) == aErrNone;
}

// A new link to the module on the transport it was reached by: over TCP/IP
// at the same address and port, then by a discovery of its serial number;
// over USB under its serial number, and a loader also under 0xDEADDEAD.
aErr _rejoin(Module& module, const linkSpec& spec, uint32_t serial, Restart restart) {
  // The old link is dropped first, so every attempt starts from a new connection.
  module.disconnect();
  if (spec.type == TCPIP) {
    if (module.reconnect() == aErrNone) return aErrNone;
    module.disconnect();
    return module.connect(TCPIP, serial);
  }
  // Over USB the spec's address plays no part: the serial number is tried, and the loader's serial
  // only when restarting into the loader.
  aErr err = module.connect(USB, serial);
  if (err != aErrNone && restart == Restart::IntoLoader) {
    module.disconnect();
    err = module.connect(USB, kLoaderSerialNumber);
  }
  return err;
}

// One line for the person running the update: what the module did at which step.
void _report_failure(UpdaterDisplayInterface& display, aErr err, const std::string& step) {
  if (err == aErrCancel) return;  // the flow says that it was interrupted
  // aErrInvalidOption, which the exchanges in this file return for an error status, a wrong sum or
  // an unanswered WRITE, is worded as a refusal; every other error as the module going silent.
  display.failure(err == aErrInvalidOption ? "module_refused" : "module_unreachable",
                  err == aErrInvalidOption ? "The module did not accept %s [%d, %s]"
                                           : "The module stopped answering during %s [%d, %s]",
                  step.c_str(), static_cast<int>(err), aError_GetErrorText(err));
}

// Packets nobody waited for that a flood on the link cost (a module that
// talks out of turn, a busy router bus); replies are never among them.
void _log_dropped(Module& module, const char* stage) {
  uint64_t dropped = 0;
  Quorvant::Wrenfield::Link* link = module.getLink();
  // Nothing is logged when the link is gone, its count can't be read, or nothing was dropped.
  if (link == nullptr || link->getDroppedPackets(&dropped) != aErrNone || dropped == 0) return;
  Log::log(DEBUG_Network_Link, "NETWORK: %llu packets nobody waited for were dropped during the %s stage\n",
           static_cast<unsigned long long>(dropped), stage);
}

// Names a step for _report_failure: kind "firmware", number 2 and count 5 give "firmware block 2
// of 5".
std::string _block_step(const char* kind, unsigned number, size_t count) {
  return std::string(kind) + " block " + std::to_string(number) + " of " + std::to_string(count);
}

}  // namespace

// Waits for a restarting module to answer again within kReturnBound, with rejoin also opening a
// new link on each pass; aErrNone when it answers, aErrCancel on Ctrl-C, aErrTimeout once the next
// pause would reach the deadline.
aErr _await_return(Module& module, uint32_t serial, Restart restart, bool rejoin) {
  linkSpec spec{};
  // The spec is read once, before any rejoin disconnects the module, so every reconnect uses the
  // transport and address the module was first reached by.
  module.getLinkSpecifier(&spec);
  const auto deadline = std::chrono::steady_clock::now() + kReturnBound;
  unsigned pauseMs = kFirstReturnPauseMs;
  for (int attempt = 1;; ++attempt) {
    // Checked at the top of every pass, so a Ctrl-C is seen within one pause.
    if (_update_interrupted()) return aErrCancel;
    Log::log(DEBUG_Network_Link, "NETWORK: Looking for the module again. Attempt: %d\n", attempt);
    if (_answers(module, restart)) return aErrNone;
    // A rejoin counts only when the module then answers; a successful connect alone does not prove
    // it is back.
    if (rejoin && _rejoin(module, spec, serial, restart) == aErrNone && _answers(module, restart)) {
      Log::log(DEBUG_Network_Link, "NETWORK: Reconnected to device\n");
      return aErrNone;
    }
    // Gives up before a pause that would end at or past the deadline, so no attempt is made after
    // the bound.
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs) >= deadline) return aErrTimeout;
    Log::log(DEBUG_Network_Link, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(pauseMs));
    aTime_MSSleep(pauseMs);
    // Pauses run 100, 200, 400, 800, 1600 ms, then 2000 ms each: about 3.1 s of waiting before the
    // cap, and up to eight more passes of 2 s inside the 20 s bound.
    pauseMs = std::min(pauseMs * 2, kLongestReturnPauseMs);
  }
}

// Must come before any other call: it binds the entity to cmdUPGRADE at the index on the module,
// and clears useUEIData so a reused entity sends plain DATA packets until CheckUEIDataSupport
// finds UEI support.
void UpdaterEntity::init(Module* target, uint8_t index, bool validate, bool skipDropWait) {
  module = target;
  // When set, every block transfer ends with a SUM exchange that compares the module's byte total
  // with the local one.
  validateSum = validate;
  // When set, LoaderReboot waits one pass after REBOOT instead of watching for the link to drop.
  skipLinkDropWait = skipDropWait;
  useUEIData = false;
  EntityClass::init(target, cmdUPGRADE, index);
}

aErr UpdaterEntity::_exchange(const uint8_t* request, uint8_t length, uint8_t sub, uint8_t& replyLength,
                              uint8_t* reply) {
  // Matching on the expected sub-command lets callers wait for STATUS after PREPARE, SUM or WRITE.
  const uint8_t match[] = {cmdUPGRADE, sub};
  return exchangePacket(cmdUPGRADE, length, request, match, sizeof match, &replyLength, reply);
}

void UpdaterEntity::_settle() {
  // The module answers in order: once the echo is back, every late reply is
  // queued, and the next exchange that would match one drops it.
  const uint8_t marker[] = {0x55, 0xAA, 0x5A};
  // Used before a firmware block is retried, so that a reply to the failed try is not taken for
  // one to the new try.
  module->debug(marker, sizeof marker);
}

// Opens the upgrade with INIT; the reply must carry more than 5 bytes, the 4 from byte 2 being the
// load base, which is only logged.
aErr UpdaterEntity::LoaderInit() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  const uint8_t request[] = {val_UPGRADE_INIT};
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t length = 0;
  if (const aErr err = _exchange(request, sizeof request, val_UPGRADE_INIT, length, reply); err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: No answer to UPGRADE_INIT (%d)\n", static_cast<int>(err));
    return err;
  }
  // A reply too short to hold the base is a protocol error, not a refusal.
  if (length <= 5) return aErrPacket;
  const uint32_t base = BirdFile::GetInt(reply + 2);
  Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
  return aErrNone;
}

// Announces one block by its flags and load address and learns the largest portion the module
// takes per WRITE; blockSize is an output, its incoming value only logged.
aErr UpdaterEntity::TransferPrepare(const unsigned char* data, unsigned length, uint8_t flags, uint16_t& blockSize) {
  if (data == nullptr || length < kAddressBytes) return aErrParam;
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags,
           blockSize);
  Log::log(DEBUG_Network_FIRM,
           "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
           data[0], data[1], data[2], data[3]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(BirdFile::GetInt(data)));
  // Only the 4 address bytes go with PREPARE; the block's data follows in DATA packets.
  const uint8_t request[] = {val_UPGRADE_PREPARE, flags, data[0], data[1], data[2], data[3]};
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t replyLength = 0;
  if (const aErr err = _exchange(request, sizeof request, val_UPGRADE_STATUS, replyLength, reply); err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: No answer to UPGRADE_PREPARE (%d)\n", static_cast<int>(err));
    return err;
  }
  // Byte 2 is the status, 0 for accepted, and bytes 3–4 the block size, so fewer than 5 bytes
  // cannot be used.
  if (replyLength < 5 || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return aErrInvalidOption;
  }
  blockSize = BirdFile::GetShort(reply + 3);
  // A block size of 0 would never move a byte: the firmware loop could not end.
  if (blockSize == 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader offered a block size of 0.\n");
    return aErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
  return aErrNone;
}

// Sends the whole stretch in one setUEIBytes call instead of 26-byte packets, and still adds its
// bytes to the running sum so the SUM check applies unchanged.
aErr UpdaterEntity::_block_transfer_uei_helper(const unsigned char* data, unsigned length, unsigned& packets,
                                               uint32_t& sum) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
           static_cast<int>(length));
  if (const aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, data, length); err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", static_cast<int>(err));
    return err;
  }
  for (unsigned i = 0; i < length; ++i) sum += data[i];
  packets = 1;
  return aErrNone;
}

// Sends one stretch of data and, with validateSum, checks it by SUM. Through UEI bytes it goes at
// once; otherwise in DATA packets of at most 26 bytes, each sent again until the module reports
// taking exactly that many. Protocol errors return at once without SUM; a timeout or too many
// refusals end as aErrPacket.
aErr UpdaterEntity::_block_transfer(const unsigned char* data, unsigned length, unsigned& packets) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  // A plain total of the bytes the module confirmed taking, compared with the module's own at SUM.
  uint32_t sum = 0;
  aErr result = aErrNone;
  unsigned remaining = length;
  if (useUEIData) {
    result = _block_transfer_uei_helper(data, length, packets, sum);
    if (result != aErrNone) return result;
    // Nothing is left for the packet loop; only the SUM check below still runs.
    remaining = 0;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
  }
  unsigned resends = 0;
  while (remaining > 0 && result == aErrNone) {
    // Checked before every packet, so Ctrl-C stops the transfer at the next packet boundary.
    if (_update_interrupted()) return aErrCancel;
    // A 60-byte stretch goes as 26, 26 and 8 bytes.
    const unsigned count = std::min(remaining, kPacketPayload);
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
             static_cast<int>(count));
    // Byte 0 is the sub-command; only count + 1 bytes of the buffer are sent.
    uint8_t request[1 + kPacketPayload] = {val_UPGRADE_DATA};
    std::copy_n(data + (length - remaining), count, request + 1);
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    // A timeout is not returned here but falls to the check below, which ends the transfer as
    // aErrPacket.
    const aErr err = _exchange(request, static_cast<uint8_t>(count + 1), val_UPGRADE_DATA, replyLength, reply);
    if (err != aErrNone && err != aErrTimeout) {
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", static_cast<int>(err));
      return err;
    }
    if (err != aErrNone || replyLength < 3) {
      Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
      result = aErrPacket;
      break;
    }
    // reply[2] is how many bytes the module took; any other count leaves remaining as it was, so
    // the same packet goes again.
    if (reply[2] != count) {
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", reply[2],
               static_cast<int>(count));
      // The same packet goes again, but not for ever.
      if (++resends > kMostResends) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Packet refused %u times; giving up.\n", kMostResends + 1);
        result = aErrPacket;
      }
      // With result set, the loop condition ends the transfer; otherwise the packet is resent.
      continue;
    }
    // The refusal count restarts for each accepted packet, so the bound is per packet, not per
    // stretch.
    resends = 0;
    // Summed from the request, so the total covers exactly the bytes the module confirmed.
    for (unsigned i = 0; i < count; ++i) sum += request[1 + i];
    remaining -= count;
    ++packets;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
             static_cast<int>(count), static_cast<int>(remaining), static_cast<int>(length));
  }
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
           static_cast<int>(length));
  // SUM is skipped after a failure or when validation is off.
  if (result != aErrNone || !validateSum) return result;

  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  const uint8_t request[] = {val_UPGRADE_SUM};
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t replyLength = 0;
  // STATUS carries the status in byte 2 and the module's sum in bytes 3–6, hence the 7 bytes
  // checked below.
  const aErr err = _exchange(request, sizeof request, val_UPGRADE_STATUS, replyLength, reply);
  if (err != aErrNone && err != aErrTimeout) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_SUM (%d)\n", static_cast<int>(err));
    return err;
  }
  if (err != aErrNone || replyLength < 7) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return aErrPacket;
  }
  const uint32_t moduleSum = BirdFile::GetInt(reply + 3);
  // Both must hold; a mismatch returns aErrInvalidOption, which the firmware stage retries as a
  // failed block.
  if (reply[2] == 0 && moduleSum == sum) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", reply[2], sum,
             moduleSum, static_cast<int>(packets));
    return aErrNone;
  }
  Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", reply[2], sum, moduleSum);
  return aErrInvalidOption;
}

// Sends one loader block's data, after its 4-byte address, as a single stretch; the loader stage
// cuts it by no block size and writes it with no WRITE.
aErr UpdaterEntity::LoaderTransfer(const unsigned char* data, unsigned length) {
  if (data == nullptr || length < kAddressBytes) return aErrParam;
  uint32_t address = 0;
  std::copy_n(data, kAddressBytes, reinterpret_cast<unsigned char*>(&address));  // host order, as logged
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", address,
           static_cast<int>(length - kAddressBytes));
  unsigned packets = 0;
  return _block_transfer(data + kAddressBytes, length - kAddressBytes, packets);
}

// Sends one firmware block in portions of at most blockSize, each a data stretch followed by a
// WRITE of that many bytes, with progress after each. A 10004-byte block with blockSize 4096 goes
// as 4096, 4096 and 1808 bytes. The first failure ends it.
aErr UpdaterEntity::FirmwareTransfer(const unsigned char* data, unsigned length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display, StageTally& stage) {
  if (data == nullptr || length < kAddressBytes || blockSize == 0) return aErrParam;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", BirdFile::GetInt(data),
           static_cast<int>(length - kAddressBytes));
  const unsigned char* next = data + kAddressBytes;
  unsigned remaining = length - kAddressBytes;
  unsigned packets = 0;
  aErr result = aErrNone;
  // The bar is shown for the whole block and hidden again on every way out of the loop.
  display.display_progress(true);
  while (remaining > 0 && result == aErrNone) {
    const unsigned portion = std::min<unsigned>(remaining, blockSize);
    result = _block_transfer(next, portion, packets);
    if (result == aErrNone) {
      next += portion;
      remaining -= portion;
      ++packets;
      // The portion is counted before its WRITE is confirmed; on failure the caller puts
      // stage.done back.
      stage.add(display, portion);
      // length includes the address bytes, so the fraction starts just above 0 and reaches 1 at
      // the last portion.
      display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
               static_cast<int>(portion), static_cast<int>(remaining), static_cast<int>(length));
      // Each portion is written before the next is sent; a refused WRITE ends the loop.
      result = FirmwareWrite(portion);
    }
  }
  display.display_progress(false);
  Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
           static_cast<int>(length));
  if (result != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
  return result;
}

// Writes the bytes just sent; the count goes high byte first in two bytes, which a portion bounded
// by a 16-bit blockSize always fits.
aErr UpdaterEntity::FirmwareWrite(unsigned count) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
           static_cast<int>(count));
  const uint8_t request[] = {val_UPGRADE_WRITE, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t replyLength = 0;
  const aErr err = _exchange(request, sizeof request, val_UPGRADE_STATUS, replyLength, reply);
  if (err != aErrNone && err != aErrTimeout) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", static_cast<int>(err),
             aError_GetErrorText(err));
    return err;
  }
  // A timeout and a non-zero status both become aErrInvalidOption.
  if (err != aErrNone || replyLength < 3 || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    return aErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  return aErrNone;
}

// Starts the transferred loader with LOAD. A reply means started; a timeout is read as the module
// restarting into its loader, which counts only if it comes back on a rejoined link within the
// return bound.
aErr UpdaterEntity::LoaderStart() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  linkSpec spec{};
  // The serial number is read before LOAD, since the link may be gone once the loader starts.
  module->getLinkSpecifier(&spec);
  const uint8_t request[] = {val_UPGRADE_LOAD};
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t length = 0;
  const aErr err = _exchange(request, sizeof request, val_UPGRADE_LOAD, length, reply);
  if (err == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return aErrNone;
  }
  if (err != aErrTimeout) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", static_cast<int>(err));
    return err;
  }
  // No answer: the module may have restarted into its loader, whose link
  // went away. Only a module that comes back has started it; one that stays
  // away has not, whatever the silence suggested.
  if (const aErr back = _await_return(*module, spec.serialNumber, Restart::IntoLoader, true); back != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", static_cast<int>(back),
             aError_GetErrorText(back));
    return back;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
  return aErrNone;
}

// Turns on whole-stretch transfers through UEI bytes when hasUEI finds the DATA_UEI sub-command
// settable at this entity's index; otherwise useUEIData stays false and the error is returned.
aErr UpdaterEntity::CheckUEIDataSupport() {
  const aErr err = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, getIndex(), UEI_SET);
  Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", static_cast<int>(err));
  if (err == aErrNone) useUEIData = true;
  return err;
}

// Reads the protocol features through a system entity at index 0 and turns pooled packets on only
// when the feature bit is set; without the bit it returns aErrNone and changes nothing.
aErr UpdaterEntity::CheckPooledPacketsSupport() {
  SystemClass system;
  system.init(module, 0);
  uint32_t features = 0;
  const aErr err = system.getProtocolFeatures(&features);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features),
           static_cast<int>(err));
  if (err != aErrNone || (features & kPooledPacketsFeature) == 0) return err;
  Quorvant::Wrenfield::Link* link = module->getLink();
  return link != nullptr ? link->enablePooledPackets(true) : aErrConnection;
}

// Sends REBOOT without waiting for a reply, then watches for the link to drop, turning the spinner
// on each 250 ms pass for at most 15 s; a link still up then is reported as reboot_ignored and
// returns aErrTimeout.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  Quorvant::Wrenfield::Link* link = module->getLink();
  uint64_t connections = 0;
  // The count before REBOOT; a different count later shows the stream remade its connection, so
  // the module did go away.
  if (link != nullptr) link->getReconnections(&connections);
  const uint8_t request[] = {val_UPGRADE_REBOOT};
  // Nothing answers REBOOT: the module goes.
  aErr result = sendPacket(cmdUPGRADE, sizeof request, request);
  if (result != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  // The module went away when the link left its running state, when the
  // module no longer answers its address, or when the link's stream had to
  // make a new connection: a module back within moments of REBOOT is already
  // answering again on the connection the stream remade in its place.
  const auto wentAway = [&] {
    uint64_t now = 0;
    uint8_t address = 0;
    return !module->isConnected() || link == nullptr || link->getReconnections(&now) != aErrNone ||
           now != connections || link->getModuleAddress(&address) != aErrNone;
  };
  const auto deadline = std::chrono::steady_clock::now() + kLinkDropBound;
  // A link that already dropped skips the wait entirely.
  bool dropped = !module->isConnected();
  while (!dropped) {
    aTime_MSSleep(kRebootPassMs);
    display.update_spinner(true, kVerifyLabel);
    Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
    Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
    // Checked after the sleep, so skipping still gives the module one pass before the caller goes
    // on.
    if (skipLinkDropWait) break;
    dropped = wentAway();
    if (!dropped && std::chrono::steady_clock::now() >= deadline) break;
  }
  display.update_spinner(false, kVerifyLabel);
  // A failed send is returned as it is, without the reboot_ignored report.
  if (!dropped && !skipLinkDropWait && result == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: link still up %d s after REBOOT\n",
             static_cast<int>(std::chrono::seconds(kLinkDropBound).count()));
    display.failure("reboot_ignored",
                    "The module did not reboot: its link was still up %d seconds after REBOOT",
                    static_cast<int>(std::chrono::seconds(kLinkDropBound).count()));
    result = aErrTimeout;
  }
  return result;
}

// Runs the loader stage: INIT, then PREPARE and the data of each loader block, then LOAD. Each
// failure is shown once, through _report_failure or the LOAD checks below; a cancel is left for
// the flow to report.
aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& bird) {
  UpdaterEntity entity;
  // Index 0 with sum validation on; the drop-wait flag plays no part, as this stage never reboots.
  entity.init(&module, 0, true, false);
  aErr result = entity.LoaderInit();
  if (result != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(result), aError_GetErrorText(result));
    _report_failure(display, result, "the start of the update (INIT)");
    return result;
  }
  display.message(UpdaterDisplayInterface::info, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_TYPE_LOADER);
  StageTally stage{"loader", StageTally::BytesOf(blocks)};
  display.display_progress(true);
  unsigned number = 1;
  unsigned long total = 0;
  for (const BirdBlock& block : blocks) {
    // Checked between blocks; the packet loop also checks within a block.
    if (_update_interrupted()) {
      result = aErrCancel;
      break;
    }
    display.message(UpdaterDisplayInterface::info, "Transferring loader block %d of %d, %d bytes",
                    static_cast<int>(number), static_cast<int>(blocks.size()), static_cast<int>(block.length));
    uint16_t blockSize = 0;
    result = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
    // A PREPARE timeout does not stop the block: its data is still sent, and the block stands or
    // falls by that transfer.
    if (result != aErrNone && result != aErrTimeout) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", static_cast<int>(result),
               aError_GetErrorText(result));
      _report_failure(display, result, _block_step("loader", number, blocks.size()));
      break;
    }
    result = entity.LoaderTransfer(block.data, block.length);
    // A loader with a block missing must not be started.
    if (result != aErrNone) {
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", static_cast<int>(result),
               aError_GetErrorText(result));
      _report_failure(display, result, _block_step("loader", number, blocks.size()));
      break;
    }
    total += block.length;
    stage.add(display, block.length - kAddressBytes);  // a block shorter than its address fails to transfer
    ++number;
  }
  // number - 1 is the count of blocks that went through, also after a break.
  display.message(UpdaterDisplayInterface::info, "Transferred %d blocks, %d total bytes", static_cast<int>(number - 1),
                  static_cast<int>(total));
  display.display_progress(false);
  if (result != aErrNone) return result;
  display.message(UpdaterDisplayInterface::info, "Starting Load on Device");
  result = entity.LoaderStart();
  // A timeout here means the module never came back on a rejoined link after LOAD.
  if (result == aErrTimeout) {
    display.failure("module_lost", "The module did not come back after LOAD");
  } else if (result != aErrNone && result != aErrCancel) {
    display.failure("module_refused", "Error starting loader [%d, %s]", static_cast<int>(result),
                    aError_GetErrorText(result));
  }
  return result;
}

// Runs the firmware stage: each firmware block is prepared and sent with up to 5 tries, and REBOOT
// follows the last one. The first block that fails every try stops the stage and is reported once.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& bird, bool skipLinkDropWait,
                        bool useUEIBytes) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, skipLinkDropWait);
  // A module that offers neither only means the plain data packets are used.
  if (useUEIBytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.Path().c_str());
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE);
  StageTally stage{"firmware", StageTally::BytesOf(blocks)};
  aErr result = aErrNone;
  unsigned number = 1;
  unsigned long total = 0;
  for (const BirdBlock& block : blocks) {
    // Each try begins with a new PREPARE, so a retried block is sent again from its start.
    for (int retry = 0; retry < kFirmwareTries; ++retry) {
      if (_update_interrupted()) {
        result = aErrCancel;
        break;
      }
      display.message(UpdaterDisplayInterface::info, "Transferring firmware block %u of %u, %d bytes", number,
                      static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
      if (retry > 0) {
        display.message(UpdaterDisplayInterface::info, "  Retry %d", retry);
        entity._settle();
      }
      uint16_t blockSize = 0;
      result = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
      // A failed PREPARE, even a timeout, is not retried: it ends the block's tries with that
      // error.
      if (result != aErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", static_cast<int>(result),
                 aError_GetErrorText(result));
        break;
      }
      const uint64_t before = stage.done;
      result = entity.FirmwareTransfer(block.data, block.length, blockSize, display, stage);
      if (result != aErrNone) stage.done = before;  // a retried block counts once
      // Only transfer failures other than a cancel go round again; after the fifth, result still
      // holds the last error.
      if (result == aErrNone || result == aErrCancel) break;
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", static_cast<int>(result),
               aError_GetErrorText(result));
    }
    if (result != aErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      _report_failure(display, result, _block_step("firmware", number, blocks.size()));
      break;
    }
    total += block.length;
    ++number;
  }
  display.message(UpdaterDisplayInterface::info, "Transferred %d blocks, %d total bytes", static_cast<int>(number - 1),
                  static_cast<int>(total));
  // Logged whether or not the stage succeeded.
  _log_dropped(module, "firmware");
  if (result != aErrNone) return result;
  // REBOOT is sent only after every block went through, and its result is the stage's.
  return entity.LoaderReboot(display);
}
