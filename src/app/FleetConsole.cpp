/*
 * Keeps one Row per module and turns each module's reports into its status line. Each module's
 * flow talks to its own ModuleDisplay, which forwards only stage changes, transfer progress and
 * errors to stage() and error(); both take the one mutex, so workers on several threads never
 * interleave output. On a terminal, redraw_locked() moves the cursor back up over the whole block
 * and rewrites every line. Otherwise a line is printed only when a module's stage changes.
 * started() sets the stage to "connecting" and hands out the module's display, finished() makes
 * the result's name the last stage, and summary() prints the final table.
 */
#include "app/FleetConsole.h"

#include <cstdio>

#include "app/ProgressFigures.h"
#include "app/SerialText.h"
#include "app/Terminal.h"

// stageStart is reset only when the stage name changes, so the rate shown is measured over the
// current stage alone.
struct FleetConsole::Row {
  uint32_t serial = 0;
  std::string model;
  std::string stage = "waiting";
  uint64_t done = 0;
  uint64_t total = 0;
  std::chrono::steady_clock::time_point stageStart{};
};

// A module's flow reports here: its progress becomes its status line, its
// errors lines of their own; the per-block lines meant for a single update
// would only bury the table.
class FleetConsole::ModuleDisplay final : public UpdaterDisplayInterface {
 public:
  ModuleDisplay(FleetConsole& owner, size_t row) : console(owner), index(row) {}
  ~ModuleDisplay() = default;

  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char* text) override { console.error(index, text); }
  void transfer_progress(const char* stage, uint64_t done, uint64_t total) override {
    console.stage(index, stage, done, total);
  }

 private:
  FleetConsole& console;
  const size_t index;
};

// rows and displays are indexed like serials; a module past the end of models gets an empty model,
// which finished() may fill from its outcome.
FleetConsole::FleetConsole(const std::vector<uint32_t>& serials, const std::vector<std::string>& models)
    : rows(serials.size()), displays(serials.size()), terminal(StdoutIsTerminal()) {
  for (size_t i = 0; i < serials.size(); ++i) {
    rows[i].serial = serials[i];
    if (i < models.size()) rows[i].model = models[i];
    displays[i] = std::make_unique<ModuleDisplay>(*this, i);
  }
}

FleetConsole::~FleetConsole() = default;

UpdaterDisplayInterface& FleetConsole::started(size_t index, uint32_t) {
  stage(index, "connecting", 0, 0);
  return *displays[index];
}

void FleetConsole::finished(size_t index, const UpdateOutcome& outcome) {
  {
    const std::lock_guard<std::mutex> hold(lock);
    // The lock is released before stage() is called, because stage() takes the same non-recursive
    // mutex and would otherwise deadlock.
    if (rows[index].model.empty()) rows[index].model = outcome.model;
  }
  // A total of 0 means the final line shows only the result name, with no percent or rate.
  stage(index, UpdateResultName(outcome.result), 0, 0);
}

std::string FleetConsole::status_locked(const Row& row) const {
  char line[160];
  // snprintf returns the untruncated length, so a length at or past sizeof line means the text was
  // cut, and the percent suffix is then skipped.
  int length = snprintf(line, sizeof line, "%s  %-12s %-10s", SerialText(row.serial).c_str(), row.model.c_str(),
                        row.stage.c_str());
  // For example, done 512 of total 2048 shows " 25%", and the rate is done divided by the seconds
  // since the stage began.
  if (row.total != 0 && length > 0 && static_cast<size_t>(length) < sizeof line) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - row.stageStart).count();
    const std::string rate = seconds > 0 ? RateText(static_cast<double>(row.done) / seconds) : "";
    snprintf(line + length, sizeof line - static_cast<size_t>(length), " %3d%%  %s",
             static_cast<int>(row.done * 100 / row.total), rate.c_str());
  }
  return line;
}

void FleetConsole::redraw_locked() {
  std::string screen;
  // After the first draw, the cursor moves up by the row count (three rows give "\x1b[3A") to the
  // top of the block, and each line is cleared before it is rewritten.
  if (drawn) screen += "\x1b[" + std::to_string(rows.size()) + "A";
  for (const Row& row : rows) screen += kClearLine + status_locked(row) + "\n";
  fputs(screen.c_str(), stdout);
  fflush(stdout);
  drawn = true;
  lastDraw = std::chrono::steady_clock::now();
}

void FleetConsole::stage(size_t index, const std::string& name, uint64_t done, uint64_t total) {
  const std::lock_guard<std::mutex> hold(lock);
  Row& row = rows[index];
  const bool changed = row.stage != name;
  if (changed) row.stageStart = std::chrono::steady_clock::now();
  row.stage = name;
  row.done = done;
  row.total = total;
  if (!terminal) {
    // Off a terminal, progress within a stage prints nothing; only a stage change prints a line.
    if (changed) printf("%s\n", status_locked(row).c_str());
    return;
  }
  // Redraws are throttled: they happen on a stage change, at completion (done == total, which
  // includes 0 of 0), or once kRedrawInterval has passed since the last draw.
  if (changed || done == total || std::chrono::steady_clock::now() - lastDraw >= kRedrawInterval) redraw_locked();
}

void FleetConsole::error(size_t index, const char* text) {
  const std::lock_guard<std::mutex> hold(lock);
  if (terminal && drawn) {
    // The error goes above the status lines, which are drawn again below it.
    printf("\x1b[%zuA\r\x1b[J", rows.size());
    drawn = false;
  }
  fflush(stdout);
  fprintf(stderr, "%s: %s\n", SerialText(rows[index].serial).c_str(), text);
  if (terminal) redraw_locked();
}

void FleetConsole::summary(const std::vector<UpdateOutcome>& outcomes) {
  const std::lock_guard<std::mutex> hold(lock);
  printf("%-8s  %-12s %-23s %-8s %8s\n", "Serial", "Model", "Build", "Result", "Seconds");
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const UpdateOutcome& outcome = outcomes[i];
    const std::string before = outcome.previousBuild ? std::to_string(*outcome.previousBuild) : "?";
    const std::string after = outcome.build != 0 ? std::to_string(outcome.build) : "?";
    const std::string builds = before + " -> " + after;
    // Outcomes are matched to rows by index; a model known from discovery wins over the outcome's.
    const std::string& model = rows[i].model.empty() ? outcome.model : rows[i].model;
    printf("%s  %-12s %-23s %-8s %8.1f\n", SerialText(outcome.serial).c_str(), model.c_str(), builds.c_str(),
           UpdateResultName(outcome.result), outcome.seconds);
  }
  fflush(stdout);
}
