/*
 * Echoes errors to standard error and keeps the first one for the run's outcome, letting the first
 * coded error replace a kept uncoded one. Transfer progress becomes throttled "progress" events
 * tagged with the module's serial.
 */
#include "app/JsonDisplay.h"

#include <cstdio>

#include "app/SerialText.h"

namespace {
// Programs need no more than ten progress events a second from one module.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
}  // namespace

void JsonDisplay::error_message(const char* text) {
  fprintf(stderr, "%s\n", text);
  // An uncoded error is kept only when nothing has been kept yet.
  if (!failure) failure = ReportedFailure{"", text};
}

void JsonDisplay::coded_error_message(const char* code, const char* text) {
  fprintf(stderr, "%s\n", text);
  // Once a coded failure is kept, later errors are still printed but change nothing.
  if (failureCoded) return;
  failure = ReportedFailure{code, text};
  failureCoded = true;
}

std::optional<ReportedFailure> JsonDisplay::take_failure() {
  std::optional<ReportedFailure> taken = std::move(failure);
  failure.reset();
  failureCoded = false;
  return taken;
}

void JsonDisplay::transfer_progress(const char* stage, uint64_t done, uint64_t total) {
  const auto now = std::chrono::steady_clock::now();
  // Events closer together than kProgressInterval are dropped, except the one with done at or past
  // total, so the final count is always sent.
  if (done < total && now - lastProgress < kProgressInterval) return;
  lastProgress = now;
  events.emit(JsonEvent("progress")
                  .text("serial", SerialText(serial))
                  .text("stage", stage)
                  .number("done", static_cast<int64_t>(done))
                  .number("total", static_cast<int64_t>(total)));
}
