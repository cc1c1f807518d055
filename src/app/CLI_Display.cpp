/*
 * Draws the updater's output on a terminal. Messages go unbuffered to stdout or stderr, while the
 * bar, spinner and transfer line are written only when StdoutIsTerminal holds. Once the
 * TransferLine member is shown, update_progress and update_spinner draw nothing. A message first
 * lifts that line with kClearLine, then prints, then redraws the line if its stage has not
 * finished.
 */
#include "app/CLI_Display.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/Terminal.h"

namespace {

constexpr int kWipeWidth = 88;
constexpr int kBarWidth = 69;
constexpr int kMaxLabel = 65;
constexpr const char* kBarMaterial = "=====================================================================";
constexpr const char* kSpinnerFrames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};

// One frame counter for every display in the process.
std::atomic<uint8_t> spinnerFrame{0};

// The transfer line stays inside the width that the wipe covers.
constexpr size_t kTransferLineMax = kWipeWidth;
constexpr size_t kTransferLineDefault = 79;

// A terminal narrower than the wipe would wrap it onto a line of its own.
void wipeLine() {
  // On a terminal no wider than the wipe, kClearLine clears the line. Otherwise, including when
  // the width is unknown (0 or less), 88 spaces are printed between carriage returns.
  const int columns = TerminalColumns();
  if (columns > 0 && columns <= kWipeWidth)
    fputs(kClearLine, stdout);
  else
    printf("\r%*s\r", kWipeWidth, " ");
}

}  // namespace

CLI_Display::CLI_Display() {
  // Unbuffered streams make each carriage-return redraw and each message appear as soon as it is
  // written.
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::wipe() {
  wipeLine();
  transfer.wiped();
}

void CLI_Display::display_progress(bool show) {
  if (show)
    transfer.arm(TransferLine::Clock::now());
  else if (StdoutIsTerminal())
    wipe();
}

void CLI_Display::update_progress(double fraction, const char* label) {
  if (!StdoutIsTerminal() || transfer.shown()) return;
  if (!(fraction >= 0.0)) fraction = 0.0;  // also catches NaN
  if (fraction > 1.0) fraction = 1.0;
  const int labelLength = label != nullptr ? static_cast<int>(strnlen(label, kMaxLabel)) : 0;
  const int width = label != nullptr ? kBarWidth - labelLength - 4 : kBarWidth;
  // With the label "boot", width is 69 - 4 - 4 = 61, and at fraction 0.5 filled is 30 and pad 30,
  // so 30 '=' plus '>' plus 30 spaces span 61 columns. filled never exceeds the 69 '=' in
  // kBarMaterial.
  const int filled = static_cast<int>(width * fraction);
  const int percent = static_cast<int>(fraction * 100);
  const int pad = width - filled - 1;
  if (label != nullptr)
    printf("\r (%.*s) [%.*s>%*s] (%3d%% ) ", labelLength, label, filled, kBarMaterial, pad, "", percent);
  else
    printf("\r[%.*s>%*s] (%3d%% ) ", filled, kBarMaterial, pad, "", percent);
}

void CLI_Display::update_spinner(bool active, const char* label) {
  if (!StdoutIsTerminal()) return;
  if (!active) {
    wipe();
    return;
  }
  transfer.arm(TransferLine::Clock::now());
  if (transfer.shown()) return;
  // The shared counter cycles from 0 to 7 over the eight frames, so the dots grow to five and
  // shrink back.
  const uint8_t current = spinnerFrame.load();
  spinnerFrame.store(static_cast<uint8_t>((current + 1) % 8));
  const char* frame = kSpinnerFrames[current];
  if (label != nullptr)
    printf("\r (%s) %s      \r", label, frame);
  else
    printf("\r %s      \r", frame);
}

void CLI_Display::info_message(const char* text) {
  const bool redraw = lift_transfer_line();
  printf("%s\n", text);
  if (redraw) draw_transfer_line();
}

void CLI_Display::error_message(const char* text) {
  const bool redraw = lift_transfer_line();
  fprintf(stderr, "%s\n", text);
  if (redraw) draw_transfer_line();
}

void CLI_Display::transfer_progress(const char* stage, uint64_t done, uint64_t total) {
  if (StdoutIsTerminal() && transfer.report(stage, done, total, TransferLine::Clock::now())) draw_transfer_line();
}

void CLI_Display::download_progress(uint64_t done, uint64_t total) { transfer_progress("download", done, total); }

bool CLI_Display::lift_transfer_line() {
  if (!transfer.shown()) return false;
  fputs(kClearLine, stdout);
  const bool running = !transfer.finished();
  transfer.wiped();
  return running;
}

void CLI_Display::draw_transfer_line() {
  const int columns = TerminalColumns();
  // An 80-column terminal gives width 79, 200 columns give 88, and a width of 1 or less (unknown)
  // gives 79.
  const size_t width =
      columns > 1 ? std::min(static_cast<size_t>(columns - 1), kTransferLineMax) : kTransferLineDefault;
  const auto now = TransferLine::Clock::now();
  const std::string line = kClearLine + transfer.text(width, now);
  fputs(line.c_str(), stdout);
  transfer.drawn(now);
}
