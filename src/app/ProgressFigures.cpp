/*
 * Formats the figures of a transfer as short text: sizes in 1024-based units, rates, and time
 * left. Each function writes into a 32-byte stack buffer and returns it as a string.
 */
#include "app/ProgressFigures.h"

#include <cmath>
#include <cstdio>

namespace {
constexpr double kKilo = 1024.0;
constexpr double kMaxSecondsShown = 99.0 * 3600.0 + 59.0 * 60.0 + 59.0;
}  // namespace

std::string BytesText(uint64_t bytes) {
  char text[32];
  const auto value = static_cast<double>(bytes);
  // Values under 1024 are tested on the integer and printed exactly, so 512 gives "512 B". Larger
  // values are scaled as doubles: 1536 gives "1.5 KB".
  if (bytes < 1024)
    snprintf(text, sizeof text, "%u B", static_cast<unsigned>(bytes));
  else if (value < kKilo * kKilo)
    snprintf(text, sizeof text, "%.1f KB", value / kKilo);
  else if (value < kKilo * kKilo * kKilo)
    snprintf(text, sizeof text, "%.1f MB", value / (kKilo * kKilo));
  else
    snprintf(text, sizeof text, "%.1f GB", value / (kKilo * kKilo * kKilo));
  return text;
}

std::string RateText(double bytesPerSecond) {
  char text[32];
  if (bytesPerSecond >= kKilo * kKilo)
    snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / (kKilo * kKilo));
  else
    snprintf(text, sizeof text, "%.1f KB/s", bytesPerSecond / kKilo);
  return text;
}

std::string TimeLeftText(uint64_t bytesLeft, double bytesPerSecond) {
  if (bytesLeft == 0) return "0:00";
  // Written as a negated comparison so that a NaN rate also lands here.
  if (!(bytesPerSecond > 0.0)) return "--:--";  // also NaN
  const double seconds = std::ceil(static_cast<double>(bytesLeft) / bytesPerSecond);
  // The cap is 99:59:59, or 359999 seconds. An infinite result fails this test too. For example,
  // 3725 seconds is printed as "1:02:05".
  if (!(seconds <= kMaxSecondsShown)) return "--:--";
  const auto whole = static_cast<unsigned>(seconds);
  char text[32];
  if (whole < 3600)
    snprintf(text, sizeof text, "%u:%02u", whole / 60, whole % 60);
  else
    snprintf(text, sizeof text, "%u:%02u:%02u", whole / 3600, whole / 60 % 60, whole % 60);
  return text;
}
