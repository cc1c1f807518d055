/*
 * Turns decimal build text into a number: _parse_build accepts only a whole decimal number, and
 * _build_or_zero logs any rejected text and falls back to 0.
 */
#include "updater/BuildNumber.h"

#include <charconv>

#include "log/Log.h"

std::optional<unsigned int> _parse_build(const std::string& text) {
  unsigned int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Text such as "12a" stops early, and a value past unsigned int is out of range; both give
  // nullopt.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

unsigned int _build_or_zero(const std::string& text) {
  const std::optional<unsigned int> value = _parse_build(text);
  if (!value) Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
  return value.value_or(0);
}
