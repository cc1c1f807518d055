// The parameters of a query string exactly as the client sent it: every
// name=value pair in order, repeats kept (so that a repeated parameter can be
// refused), "%XX" and "+" decoded. Empty pairs (the updater ends every query
// with "&") are skipped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// Nothing when an escape is malformed or decodes to a zero byte.
std::optional<std::multimap<std::string, std::string>> ParseQuery(std::string_view query);
