// A device's feature token from the update server.
#include "server/UpdateServerRequest.h"
#include "updater/Updater.h"

// Empty when the server does not answer the ping or refuses the token; each case reports its own
// failure through the display.
std::string Updater::Get_JWT(unsigned int serial) {
  std::string token;
  if (!UpdateServerRequest::ping(serverUrl.c_str()))
    display.failure("server_unreachable", "Server request failed for %s", serverUrl.c_str());
  else if (!UpdateServerRequest::GetDeviceJWT(serial, token, serverUrl.c_str()))
    display.failure("server_failed", "Failed to retrieve jwt for %08X", serial);
  return token;
}
