/*
 * Prints a device's builds as two tab-separated columns, build and version, in the order
 * SortBuildsByVersion returns. An empty map gives a single "No builds found" line instead, and
 * _display_jwt prints a token as it is.
 */
#include "app/BuildListing.h"

#include "firmware/BuildVersion.h"
#include "updater/UpdaterDisplayInterface.h"

namespace {
// Each column is padded to fifteen characters, and longer text is cut at fifteen.
constexpr const char* kColumns = "%-15.15s\t%-15.15s";
}

void _display_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                     unsigned int serial) {
  if (builds.empty()) {
    display.message(UpdaterDisplayInterface::info, "No builds found for device [%08X]", serial);
    return;
  }
  display.message(UpdaterDisplayInterface::info, "Build List for device [%08X]:\n", serial);
  display.message(UpdaterDisplayInterface::info, kColumns, "Build", "Version");
  for (const auto& [build, version] : SortBuildsByVersion(builds))
    display.message(UpdaterDisplayInterface::info, kColumns, build.c_str(), version.c_str());
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
  display.message(UpdaterDisplayInterface::info, "%s", token.c_str());
}
