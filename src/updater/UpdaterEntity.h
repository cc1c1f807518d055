// The modules' upgrade service (entity command 0x5F, index 0) and the two
// stages that use it: the loader goes into the module's memory and is
// started, then the firmware goes to the loader block by block, each block
// checked by its sum and written to flash, and the module reboots into it.
#pragma once

#include <cstdint>

#include "common/aError.h"
#include "cpp/Entity.h"
#include "firmware/BirdFile.h"
#include "updater/StageTally.h"
#include "updater/UpdaterDisplayInterface.h"

namespace Quorvant::Wrenfield {
class Module;
}

class UpdaterEntity : public Quorvant::Wrenfield::EntityClass {
 public:
  void init(Quorvant::Wrenfield::Module* target, uint8_t index, bool validate, bool skipDropWait);

  aErr LoaderInit();
  // `data` begins with the block's 4 address bytes; `blockSize` receives the
  // portion size the module takes between writes.
  aErr TransferPrepare(const unsigned char* data, unsigned length, uint8_t flags, uint16_t& blockSize);
  aErr LoaderStart();
  aErr CheckUEIDataSupport();
  aErr CheckPooledPacketsSupport();
  aErr LoaderTransfer(const unsigned char* data, unsigned length);
  // `stage` counts the bytes of every firmware block, this one's as they go.
  aErr FirmwareTransfer(const unsigned char* data, unsigned length, uint16_t blockSize,
                        UpdaterDisplayInterface& display, StageTally& stage);
  aErr FirmwareWrite(unsigned count);
  aErr LoaderReboot(UpdaterDisplayInterface& display);

  aErr _block_transfer(const unsigned char* data, unsigned length, unsigned& packets);
  aErr _block_transfer_uei_helper(const unsigned char* data, unsigned length, unsigned& packets, uint32_t& sum);
  // After a failed exchange, before a retry: waits until the module has
  // answered everything sent so far, so that replies that came too late are
  // queued, where the next exchange that would take one for its answer drops it.
  void _settle();

 private:
  // Sends [0x5F, request...] and waits for the reply that begins with
  // [0x5F, sub]; `reply` has room for a whole packet's data. aErrTimeout when
  // no reply came, another error when the request could not go out.
  aErr _exchange(const uint8_t* request, uint8_t length, uint8_t sub, uint8_t& replyLength, uint8_t* reply);

  Quorvant::Wrenfield::Module* module = nullptr;
  bool validateSum = true;
  bool skipLinkDropWait = false;
  bool useUEIData = false;
};

// What a module restarts into: its loader after LOAD, its new firmware after REBOOT.
enum class Restart { IntoLoader, IntoFirmware };

// Waits for a module that restarted to answer again, at most about 20 s with
// growing pauses between attempts; with `rejoin` it is reconnected on the
// transport it was reached by (`serial` is its own serial number), else only
// asked again (behind a router, whose link stays). aErrTimeout when it did
// not come back, aErrCancel when the update was interrupted.
aErr _await_return(Quorvant::Wrenfield::Module& module, uint32_t serial, Restart restart, bool rejoin);

aErr _transfer_loader(UpdaterDisplayInterface& display, Quorvant::Wrenfield::Module& module, BirdFile& bird);
aErr _transfer_firmware(UpdaterDisplayInterface& display, Quorvant::Wrenfield::Module& module, BirdFile& bird,
                        bool skipLinkDropWait, bool useUEIBytes);
