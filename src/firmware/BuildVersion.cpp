#include "firmware/BuildVersion.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <tuple>

#include "log/Log.h"

namespace {

using Triple = std::tuple<uint8_t, uint8_t, uint8_t>;

// Three numbers of a version, each kept modulo 256 as the modules store them;
// nothing when the text is not three numbers.
std::optional<Triple> _version_triple(const std::string& version) {
  const std::vector<std::string> parts = SplitWrenfieldVersion(version);
  if (parts.empty()) return std::nullopt;
  try {
    return Triple{static_cast<uint8_t>(std::stoi(parts[0])), static_cast<uint8_t>(std::stoi(parts[1])),
                  static_cast<uint8_t>(std::stoi(parts[2]))};
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> SortBuildsByVersion(const std::map<std::string, std::string>& builds) {
  struct Entry {
    std::pair<std::string, std::string> build;
    std::optional<Triple> version;
  };
  std::vector<Entry> entries;
  entries.reserve(builds.size());
  for (const auto& build : builds) entries.push_back({build, _version_triple(build.second)});
  // Newest first; a version that is not three numbers has no place among the
  // others and goes after all of them, which keeps the order strict and weak.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    if (x.version.has_value() != y.version.has_value()) return x.version.has_value();
    return x.version.has_value() && *x.version > *y.version;
  });
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(entries.size());
  for (Entry& entry : entries) sorted.push_back(std::move(entry.build));
  return sorted;
}

std::vector<std::string> SplitWrenfieldVersion(std::string version) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) parts.clear();
  return parts;
}
