// Terminal implementation of the display: messages on stdout/stderr, and
// progress bars and spinners drawn only when standard output is a terminal.
// There a transfer that counts its bytes gets one line redrawn in place
// (TransferLine), which stands in for the bar and the spinner while it is
// on screen; a message lifts the line, is printed above it, and a stage
// still running is drawn again below.
#pragma once

#include "app/TransferLine.h"
#include "updater/UpdaterDisplayInterface.h"

class CLI_Display final : public UpdaterDisplayInterface {
 public:
  CLI_Display();
  ~CLI_Display() = default;

  void display_progress(bool show) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool active, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;
  void transfer_progress(const char* stage, uint64_t done, uint64_t total) override;
  void download_progress(uint64_t done, uint64_t total) override;

 private:
  void wipe();
  // Clears the transfer line before a message; true when it is to be drawn
  // again after it.
  bool lift_transfer_line();
  void draw_transfer_line();

  TransferLine transfer;
};
