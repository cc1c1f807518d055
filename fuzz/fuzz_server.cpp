// Answers of the update server, through the real HTTP client: the "ok"
// line, build and firmware lines, bird-file text and base64, build lists and
// versions, recovery information and tokens. The first byte picks the
// question; the rest is the body a canned server on loopback sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "firmware/BuildVersion.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"
#include "support/fake_http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static wftest::FakeHttpServer server;
  static const std::string url = server.url();
  if (size == 0) return 0;
  const uint8_t question = data[0];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  server.announce_length((question & 0x80) == 0);
  server.answer(200, body);

  std::string first, second;
  std::map<std::string, std::string> builds;
  switch (question % 6) {
    case 0: UpdateServerRequest::ping(url.c_str()); break;
    case 1:
      if (UpdateServerRequest::QueryBuild(0x40F5849A, first, second, url.c_str())) {
        // The firmware identifier goes back to the server in the next question.
        UpdateServerRequest::GetBuild(0x40F5849A, second.c_str(), first.c_str(), first, url.c_str(), false);
      }
      break;
    case 2:
      if (UpdateServerRequest::GetBuild(0x40F5849A, "HubFour", "1234", first, url.c_str(), true))
        base64_decode_in_place(first);
      break;
    case 3:
      if (UpdateServerRequest::GetBuildList(0x40F5849A, builds, url.c_str())) {
        SortBuildsByVersion(builds);
        for (const auto& [build, version] : builds) SplitWrenfieldVersion(version);
      }
      break;
    case 4: {
      const unsigned fingerprint[4] = {1, 2, 3, 4};
      unsigned serial = 0, build = 0;
      UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &build, url.c_str());
      break;
    }
    default: UpdateServerRequest::GetDeviceJWT(0x40F5849A, first, url.c_str()); break;
  }
  // The decoder on its own, on the same text.
  size_t length = 0;
  free(base64_decode(body.data(), body.size(), &length));
  return 0;
}
