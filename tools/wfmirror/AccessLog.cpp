/*
 * Builds the log's lines and writes each one whole, under one mutex, to its stream, prefixed
 * "wfmirror: " and flushed at once. Request assembles a UTC timestamp, the client, the escaped
 * method and target, and the outcome. After Seal, every write is dropped.
 */
#include "AccessLog.h"

#include <ctime>

namespace {

std::string _escaped(const std::string& text) {
  if (text.empty()) return "-";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Blanks, control bytes, backslashes and bytes from 0x7F up are escaped, so a tab (0x09)
    // becomes "\x09". Escaping the backslash keeps a literally sent "\x09" apart from an escaped
    // byte.
    if (byte > 0x20 && byte < 0x7F && byte != '\\') {
      out += c;
    } else {
      char escape[5];
      snprintf(escape, sizeof escape, "\\x%02X", byte);
      out += escape;
    }
  }
  return out;
}

std::string _now_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

void AccessLog::Request(const std::string& client, const std::string& method, const std::string& target, int status,
                        uint64_t bytes, std::chrono::steady_clock::duration took, const std::string& remark) {
  char outcome[64];
  // The bracket is left open so that a remark lands inside it. A duration of 1500 microseconds
  // prints as "1.5 ms".
  snprintf(outcome, sizeof outcome, " -> %s (%llu bytes, %.1f ms", status > 0 ? std::to_string(status).c_str() : "-",
           static_cast<unsigned long long>(bytes), std::chrono::duration<double, std::milli>(took).count());
  _write(requests, _now_utc() + " " + client + " " + _escaped(method) + " " + _escaped(target) + outcome +
                       (remark.empty() ? "" : ", " + remark) + ")");
}

void AccessLog::Note(const std::string& text) { _write(notes, text); }

void AccessLog::Seal() {
  const std::lock_guard<std::mutex> lock(mutex);
  sealed = true;
}

void AccessLog::_write(FILE* out, const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex);
  // Checked under the same lock that Seal takes, so no line is started once Seal has returned.
  if (sealed) return;
  fprintf(out, "wfmirror: %s\n", line.c_str());
  fflush(out);
}
