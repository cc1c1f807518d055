// The link server: shares one USB engine link with client links of this and
// other processes over ZeroMQ. Clients' requests reach the module one at a
// time, each reply goes back to the client that asked, stream samples go to
// every client that subscribed, and aShare discovery is answered with a link
// specifier that points at the server.
#pragma once

#include <cstdint>

#include "common/aCurveKeys.h"
#include "common/aError.h"
#include "common/aLink.h"
#include "common/aServerAccess.h"

// Null when `usbLink` is not in the link table. `interfaceAddress` is an IPv4
// address in network order (0 means 127.0.0.1); with `localOnly` the server is
// reachable on 127.0.0.1 only and answers the local multicast discovery.
aServer* aServer_Create(aLinkRef usbLink, uint32_t interfaceAddress, bool localOnly);
// Who may connect (aServerAccess.h); before the start. Without it the server
// admits its interface's subnet, or, local-only, all of this host.
aErr aServer_SetAccess(aServer* server, const aServerAccess* access);
// Binds the sockets and starts the workers; aErrResource when any of it
// failed, aErrParam for an allowed network that is not one, and the error of
// reading the CURVE keys.
aErr aServer_Start(aServer* server);
// Stops the workers, closes the sockets and frees the server; *server becomes null.
aErr aServer_Destroy(aServer** server);
aErr aServer_GetPort(const aServer* server, uint16_t* port);
// The interface the server finally uses (network order).
aErr aServer_GetInterface(const aServer* server, uint32_t* address);
// Where a client link of the server's own process connects: the public
// endpoint, or, behind a gate, the process's own endpoint beside it, which
// takes the CURVE keys given in `keys` (`*curve` true).
aErr aServer_GetOwnClientEndpoint(const aServer* server, uint32_t* address, uint16_t* port, aCurveClientKeys* keys,
                                  bool* curve);
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
// Discovery is answered only while the model is set (non-zero).
aErr aServer_SetModel(aServer* server, uint8_t model);
// Forgets every client still waiting for a reply.
aErr aServer_FlushFIFO(aServer* server);

// What the server turned away since it started.
struct aServerStatistics {
  uint64_t refusedFrames = 0;  // client frames that were not one request for the module
  uint64_t droppedRuns = 0;  // byte strings dropped whole (broken, or longer than a pool holds)
  uint64_t lateReplies = 0;  // module packets that answered no waiting request (too late)
  uint64_t refusedConnections = 0;  // connections the gate turned away
};
aErr aServer_GetStatistics(const aServer* server, aServerStatistics* statistics);
