// What the commands found, in the output format the run chose: the text
// listings that people read, or --json events for programs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "updater/DeviceInfo.h"
#include "updater/Fingerprint.h"
#include "updater/UpdateOutcome.h"

class UpdaterDisplayInterface;
class JsonEvents;
class JsonDisplay;

class CommandReport {
 public:
  virtual ~CommandReport() = default;

  virtual void devices(const std::vector<DeviceInfo>& found, uint32_t linkType) = 0;
  // Build number text to version text; `stored`: the store's, else the server's.
  virtual void builds(const std::map<std::string, std::string>& found, unsigned int serial, bool stored) = 0;
  virtual void download(unsigned int serial, unsigned int build, const std::string& file) = 0;
  virtual void fingerprint(const Fingerprint& words) = 0;
  virtual void token(unsigned int serial, const std::string& text) = 0;
  virtual void update(const UpdateOutcome& outcome) = 0;
  // A command ended: `ok` as its flow said; `code` (and `message`) tell
  // its failure where the flow told none.
  virtual void command_done(bool ok, const char* code, const char* message = nullptr) = 0;
  // The run ends with `status`; returns the status to exit with.
  virtual int finish(int status) = 0;
};

std::unique_ptr<CommandReport> MakeTextReport(UpdaterDisplayInterface& display);
// `display` is the run's own display, whose failures become error events.
std::unique_ptr<CommandReport> MakeJsonReport(JsonEvents& events, JsonDisplay& display);
