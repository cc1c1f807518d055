// How one module's update ended, for reports and fleet summaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Whether a module that already runs the build is updated again, and whether
// anything is written at all (a dry run reports what an update would do).
// A dry run of a download and update weighs the build the download would
// fetch (the one named, else the server's current) by its number alone.
enum class UpdateMode { Always, SkipCurrent, DryRun, DryRunWithDownload };

struct UpdateOutcome {
  // WouldUpdate: a dry run found the module on another build.
  enum class Result { Updated, Current, WouldUpdate, Failed };
  uint32_t serial = 0;
  Result result = Result::Failed;
  uint32_t build = 0;  // installed, or the one that was to be (0: not chosen yet)
  uint32_t downloaded = 0;  // the build fetched into the store first, if any
  std::optional<uint32_t> previousBuild;  // the module's build before, when it was read
  std::string model;  // when it was read
  double seconds = 0;
  std::string errorCode;  // when it failed
  std::string errorMessage;
};

// The result as reports name it: "updated", "current", "would_update", "failed".
inline const char* UpdateResultName(UpdateOutcome::Result result) {
  switch (result) {
    case UpdateOutcome::Result::Updated: return "updated";
    case UpdateOutcome::Result::Current: return "current";
    case UpdateOutcome::Result::WouldUpdate: return "would_update";
    default: return "failed";
  }
}
