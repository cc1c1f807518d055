// The link engine's side of sharing a USB module: the USB link, the server
// that serves it, and the client link through which this process itself talks
// to the module. The client link holds the USB link as its parent, so the
// last client of this process to go tears down the USB link and its server.
#include <memory>

#include "common/aDebug.h"
#include "common/aReplyWaits.h"
#include "common/aServer_ZeroMQ.h"
#include "common/aTime.h"
#include "common/aUEI.h"

namespace {

constexpr int kConfigureAttempts = 5;
constexpr unsigned long kConfigurePauseMs = 10;
constexpr uint8_t kModelOption = 8;  // the system entity's model

using PacketPtr = std::unique_ptr<aPacket, aPacketDeleter>;

// The system entity's answer about its model, from the module at *reference.
uint8_t sModelReply(const aPacket* packet, const void* reference) {
  return packet->address == *static_cast<const uint8_t*>(reference) && packet->length >= UEI_HEADER_LENGTH &&
         packet->data[0] == cmdSYSTEMENTITY && packet->data[1] == kModelOption;
}

// A client link of this process to `server`, holding `usbLink` (one holder
// handed over) as its parent; *port and *address receive where others connect.
aLinkRef _attachClient(aServer* server, aLinkRef usbLink, uint16_t* port, uint32_t* address) {
  aServer_GetPort(server, port);
  aServer_GetInterface(server, address);
  uint32_t ownAddress = 0;
  uint16_t ownPort = 0;
  aCurveClientKeys keys;
  bool curve = false;
  aServer_GetOwnClientEndpoint(server, &ownAddress, &ownPort, &keys, &curve);
  aLinkRef client = aLink_CreateClient(ownAddress, ownPort, 0, curve ? &keys : nullptr);
  if (client == 0 || _aLink_SetParent(client, usbLink) != aErrNone) {
    if (client != 0) aLink_Destroy(&client);
    aLink_Destroy(&usbLink);
    return 0;
  }
  return client;
}

}  // namespace

aErr _aLink_GetModel(aLinkRef link, uint8_t address, uint8_t* model) {
  *model = 0;
  const uint8_t query[] = {cmdSYSTEMENTITY, kModelOption | UEI_GET, UEI_HOST};
  aErr result = aErrNone;
  const PacketPtr reply(
      aLink_Exchange(link, address, sizeof query, query, {sModelReply, &address, aREPLYWAIT_MS}, &result));
  if (reply == nullptr) return result;
  if (reply->length != 4 || (reply->data[2] & UEI_ERROR) != 0) return aErrIO;
  *model = reply->data[3];
  return aErrNone;
}

aErr _aLink_ConfigureServerDetails(aLinkRef link, aServer* server) {
  uint8_t address = 0;
  aErr err = aLink_GetModuleAddress(link, &address);
  aServer_SetModuleAddress(server, address);
  if (err == aErrNone) {
    uint8_t model = 0;
    err = _aLink_GetModel(link, address, &model);
    aServer_SetModel(server, model);
  }
  if (err != aErrNone) aServer_FlushFIFO(server);
  return err;
}

aLinkRef aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* address, bool localOnly,
                            const aServerAccess* access) {
  if (port == nullptr || address == nullptr) return 0;
  // A module this process shares already gets one more client of its server.
  aServer* shared = nullptr;
  if (aLinkRef usbLink = _aLink_HoldSharedUSB(serialNumber, &shared)) return _attachClient(shared, usbLink, port, address);

  aLinkRef usbLink = aLink_CreateUSB(serialNumber);
  aServer* server = usbLink != 0 ? aServer_Create(usbLink, *address, localOnly) : nullptr;
  bool made = server != nullptr && (access == nullptr || aServer_SetAccess(server, access) == aErrNone) &&
              _aLink_AttachServer(usbLink, server) == aErrNone;
  if (!made && server != nullptr) aServer_Destroy(&server);
  made = made && aServer_Start(server) == aErrNone;
  uint16_t serverPort = 0;
  uint32_t serverAddress = 0;
  aLinkRef client = made ? _attachClient(server, usbLink, &serverPort, &serverAddress) : 0;
  if (client != 0) {
    aErr err = aErrUnknown;
    for (int attempt = 0; attempt < kConfigureAttempts && err != aErrNone; ++attempt) {
      if (attempt > 0) aTime_MSSleep(kConfigurePauseMs);
      err = _aLink_ConfigureServerDetails(client, server);
    }
    if (err == aErrNone) {
      *port = serverPort;
      *address = serverAddress;
      return client;
    }
    aLink_Destroy(&client);  // takes the USB link and its server along
  } else if (!made && usbLink != 0) {
    aLink_Destroy(&usbLink);  // and the server attached to it
  }
  aDebug_Print(aDEBUG_SERVER, "Failed to create server\n");
  return 0;
}
