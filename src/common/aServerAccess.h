// Who may use a link server. A server that serves the network (or that was
// given rules) admits a connection only through ZeroMQ's authentication
// handler (ZAP): the peer's address must be in the allowed networks and, with
// CURVE, its public key among the known clients'. A refused peer gets nothing.
//
// A CURVE directory holds:
//   server.key, server.key_secret   the server's key pair (aCurveKeys.h); clients need server.key
//   clients/NAME.key                 the public key of each client admitted (other files are ignored)
// The keys are read when the server starts.
#pragma once

#include <cstdint>

// Not given (null or empty): a server on a network interface admits that
// interface's own subnet; a local-only server admits loopback only (without
// rules it needs no handler: it listens on loopback alone).
struct aServerAccess {
  // Allowed networks: CIDRs ("198.51.100.0/24", "2001:db8::/32"; a bare
  // address is one host) separated by commas or blanks.
  const char* allow = nullptr;
  // CURVE: the directory described above.
  const char* curveDirectory = nullptr;
};

// Whether `text` is one CIDR as `allow` takes it.
bool aServerAccess_IsCIDR(const char* text);

// Told about each refused address once per server: the peer's address as
// ZeroMQ reports it and why ("address not allowed", "unknown key"). Runs on
// the handler's thread. Without one, refusals go to the server's debug lines.
typedef void (*aServerRefusalLog)(const char* address, const char* reason);
void aServerAccess_SetRefusalLog(aServerRefusalLog log);
