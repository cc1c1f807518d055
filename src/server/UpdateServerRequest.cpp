/*
 * Asks the update server its questions. Each public method fills a parameter map with an op code
 * and the device's serial or fingerprint. _ask runs the GET, demands status 200 and a first line
 * beginning with "ok", and splits the body into line views kept beside it in an Answer. The
 * methods then read their fields from the lines after the first. A failed request, including an
 * exception from the transfer, is logged and turns into false.
 */
#include "server/UpdateServerRequest.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/Log.h"
#include "server/HTTPRequest.h"
#include "server/PrintableText.h"

namespace {

using Params = std::map<std::string, std::string>;
using Lines = std::vector<std::string_view>;

// The answer's lines split at line feeds; runs of line feeds count as one.
constexpr const char* delimiters = "\n";

// Splits at any of the `separators`; runs of separators count as one, so no
// piece is empty. The pieces point into `text`.
std::vector<std::string_view> _split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  // Leading separators are skipped here, each piece ends at the next separator, and the next start
  // skips the whole run: "a\n\nb\n" gives "a" and "b".
  size_t start = text.find_first_not_of(separators);
  while (start != std::string_view::npos) {
    // One separator is looked for with find, which scans a line of megabytes
    // at memory speed; find_first_of tests every character against the set.
    const size_t end =
        separators.size() == 1 ? text.find(separators[0], start) : text.find_first_of(separators, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? end : text.find_first_not_of(separators, end);
  }
  return pieces;
}

// Eight upper-case hex digits, zero-padded, plus the terminating NUL: 0x1A2B becomes "00001A2B".
std::string _serial_text(unsigned int serial) {
  char text[9];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

// One answer: its body and its lines, which point into the body. Not copied
// or moved, so the lines stay valid; GetBuild takes the body over at the end.
struct Answer {
  std::string body;
  Lines lines;
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  // An index past the last line gives an empty string.
  std::string line(size_t i) const { return i < lines.size() ? std::string(lines[i]) : std::string(); }
};

// The common part of every question: the GET, the status and the "ok" line.
// False when the question failed; otherwise `answer` holds the lines.
bool _ask(const char* name, const char* url, Params& params, Answer& answer, TransferMeter* meter = nullptr) {
  try {
    HTTPResponse response =
        HTTPRequest::GET(url != nullptr ? url : UpdateServerRequest::default_url, params, HTTPRequest::Limits{}, meter);
    // Any status but 200 fails and the answer's body is logged; a ping is labelled PING.
    if (response.get_status() != 200) {
      if (std::string_view(name) == "ping")
        Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response.get_status()),
                 response.get_response());
      else
        Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(response.get_status()),
                 response.get_response());
      return false;
    }
    answer.body = response.take_response();
    answer.lines = _split(answer.body, delimiters);
    // An empty body fails here, as does a first line that does not begin with "ok".
    if (answer.lines.empty() || !answer.lines.front().starts_with("ok")) {
      Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response.get_request());
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    return false;
  }
}

}  // namespace

bool UpdateServerRequest::ping(const char* url) {
  Params params{{"op", "hi"}, {"rv", "2"}};
  Answer answer;
  return _ask("ping", url, params, answer);
}

bool UpdateServerRequest::QueryBuild(unsigned int serial, std::string& build, std::string& firmware,
                                     const char* url) {
  Params params{{"op", "qu"}, {"sn", _serial_text(serial)}};
  Answer answer;
  if (!_ask("QueryBuild", url, params, answer)) return false;
  // build and firmware keep their previous values when the answer has too few lines; the firmware
  // line is cut at its first carriage return.
  if (answer.lines.size() > 1) build = answer.lines[1];
  if (answer.lines.size() > 2) firmware = answer.lines[2].substr(0, answer.lines[2].find_first_of("\r\n"));
  return true;
}

bool UpdateServerRequest::GetBuild(unsigned int serial, const char* firmware, const char* build, std::string& bird,
                                   const char* url, bool noCal, TransferMeter* meter) {
  Params params{{"bld", build != nullptr ? build : ""},
                {"fw", firmware != nullptr ? firmware : ""},
                {"no_cal", noCal ? "true" : "false"},
                {"op", "bird"},
                {"sn", _serial_text(serial)}};
  Answer answer;
  if (!_ask("GetBuild", url, params, answer, meter)) return false;
  // bird is cleared only after a successful answer; an answer holding just the "ok" line leaves it
  // empty and still succeeds.
  bird.clear();
  if (answer.lines.size() < 2) return true;
  // The image is most of the body: the body becomes the line in place
  // rather than being copied once more.
  const size_t start = static_cast<size_t>(answer.lines[1].data() - answer.body.data());
  const size_t length = answer.lines[1].size();
  bird = std::move(answer.body);
  bird.resize(start + length);
  bird.erase(0, start);
  return true;
}

bool UpdateServerRequest::GetBuildList(unsigned int serial, std::map<std::string, std::string>& builds,
                                       const char* url) {
  // Cleared first, so a failed request leaves the map empty.
  builds.clear();
  Params params{{"op", "builds"}, {"sn", _serial_text(serial)}};
  Answer answer;
  if (!_ask("GetBuildList", url, params, answer)) return false;
  for (size_t i = 1; i < answer.lines.size(); ++i) {
    const std::string line = answer.line(i);
    if (line.size() < 3) continue;
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
    // The first piece is the build's name and the second its version; any further pieces are
    // ignored.
    const Lines pieces = _split(line, ";\r\n");
    if (pieces.empty()) continue;
    const std::string build = PrintableText(pieces[0]);
    const std::string version = PrintableText(pieces.size() > 1 ? pieces[1] : std::string_view());
    // emplace keeps the first entry for a repeated name, and only a new entry is logged.
    if (builds.emplace(build, version).second)
      Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", build.c_str(), version.c_str());
  }
  return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const unsigned int* fingerprint, unsigned int* serial, unsigned int* build,
                                          const char* url) {
  if (fingerprint == nullptr || serial == nullptr || build == nullptr) return false;
  char words[64];
  // fingerprint must point to four words; they are sent as four 8-digit hex groups separated by
  // spaces.
  snprintf(words, sizeof words, "%08X %08X %08X %08X", fingerprint[0], fingerprint[1], fingerprint[2], fingerprint[3]);
  Params params{{"brief", "true"}, {"fp", words}, {"op", "fix"}};
  Answer answer;
  if (!_ask("GetRecoveryInfo", url, params, answer)) return false;
  const std::string first = answer.line(0), second = answer.line(1), third = answer.line(2);
  // The serial is read as hex; the build uses base 0, so a 0x prefix means hex and a leading 0
  // octal. Either keeps its old value when its line is missing, and text that is not a number
  // gives 0.
  if (answer.lines.size() > 1) *serial = static_cast<unsigned int>(strtoul(second.c_str(), nullptr, 16));
  if (answer.lines.size() > 2) *build = static_cast<unsigned int>(strtoul(third.c_str(), nullptr, 0));
  Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", first.c_str(), second.c_str(),
           third.c_str());
  return true;
}

bool UpdateServerRequest::GetDeviceJWT(unsigned int serial, std::string& token, const char* url) {
  Params params{{"json", "false"}, {"op", "ent_jwt"}, {"sn", _serial_text(serial)}};
  Answer answer;
  if (!_ask("GetDeviceJWT", url, params, answer) || answer.lines.size() < 2) return false;
  const std::string line = answer.line(1);
  if (line.size() <= 2) return false;
  Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", line.c_str());
  // A token needs two dots and three parts of at least two characters each. Dots after the second
  // stay in the signature, which is cut at CR or LF: "aa.bb.cc\r" gives "aa.bb.cc".
  const std::string_view text(line);
  const size_t first = text.find('.');
  if (first == std::string_view::npos) return false;
  const size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view header = text.substr(0, first);
  const std::string_view payload = text.substr(first + 1, second - first - 1);
  std::string_view signature = text.substr(second + 1);
  signature = signature.substr(0, signature.find_first_of("\r\n"));
  if (header.size() < 2 || payload.size() < 2 || signature.size() < 2) return false;
  // token changes only when every check has passed.
  token.assign(PrintableText(header)).append(".").append(PrintableText(payload)).append(".").append(PrintableText(signature));
  return true;
}
