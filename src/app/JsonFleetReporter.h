// A fleet run's --json events: each module's progress, its download and
// its update, each with the module's own failure when it failed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/CommandReport.h"
#include "app/JsonDisplay.h"
#include "updater/FleetUpdate.h"

class JsonFleetReporter final : public FleetReporter {
 public:
  // `directory`: the store's root, where downloads land.
  JsonFleetReporter(JsonEvents& events, CommandReport& report, std::string directory, size_t modules, bool install);
  ~JsonFleetReporter() = default;

  UpdaterDisplayInterface& started(size_t index, uint32_t serial) override;
  void finished(size_t index, const UpdateOutcome& outcome) override;
  // Each module's outcome as reported, its failure's code and message filled in.
  const std::vector<UpdateOutcome>& reported() const { return outcomes; }

 private:
  JsonEvents& events;
  CommandReport& report;
  const std::string directory;
  const bool install;
  std::vector<std::unique_ptr<JsonDisplay>> displays;  // one per module, made by its worker
  std::vector<UpdateOutcome> outcomes;  // written by the module's worker
};
