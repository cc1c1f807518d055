// Text from outside (a server's answer, a downloaded file) that the tool
// prints: control characters become "?", so no escape sequence reaches the
// user's terminal.
#pragma once

#include <string>
#include <string_view>

// The text with every C0 control character, DEL and C1 control (as UTF-8
// carries it) replaced by "?"; everything else as it was.
std::string PrintableText(std::string_view text);
