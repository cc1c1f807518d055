// One JSON object written as a single line, for the --json event stream.
// Members keep the order they were added in; strings are escaped so that
// any text (a message, a path, a version from a server) yields valid JSON,
// with bytes that are not UTF-8 replaced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class JsonObject {
 public:
  JsonObject& text(std::string_view key, std::string_view value);
  JsonObject& number(std::string_view key, int64_t value);
  JsonObject& real(std::string_view key, double value);  // three decimals
  JsonObject& flag(std::string_view key, bool value);
  JsonObject& object(std::string_view key, const JsonObject& value);

  // The object as "{...}", without a line feed.
  std::string str() const { return "{" + members + "}"; }

 private:
  void key(std::string_view name);
  std::string members;
};

// `value` as a JSON string literal, quotes included.
std::string JsonString(std::string_view value);
