// A serial number as the tool shows it: 8 upper-case hex digits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string SerialText(uint32_t serial) {
  char text[9];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}
