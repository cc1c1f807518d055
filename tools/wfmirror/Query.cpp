/*
 * Splits a query string on "&" and each pair on its first "="; both halves go through _decoded,
 * and if either fails, the whole query is refused.
 */
#include "Query.h"

namespace {

int _hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> _decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      // "%" needs two characters after it: in "a%4" (size 3, i 1) i + 2 is 3, so the query fails.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = _hex_digit(text[i + 1]);
      const int low = _hex_digit(text[i + 2]);
      // "%00" is refused, so no decoded name or value can hold a zero byte.
      if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
      // "%41" gives 4 << 4 | 1, which is 0x41.
      out += static_cast<char>(high << 4 | low);
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::optional<std::multimap<std::string, std::string>> ParseQuery(std::string_view query) {
  std::multimap<std::string, std::string> params;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // A trailing "&" leaves an empty remainder, which ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // A pair without "=" yields an empty value; any later "=" stays in the value.
    const size_t equals = pair.find('=');
    const std::optional<std::string> name = _decoded(pair.substr(0, equals));
    const std::optional<std::string> value =
        _decoded(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (!name || !value) return std::nullopt;
    params.emplace(*name, *value);
  }
  return params;
}
