/*
 * Interprets one line of the simulator's control channel, where the first word is the command and
 * the rest are its arguments. The answer is a list of text lines ending in "ok" on success, or a
 * single "error: ..." line. Fault and traffic commands act on the currently selected ModuleLink,
 * and select changes which one that is. Reports read the link's LinkStats and its modules'
 * journals. A word not handled here is offered to the link module's own control before being
 * reported as unknown; quit only sets a flag for the caller.
 */
#include "Control.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <sstream>

namespace wfsim {

namespace {

using Lines = std::vector<std::string>;

// The text printed by help, one line per command in this order; the parsing of each command lives
// in execute.
const char* const kHelp[] = {
    "select SERIAL       later commands act on this module's link",
    "garbage [N]         send N bytes 0xFF before the next reply (4)",
    "outofstep [N]       send N copies of the module address before the next reply (1)",
    "drop [N]            swallow the next N replies (1)",
    "delay MS            send every reply MS ms late (0 = on time)",
    "disconnect          drop the host's connection (a pty gets a new path)",
    "heartbeat [S]       send a heartbeat now (S: next configured value)",
    "inject HEX...       send these bytes to the host",
    "flood MS HEX...     send these bytes to the host every MS ms, unasked (flood off: stop)",
    "heartbeats          the heartbeats sent and the host's answers",
    "stats               traffic counters and force-route values",
    "sets                every set and call each module on the link accepted",
    "router              route-to-me settings, I2C writes and pull-ups of the link's module",
    "transports          the transport lines again",
    "streams             the link module's stream subscriptions and samples sent",
    "stream set P V      value P of the streams list becomes V (a sample goes out when streamed)",
    "stream burst N      send N samples of the streamed values as fast as the transport carries",
    "stream rate HZ|max  stream every subscribed value HZ times a second (0: on change), or flood",
    "slots               the store slots' contents",
    "slotfault F         wrongsum | openerror [CODE] | stall | trickle: spoil the next write, open or read",
    "factory             the factory data areas",
    "quit                end the simulator",
};

// Decimal or 0x-prefixed hexadecimal, within `max`.
std::optional<unsigned long> _number(const std::string& text, unsigned long max) {
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  unsigned long value = 0;
  try {
    // Base 0 lets stoul take decimal, 0x-prefixed hex and also leading-zero octal ("010" gives 8).
    // The whole text must be consumed, and a leading minus is refused because stoul would wrap it;
    // "12ms" and "-1" both give nullopt.
    value = std::stoul(text, &used, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (used != text.size() || text[0] == '-' || value > max) return std::nullopt;
  return value;
}

// Each word is an even run of hex digit pairs, so the words "0A0B" and "0C" give 0A, 0B, 0C. An
// odd-length word, a non-hex character or no bytes at all give nullopt.
std::optional<std::vector<uint8_t>> _hexBytes(const std::vector<std::string>& words) {
  std::vector<uint8_t> bytes;
  for (const std::string& word : words) {
    if (word.size() % 2 != 0) return std::nullopt;
    for (size_t i = 0; i < word.size(); i += 2) {
      if (!isxdigit(static_cast<unsigned char>(word[i])) || !isxdigit(static_cast<unsigned char>(word[i + 1]))) {
        return std::nullopt;
      }
      bytes.push_back(static_cast<uint8_t>(std::stoul(word.substr(i, 2), nullptr, 16)));
    }
  }
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

// Comma-separated two-digit hex, e.g. {1, 255} gives "01,FF". An empty list prints "-" so every
// field of a report keeps a value.
std::string _list(const std::vector<uint8_t>& values) {
  std::string text;
  for (uint8_t value : values) {
    char item[8];
    snprintf(item, sizeof item, text.empty() ? "%02X" : ",%02X", value);
    text += item;
  }
  return text.empty() ? "-" : text;
}

Lines _error(const std::string& reason) { return {"error: " + reason}; }

}  // namespace

std::vector<std::string> Control::execute(const std::string& line) {
  // Splitting on whitespace ignores repeated spaces; a blank line gives no lines at all, not even
  // an error.
  std::istringstream in(line);
  std::string command;
  in >> command;
  std::vector<std::string> args;
  for (std::string word; in >> word;) args.push_back(word);
  if (command.empty()) return {};

  // Optional count argument with its default.
  auto count = [&](unsigned long fallback, unsigned long max) -> std::optional<unsigned long> {
    // No argument yields the command's default, more than one is an error, and a single argument
    // must pass _number within max.
    if (args.empty()) return fallback;
    if (args.size() > 1) return std::nullopt;
    return _number(args[0], max);
  };
  if (links_.empty()) {  // a simulator of boot ROMs only
    // Any other word, select included, gets the error line.
    quit_ = command == "quit";
    return quit_ ? Lines{"ok"} : _error("no module here: only quit is understood");
  }
  ModuleLink& link = selected();
  // The selected module's serial text, used as the second word of each report below.
  const std::string& serial = link.module().serialText();

  if (command == "select") {
    // The loop condition also demands exactly one argument, so a missing or extra argument falls
    // through to the error. The match is against the upper-case eight-digit text, so "1a2b" does
    // not select "00001A2B".
    for (size_t i = 0; i < links_.size() && args.size() == 1; ++i) {
      if (links_[i]->module().serialText() == args[0]) {
        selected_ = i;
        return {"ok"};
      }
    }
    return _error("no module with its own link has that serial number");
  }
  if (command == "garbage" || command == "outofstep" || command == "drop") {
    // garbage defaults to 4 bytes, while outofstep and drop default to 1; all three accept at most
    // 1000.
    std::optional<unsigned long> n = count(command == "garbage" ? 4 : 1, 1000);
    if (!n) return _error("expected a count up to 1000");
    if (command == "garbage") link.faults().garbage = *n;
    if (command == "outofstep") link.faults().outOfStep = *n;
    if (command == "drop") link.faults().drop = static_cast<unsigned>(*n);
    return {"ok"};
  }
  if (command == "delay") {
    // Unlike the count commands, delay has no default: exactly one argument is required.
    std::optional<unsigned long> ms = args.size() == 1 ? _number(args[0], 600000) : std::nullopt;
    if (!ms) return _error("expected a delay in ms up to 600000");
    link.faults().delayMs = static_cast<unsigned>(*ms);
    return {"ok"};
  }
  if (command == "disconnect") {
    return link.disconnect() ? Lines{"ok"} : _error("no host connected");
  }
  if (command == "heartbeat") {
    std::optional<uint8_t> value;
    if (!args.empty()) {
      std::optional<unsigned long> s = args.size() == 1 ? _number(args[0], 253) : std::nullopt;
      if (!s) return _error("expected a heartbeat value up to 253");
      value = static_cast<uint8_t>(*s);
    }
    return link.sendHeartbeat(value) ? Lines{"ok"} : _error("no host connected");
  }
  if (command == "inject") {
    std::optional<std::vector<uint8_t>> bytes = _hexBytes(args);
    if (!bytes) return _error("expected hexadecimal bytes");
    return link.inject(*bytes) ? Lines{"ok"} : _error("no host connected");
  }
  if (command == "flood") {
    if (args.size() == 1 && args[0] == "off") {
      // An empty pattern with interval 0 stops the flood.
      link.flood({}, 0);
      return {"ok"};
    }
    // With fewer than two words, or an interval that fails to parse or exceeds 60000, ms becomes
    // 0, which the check below rejects along with an explicit 0. Example: "flood 500 0102" sends
    // 01 02 every 500 ms.
    const unsigned long ms = args.size() >= 2 ? _number(args[0], 60000).value_or(0) : 0;
    // The first word is skipped as the interval, and the remaining words must form hex bytes.
    std::optional<std::vector<uint8_t>> bytes = _hexBytes({args.begin() + (args.empty() ? 0 : 1), args.end()});
    if (ms == 0 || !bytes) return _error("expected an interval in ms (1-60000) and hexadecimal bytes, or off");
    link.flood(*bytes, static_cast<unsigned>(ms));
    return {"ok"};
  }
  if (command == "heartbeats") {
    const LinkStats& stats = link.stats();
    return {"heartbeats " + serial + " sent=" + _list(stats.heartbeatsSent) + " answers=" +
                _list(stats.heartbeatAnswers),
            "ok"};
  }
  if (command == "stats") {
    const LinkStats& s = link.stats();
    return {"stats " + serial + " in=" + std::to_string(s.packetsIn) + " out=" + std::to_string(s.packetsOut) +
                " queries=" + std::to_string(s.addressQueries) + " answered=" + std::to_string(s.answered) +
                " unhandled=" + std::to_string(s.unhandled) + " dropped=" + std::to_string(s.dropped) +
                " discarded=" + std::to_string(s.discardedBytes) + " forceroutes=" + _list(s.forceRoutes),
            "ok"};
  }
  if (command == "sets") {
    Lines lines;
    // One line for each module that link.modules() holds, ending in "-" when that module
    // journalled no sets.
    for (const std::unique_ptr<SimModule>& module : link.modules()) {
      std::string text = "sets " + module->serialText();
      for (const std::string& entry : module->journal().sets) text += " " + entry;
      lines.push_back(module->journal().sets.empty() ? text + " -" : text);
    }
    lines.push_back("ok");
    return lines;
  }
  if (command == "router") {
    const ModuleJournal& journal = link.module().journal();
    return {"router " + serial + " routetome=" + _list(journal.routeToMe) + " probed=" + _list(journal.probed) +
                " pullups=" + _list(journal.pullups),
            "ok"};
  }
  if (command == "transports") {
    Lines lines = link.readyLines();
    lines.push_back("ok");
    return lines;
  }
  if (command == "help") {
    Lines lines(std::begin(kHelp), std::end(kHelp));
    lines.push_back("ok");
    return lines;
  }
  if (command == "quit") {
    quit_ = true;
    return {"ok"};
  }
  // The built-in commands above take precedence, so a personality command with the same name never
  // reaches the module.
  if (std::optional<Lines> answer = link.module().control(command, args)) return *answer;
  return _error("unknown command \"" + command + "\" (try help)");
}

}  // namespace wfsim
