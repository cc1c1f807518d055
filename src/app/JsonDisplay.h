// The display of a --json run: text meant for people stays off standard
// output (errors still go to standard error), transfers report their
// progress as events, and the first failure is kept for the run's outcome.
// One display serves the run, and one more each module of a fleet.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/JsonEvents.h"
#include "updater/UpdaterDisplayInterface.h"

struct ReportedFailure {
  std::string code;  // empty when the flow named no kind
  std::string message;
};

class JsonDisplay final : public UpdaterDisplayInterface {
 public:
  // `serial`: the module whose transfers this display reports (0: none).
  explicit JsonDisplay(JsonEvents& stream, uint32_t module = 0) : events(stream), serial(module) {}
  ~JsonDisplay() = default;

  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char* text) override;
  void coded_error_message(const char* code, const char* text) override;
  void transfer_progress(const char* stage, uint64_t done, uint64_t total) override;

  // The first failure reported with a code, else the first error shown.
  const std::optional<ReportedFailure>& reported_failure() const { return failure; }
  // The same, forgotten once taken, so that the next command starts afresh.
  std::optional<ReportedFailure> take_failure();

 private:
  JsonEvents& events;
  const uint32_t serial;
  std::optional<ReportedFailure> failure;
  bool failureCoded = false;
  std::chrono::steady_clock::time_point lastProgress{};
};
