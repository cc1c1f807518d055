// The --json events of each command.
#include <sys/stat.h>

#include "app/CommandReport.h"
#include "app/JsonDisplay.h"
#include "app/JsonEvents.h"
#include "app/SerialText.h"
#include "common/discover.h"
#include "firmware/BuildVersion.h"
#include "updater/BuildNumber.h"

namespace {

// Only USB and TCPIP have names. Any other link type, INVALID included, is reported as "Unknown".
const char* transportName(uint32_t type) {
  switch (type) {
    case USB: return "USB";
    case TCPIP: return "TCPIP";
    default: return "Unknown";
  }
}

// The nested "error" member of a failed update event.
JsonObject errorObject(const std::string& code, const std::string& message) {
  return JsonObject().text("code", code).text("message", message);
}

// Turns each report call into events on the JsonEvents stream. Failures that the display recorded
// while a command ran are picked up at command_done and finish, and written as error events.
class JsonReport final : public CommandReport {
 public:
  JsonReport(JsonEvents& stream, JsonDisplay& runDisplay) : events(stream), display(runDisplay) {}

  // Emits one "device" event per module, so an empty list emits nothing. The link type argument is
  // unused because each device carries its own.
  void devices(const std::vector<DeviceInfo>& found, uint32_t) override {
    for (const DeviceInfo& device : found) {
      const linkSpec& spec = device.spec;
      JsonObject event = JsonEvent("device");
      event.text("serial", SerialText(spec.serialNumber))
          .number("module", spec.moduleAddress)
          .number("router", spec.routerAddress)
          .text("model", device.modelName)
          .number("model_id", spec.model)
          .text("version", std::to_string(device.major) + "." + std::to_string(device.minor) + "." +
                               std::to_string(device.patch))
          .number("build", device.build)
          .text("transport", transportName(spec.type));
      if (spec.type == TCPIP) {
        const auto* ip = reinterpret_cast<const uint8_t*>(&spec.ipAddress);
        event.text("ip", std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
                             std::to_string(ip[3]));
      }
      // The error member is present only when the device reported something other than aErrNone.
      if (device.error != aErrNone) event.number("error", device.error);
      events.emit(event);
    }
  }

  void builds(const std::map<std::string, std::string>& found, unsigned int, bool stored) override {
    // Events follow the order that SortBuildsByVersion returns.
    for (const auto& [build, version] : SortBuildsByVersion(found)) {
      // The server's text: a build that is no number is no build a program could ask for.
      const std::optional<unsigned int> number = _parse_build(build);
      if (!number) continue;
      events.emit(JsonEvent("build")
                      .number("build", *number)
                      .text("version", version)
                      .text("source", stored ? "store" : "server"));
    }
  }

  void download(unsigned int serial, unsigned int build, const std::string& file) override {
    struct stat status{};
    // If the stored file cannot be found by stat, the size is reported as 0. "ok" is always true
    // because main reports a download only after Download_Firmware returned a nonzero build.
    const int64_t bytes = stat(file.c_str(), &status) == 0 ? status.st_size : 0;
    events.emit(JsonEvent("download")
                    .text("serial", SerialText(serial))
                    .flag("ok", true)
                    .number("build", build)
                    .text("file", file)
                    .number("bytes", bytes));
  }

  void fingerprint(const Fingerprint& words) override {
    // Four eight-digit groups plus three spaces need 36 bytes including the terminator.
    char text[40];
    snprintf(text, sizeof text, "%08X %08X %08X %08X", words[0], words[1], words[2], words[3]);
    events.emit(JsonEvent("fingerprint").text("words", text));
  }

  void token(unsigned int serial, const std::string& text) override {
    // An empty token produces no event at all.
    if (text.empty()) return;
    events.emit(JsonEvent("token").text("serial", SerialText(serial)).text("token", text));
  }

  void update(const UpdateOutcome& outcome) override {
    JsonObject event = JsonEvent("update");
    event.text("serial", SerialText(outcome.serial))
        .flag("ok", outcome.result != UpdateOutcome::Result::Failed)
        .text("result", UpdateResultName(outcome.result))
        .number("build", outcome.build);
    if (outcome.previousBuild) event.number("previous_build", *outcome.previousBuild);
    if (!outcome.model.empty()) event.text("model", outcome.model);
    event.real("seconds", outcome.seconds);
    if (outcome.result == UpdateOutcome::Result::Failed)
      event.object("error", errorObject(outcome.errorCode, outcome.errorMessage));
    events.emit(event);
  }

  void command_done(bool ok, const char* code, const char* message) override {
    const std::optional<ReportedFailure> failure = display.take_failure();
    // A success with no recorded failure writes nothing. A failure recorded by the display takes
    // precedence over the command's own code and message, and borrows the command's code when it
    // has none.
    if (ok && !failure) return;
    if (failure)
      events.error(failure->code.empty() ? code : failure->code, failure->message);
    else
      events.error(code, message != nullptr ? message : "The command failed");
  }

  // A recorded failure that no command_done took is written here. A status of 1 with no error
  // written yet gets a generic error, so a failed run always ends with at least one error event.
  int finish(int status) override {
    if (const std::optional<ReportedFailure> failure = display.take_failure())
      events.error(failure->code.empty() ? "failed" : failure->code, failure->message);
    else if (status == 1 && !events.error_written())
      events.error("failed", "The command failed");
    return events.end(status);
  }

 private:
  JsonEvents& events;
  JsonDisplay& display;
};

}  // namespace

// main builds this report only for --json runs, sharing the events and display it writes through.
std::unique_ptr<CommandReport> MakeJsonReport(JsonEvents& events, JsonDisplay& display) {
  return std::make_unique<JsonReport>(events, display);
}
