// The console output interface through which every flow reports.
#pragma once

#include <cstddef>
#include <cstdint>

class UpdaterDisplayInterface {
 public:
  enum Level { info = 0, error = 1 };

  // Formats into a 2048-byte buffer (cut to 2047 characters) and passes the
  // text to error_message for Level error, to info_message otherwise.
  // Does nothing while muted.
  void message(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void mute_messages(bool mute) { muted = mute; }
  // An error that ends what the flow was doing: shown as message(error, ...)
  // shows it, and passed with a stable code naming its kind (snake_case) to
  // displays that report to programs rather than people.
  void failure(const char* code, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // How far a transfer has come, in bytes; `stage` is "loader", "firmware"
  // or "recovery". Called before the update_progress of the same piece, so
  // that a display which draws the figures can take the bar's place.
  virtual void transfer_progress(const char* stage, uint64_t done, uint64_t total) {
    (void)stage, (void)done, (void)total;
  }
  // How far a download from the update server has come, in bytes of its
  // answer; called between spinner turns. No stage of an update: only a
  // display drawn for people shows it.
  virtual void download_progress(uint64_t done, uint64_t total) { (void)done, (void)total; }

  virtual void display_progress(bool show) = 0;
  virtual void update_progress(double fraction, const char* label) = 0;
  virtual void update_spinner(bool active, const char* label) = 0;
  virtual void info_message(const char* text) = 0;
  virtual void error_message(const char* text) = 0;
  virtual void coded_error_message(const char* code, const char* text) {
    (void)code;
    error_message(text);
  }

 protected:
  UpdaterDisplayInterface() = default;
  // Owned by main for the whole run; never deleted through this interface.
  ~UpdaterDisplayInterface() = default;

 private:
  static constexpr size_t kMessageSize = 2048;
  bool muted = false;
};
