/*
 * Gives each module's worker its own JsonDisplay when the module starts, so its failure can be
 * read back when it finishes. finished() reports any download's store path, copies the outcome
 * into the reported list with an error code and message filled in, and then either reports the
 * update through the CommandReport or, for a failed download-only run, emits a failed "download"
 * event.
 */
#include "app/JsonFleetReporter.h"

#include "app/SerialText.h"
#include "common/path.h"
#include "store/UpdaterStore.h"

JsonFleetReporter::JsonFleetReporter(JsonEvents& stream, CommandReport& commands, std::string storeRoot,
                                     size_t modules, bool installing)
    : events(stream),
      report(commands),
      directory(std::move(storeRoot)),
      install(installing),
      displays(modules),
      outcomes(modules) {}

UpdaterDisplayInterface& JsonFleetReporter::started(size_t index, uint32_t serial) {
  // Each worker writes only its own index, which was sized in the constructor, so workers never
  // touch the same slot.
  displays[index] = std::make_unique<JsonDisplay>(events, serial);
  return *displays[index];
}

void JsonFleetReporter::finished(size_t index, const UpdateOutcome& outcome) {
  if (outcome.downloaded != 0) {
    const std::string file = std::to_string(outcome.downloaded) + ".bird";
    report.download(outcome.serial, outcome.downloaded,
                    BuildPath(directory.c_str(), UpdaterStore::DeviceName(outcome.serial).c_str(), file.c_str(),
                              nullptr));
  }
  UpdateOutcome& reported = outcomes[index];
  reported = outcome;
  if (outcome.result == UpdateOutcome::Result::Failed) {
    const std::optional<ReportedFailure>& failure = displays[index]->reported_failure();
    // The display's code is used when it is non-empty; otherwise a generic code is chosen by mode.
    // For example, an uncoded error "timeout" during an update gives code "update_failed" with
    // message "timeout".
    reported.errorCode = failure && !failure->code.empty() ? failure->code
                                                           : (install ? "update_failed" : "download_failed");
    reported.errorMessage = failure ? failure->message : "The module's update failed";
  }
  if (install) {
    report.update(reported);
  } else if (outcome.result == UpdateOutcome::Result::Failed) {
    events.emit(JsonEvent("download")
                    .text("serial", SerialText(outcome.serial))
                    .flag("ok", false)
                    .object("error", JsonObject()
                                         .text("code", reported.errorCode)
                                         .text("message", reported.errorMessage)));
  }
}
