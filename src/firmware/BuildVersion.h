// Firmware versions as the update server lists them beside build numbers
// ("MAJOR.MINOR.PATCH"), and the order in which builds are shown.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// The (build, version) pairs ordered by version, newest first; versions
// that are not three numbers come after all the others.
std::vector<std::pair<std::string, std::string>> SortBuildsByVersion(const std::map<std::string, std::string>& builds);
// The parts of `version` between "."; empty unless there are exactly three.
std::vector<std::string> SplitWrenfieldVersion(std::string version);
