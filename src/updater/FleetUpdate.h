// Updating many modules at once: each module's download and update run as
// they would alone, on up to `jobs` worker threads, each with its own
// Updater and display, so one module's failure touches no other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "updater/UpdateOutcome.h"
#include "updater/UpdaterDisplayInterface.h"

struct FleetRequest {
  std::string serverUrl;
  std::string directory;  // the store's root
  std::vector<uint32_t> serials;
  unsigned jobs = 4;
  bool download = false;  // fetch the build into the store first (-G)
  bool install = true;  // then install it (-U)
  std::string build;  // decimal text; empty: the latest
  std::string birdFile;  // install this file instead of a stored build
  uint32_t routerSerial = 0;  // reach every module through this router
  bool override = false;
  bool ueiBytes = true;
  UpdateMode mode = UpdateMode::Always;
};

// Where each module of the run reports.
class FleetReporter {
 public:
  // Module `index` starts; its flow reports through the display returned,
  // which stays in use until finished(index) returns.
  virtual UpdaterDisplayInterface& started(size_t index, uint32_t serial) = 0;
  // Module `index` is done. `outcome.seconds` covers its download and update.
  virtual void finished(size_t index, const UpdateOutcome& outcome) = 0;

 protected:
  ~FleetReporter() = default;
};

// The outcome of every module, in the order of `request.serials`. Ctrl-C
// stops the modules under way between packets and starts no other; each is
// reported as failed.
std::vector<UpdateOutcome> Update_Fleet(const FleetRequest& request, FleetReporter& reporter);
