// The figures of a transfer as people read them: sizes, rates and the time
// a transfer has left.
#pragma once

#include <cstdint>
#include <string>

// "512 B", "1.5 KB", "2.0 MB", "1.1 GB" (units of 1024).
std::string BytesText(uint64_t bytes);

// "12.5 KB/s" below a megabyte a second, "1.2 MB/s" from there.
std::string RateText(double bytesPerSecond);

// "0:07", "12:05", "1:02:03"; "--:--" when not known (no rate yet, or more
// than 99 hours).
std::string TimeLeftText(uint64_t bytesLeft, double bytesPerSecond);
