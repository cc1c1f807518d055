// The text of a fleet run. On a terminal each module has one status line,
// redrawn in place (serial, model, stage, percent, rate); on a pipe or a
// file, one line each time a module's stage changes. Errors are shown as
// they come, marked with the module's serial number, and a summary table
// ends the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "updater/FleetUpdate.h"

class FleetConsole final : public FleetReporter {
 public:
  // `models`: what discovery already knows of each module (may be empty).
  FleetConsole(const std::vector<uint32_t>& serials, const std::vector<std::string>& models);
  ~FleetConsole();

  UpdaterDisplayInterface& started(size_t index, uint32_t serial) override;
  void finished(size_t index, const UpdateOutcome& outcome) override;
  // The table of every module's outcome, on standard output.
  void summary(const std::vector<UpdateOutcome>& outcomes);

  // What a module's display tells the console.
  struct Row;
  void stage(size_t index, const std::string& stage, uint64_t done, uint64_t total);
  void error(size_t index, const char* text);

 private:
  class ModuleDisplay;
  void redraw_locked();
  std::string status_locked(const Row& row) const;

  std::mutex lock;  // the rows and the terminal
  std::vector<Row> rows;
  std::vector<std::unique_ptr<ModuleDisplay>> displays;
  const bool terminal;
  bool drawn = false;
  std::chrono::steady_clock::time_point lastDraw{};
};
