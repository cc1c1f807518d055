/*
 * Fills Options from the command line, where every option but --help takes exactly one value. A
 * table maps each option name to a lambda that parses the value, writes it straight into the
 * Options or its ServerLimits, and says whether it was accepted. ParseOptions walks the arguments
 * in pairs through that table and reports Run, Help or Invalid, and main prints kUsage for the
 * last two.
 */
#include "Options.h"

#include <charconv>
#include <cstring>
#include <functional>
#include <map>

const char* const kUsage =
    "usage: wfmirror --root DIR [--listen ADDRESS:PORT] [--log FILE] [LIMITS]\n"
    "  --root DIR             firmware directory (layout in tools/wfmirror/README.md)\n"
    "  --listen A:P           address and port to serve on; port 0 takes any free port\n"
    "                         (default 127.0.0.1:0). The bound port is printed as\n"
    "                         \"listening ADDRESS:PORT\" on standard output.\n"
    "  --log FILE             append the request log to FILE instead of standard error\n"
    "  --help                 print this text\n"
    "limits (defaults in brackets):\n"
    "  --max-request-line N   bytes of the request line [8192]; longer gets 414\n"
    "  --max-headers N        header lines of a request [64]; more gets 431\n"
    "  --max-header-bytes N   bytes of all header lines [16384]; more gets 431\n"
    "  --request-timeout S    seconds to receive a whole request [10]; then the\n"
    "                         connection is closed\n"
    "  --idle-timeout S       seconds a connection may stay silent, also between\n"
    "                         requests of a kept-alive connection [15]\n"
    "  --max-connections N    open connections in all [4096]\n"
    "  --max-per-address N    open connections from one client address [128]\n"
    "  --threads N            threads serving the connections [4]\n";

namespace {

// A whole decimal number from 1 to `most`.
template <typename Number>
bool _number(const std::string& text, Number& value, Number most) {
  // std::from_chars on an unsigned type takes no sign, no blanks and no leading "+", and an
  // overflow gives result_out_of_range, so "-1", " 5" and "99999999999999999999" all fail here.
  Number parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // Zero is refused as well as values above `most`: "0" fails for every limit, and so does "257"
  // for --threads (most 256).
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || parsed < 1 || parsed > most)
    return false;
  // `value` is written only on success, but a rejected option makes the whole command line Invalid
  // in any case.
  value = parsed;
  return true;
}

// ADDRESS:PORT, where ADDRESS may be an IPv6 address in brackets.
bool _listen(const std::string& text, Options& options) {
  // The last colon splits host from port, so "[::1]:8080" gives host "[::1]" and port "8080";
  // colon 0 (":80") would leave an empty host.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string port = text.substr(colon + 1);
  unsigned number = 0;
  // "0" is let through by hand because _number refuses zero; "00" still fails. The port is kept as
  // text, and `number` is only the range check.
  if (port != "0" && !_number(port, number, 65535u)) return false;
  // The host is not checked here; Listen decides whether it can be bound.
  options.host = text.substr(0, colon);
  options.port = port;
  return true;
}

}  // namespace

ParseResult ParseOptions(int argc, char** argv, Options& options) {
  ServerLimits& limits = options.limits;
  // The lambdas write into `options` and `limits` by reference; --root and --log refuse an empty
  // value.
  const std::map<std::string, std::function<bool(const std::string&)>> valued = {
      {"--root", [&](const std::string& v) { return !(options.root = v).empty(); }},
      {"--listen", [&](const std::string& v) { return _listen(v, options); }},
      {"--log", [&](const std::string& v) { return !(options.log = v).empty(); }},
      {"--max-request-line", [&](const std::string& v) { return _number(v, limits.maxRequestLine, size_t{1} << 20); }},
      {"--max-headers", [&](const std::string& v) { return _number(v, limits.maxHeaders, size_t{10000}); }},
      {"--max-header-bytes", [&](const std::string& v) { return _number(v, limits.maxHeaderBytes, size_t{1} << 20); }},
      {"--request-timeout", [&](const std::string& v) { return _number(v, limits.requestSeconds, 3600u); }},
      {"--idle-timeout", [&](const std::string& v) { return _number(v, limits.idleSeconds, 3600u); }},
      {"--max-connections", [&](const std::string& v) { return _number(v, limits.maxConnections, 1000000u); }},
      {"--max-per-address", [&](const std::string& v) { return _number(v, limits.maxPerAddress, 1000000u); }},
      {"--threads", [&](const std::string& v) { return _number(v, limits.threads, 256u); }},
  };
  for (int i = 1; i < argc; ++i) {
    // --help ends parsing at once, but only if every option before it was valid; arguments after
    // it are never looked at.
    if (strcmp(argv[i], "--help") == 0) return ParseResult::Help;
    const auto option = valued.find(argv[i]);
    // An unknown option, an option in last place without a value, or a refused value makes the
    // command line Invalid; a repeated option simply overwrites the earlier value.
    if (option == valued.end() || i + 1 >= argc || !option->second(argv[i + 1])) return ParseResult::Invalid;
    // Steps over the value that was just consumed.
    ++i;
  }
  // --root is the one option that must be given.
  return options.root.empty() ? ParseResult::Invalid : ParseResult::Run;
}
