// The line a terminal shows while a job moves bytes: the stage, bytes done
// of the total, the rate since the stage began, the time left, and a bar
// with the percentage, fitted to the terminal's width. It keeps what it
// needs to decide when to draw; the display writes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class TransferLine {
 public:
  using Clock = std::chrono::steady_clock;

  // The flow announced a transfer (its bar, its spinner): the next stage's
  // clock starts here rather than at its first figures, which come only
  // after its first piece has moved.
  void arm(Clock::time_point now);
  // A stage's figures; another stage than the last starts afresh. True when
  // the line is due: not on screen, a new stage, its end, or the redraw
  // interval passed since the last drawing.
  bool report(std::string_view stage, uint64_t done, uint64_t total, Clock::time_point now);
  // The line at most `width` characters wide (the bar is left out where
  // it would not fit).
  std::string text(size_t width, Clock::time_point now) const;

  void drawn(Clock::time_point now);
  // The line left the screen: a finished stage is over; a running one comes
  // back with its next figures.
  void wiped();
  bool shown() const { return onScreen; }
  bool finished() const { return done >= total; }

 private:
  std::optional<Clock::time_point> armed;
  std::string stage;
  uint64_t done = 0;
  uint64_t total = 0;
  Clock::time_point start{};
  uint64_t doneAtStart = 0;
  bool onScreen = false;
  Clock::time_point lastDraw{};
};
