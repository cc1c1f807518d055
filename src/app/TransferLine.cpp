/*
 * Keeps one transfer stage's figures between calls and builds its line. The caller passes figures
 * to report and, when report says the line is due, draws text, then calls drawn. When the line is
 * cleared, the caller calls wiped. Calling arm before the first figures makes the rate start
 * counting from the announcement.
 */
#include "app/TransferLine.h"

#include <algorithm>
#include <cstring>
#include <cstdio>

#include "app/ProgressFigures.h"
#include "app/Terminal.h"

namespace {
// "firmware", "recovery", "download": the stage names line up.
constexpr size_t kStageWidth = 8;
// A bar narrower than this tells nothing the percentage does not.
constexpr size_t kMinBar = 5;
}  // namespace

void TransferLine::arm(Clock::time_point now) {
  if (!armed) armed = now;
}

bool TransferLine::report(std::string_view name, uint64_t bytes, uint64_t of, Clock::time_point now) {
  // A total of zero is ignored, which keeps the divisions in text from dividing by zero.
  if (of == 0) return false;
  const bool fresh = name != stage || of != total;
  if (fresh) {
    stage = name;
    total = of;
    start = armed.value_or(now);
    // When armed, the bytes already moved count toward the rate from zero. Otherwise the first
    // figures become the baseline, and the rate covers only what moves after them.
    doneAtStart = armed ? 0 : std::min(bytes, of);
    armed.reset();
  }
  done = std::min(bytes, of);
  return !onScreen || fresh || done == total || now - lastDraw >= kRedrawInterval;
}

std::string TransferLine::text(size_t width, Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - start).count();
  // For example, 1048576 bytes moved in 2 seconds gives 524288 bytes a second, shown as "512.0
  // KB/s". With no time passed or no bytes moved, the rate is 0 and the text shows "--.- KB/s".
  const double rate = seconds > 0.0 && done > doneAtStart ? static_cast<double>(done - doneAtStart) / seconds : 0.0;
  std::string line = stage;
  line.resize(std::max(kStageWidth, stage.size()), ' ');
  line += "  " + BytesText(done) + " of " + BytesText(total);
  line += "  " + (rate > 0.0 ? RateText(rate) : std::string("--.- KB/s"));
  line += "  " + TimeLeftText(total - done, rate) + " left";
  char gauge[16];
  // Integer percentage: 512 of 1024 gives 50.
  snprintf(gauge, sizeof gauge, " (%3d%% ) ", static_cast<int>(done * 100 / total));
  // Room for "  [", the bar, "]" and the percentage.
  const size_t fixed = line.size() + 3 + 1 + strlen(gauge);
  if (width >= fixed + kMinBar) {
    const size_t bar = width - fixed;
    // The bar spans bar - 1 cells plus the ">" head. With width 80 and fixed 60, the bar is 20
    // wide, and half done fills 9 cells with "=".
    const auto filled = static_cast<size_t>(static_cast<double>(bar - 1) * static_cast<double>(done) /
                                            static_cast<double>(total));
    line += "  [" + std::string(filled, '=') + ">" + std::string(bar - 1 - filled, ' ') + "]";
  }
  line += gauge;
  return line.size() <= width ? line : line.substr(0, width);
}

void TransferLine::drawn(Clock::time_point now) {
  onScreen = true;
  lastDraw = now;
}

void TransferLine::wiped() {
  onScreen = false;
  armed.reset();
  // Clearing the stage makes the next report fresh, even one with the same name and total.
  if (finished()) {
    stage.clear();
    total = 0;
    done = 0;
  }
}
