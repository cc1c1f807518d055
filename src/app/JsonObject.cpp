#include "app/JsonObject.h"

#include <cmath>
#include <cstdio>

namespace {

// Length of the well-formed UTF-8 sequence at `at`, or 0 when the bytes
// there are not one (a stray continuation byte, a cut or over-long sequence,
// a surrogate, a code point past U+10FFFF).
size_t utf8Sequence(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  // The second byte's range is narrowed for four leads: E0 needs at least A0 and F0 at least 90
  // (no over-long forms), ED allows at most 9F (no surrogates, so ED A0 80 is rejected), and F4
  // allows at most 8F (nothing past U+10FFFF).
  unsigned low = 0x80, high = 0xBF;  // the range of the byte after the lead
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as ill-formed.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string JsonString(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (size_t at = 0; at < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[at]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else if (c >= 0x80) {
      const size_t length = utf8Sequence(value, at);
      if (length == 0) {
        out += "\\ufffd";
        ++at;
        continue;
      }
      out.append(value.substr(at, length));
      at += length;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++at;
  }
  out += '"';
  return out;
}

void JsonObject::key(std::string_view name) {
  // Every member after the first is preceded by a comma.
  if (!members.empty()) members += ',';
  members += JsonString(name);
  members += ':';
}

JsonObject& JsonObject::text(std::string_view name, std::string_view value) {
  key(name);
  members += JsonString(value);
  return *this;
}

JsonObject& JsonObject::number(std::string_view name, int64_t value) {
  key(name);
  members += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::real(std::string_view name, double value) {
  key(name);
  // NaN and infinity have no JSON number form, so they are written as null.
  if (!std::isfinite(value)) {
    members += "null";
    return *this;
  }
  char formatted[32];
  // Always three decimals: 2.5 is written as 2.500.
  snprintf(formatted, sizeof formatted, "%.3f", value);
  members += formatted;
  return *this;
}

JsonObject& JsonObject::flag(std::string_view name, bool value) {
  key(name);
  members += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::object(std::string_view name, const JsonObject& value) {
  key(name);
  // The nested object's text is inserted as it stands.
  members += value.str();
  return *this;
}
