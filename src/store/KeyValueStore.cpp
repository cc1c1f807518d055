#include "store/KeyValueStore.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>

#include "log/Log.h"
#include "common/aFile.h"
#include "store/ReplaceFile.h"

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

namespace {

// An attribute file holds a few dozen short lines; one far beyond this is
// not an attribute file, and reading it whole would only exhaust memory.
constexpr size_t kMaxFileBytes = 16u * 1024u * 1024u;
constexpr size_t kReadChunk = 64u * 1024u;

bool _blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

std::string _trim(std::string_view text) {
  while (!text.empty() && _blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && _blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// True when the text has no line break and no blank at either end, which a
// load would split at or trim away.
bool _survives_a_line(std::string_view text) {
  return text.find('\n') == std::string_view::npos && (text.empty() || (!_blank(text.front()) && !_blank(text.back())));
}

// A key that a save writes and a load reads back as the same key: a key
// beginning with "#" would come back as a comment, one holding "=" split.
bool _carriable_key(std::string_view key) {
  return !key.empty() && key.front() != '#' && key.find('=') == std::string_view::npos && _survives_a_line(key);
}

// The leading decimal number as atoi reads it, but clamped to the int range
// instead of running into undefined behaviour on a long digit string.
int _to_int(const std::string& text) {
  const long value = strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The whole file, or nothing (errno set) when it cannot be read or is too
// large to be an attribute file.
std::optional<std::string> _read_whole(aFileRef file) {
  std::string text;
  char chunk[kReadChunk];
  size_t got = 0;
  while (aFile_Read(file, chunk, sizeof chunk, &got) == aErrNone) {
    if (text.size() + got > kMaxFileBytes) {
      errno = EFBIG;
      return std::nullopt;
    }
    text.append(chunk, got);
  }
  return text;
}

}  // namespace

KeyValueStore::KeyValueStore(const char* path) {
  if (path != nullptr) Load(path);
}

const char* KeyValueStore::operator[](const char* key) const {
  if (key == nullptr) return nullptr;
  const auto found = entries.find(key);
  return found == entries.end() ? nullptr : found->second.c_str();
}

const std::string* KeyValueStore::_value_for_conversion(const char* key) {
  if (key == nullptr || !_carriable_key(key)) return nullptr;
  const std::string& value = entries[key];
  return value.empty() ? nullptr : &value;
}

int KeyValueStore::GetInt(const char* key, int def) {
  const std::string* value = _value_for_conversion(key);
  return value == nullptr ? def : _to_int(*value);
}

unsigned int KeyValueStore::GetHex(const char* key, unsigned int def) {
  const std::string* value = _value_for_conversion(key);
  return value == nullptr ? def : static_cast<unsigned int>(strtoll(value->c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const char* key, bool def) {
  const std::string* value = _value_for_conversion(key);
  return value == nullptr ? def : _to_int(*value) != 0;
}

double KeyValueStore::GetDouble(const char* key, double def) {
  const std::string* value = _value_for_conversion(key);
  return value == nullptr ? def : strtod(value->c_str(), nullptr);
}

std::string KeyValueStore::GetString(const char* key, const char* def) const {
  if (const char* value = (*this)[key]) return value;
  return def != nullptr ? def : "";
}

bool KeyValueStore::_set(const char* key, std::string value) {
  if (key == nullptr) return true;
  if (!_carriable_key(key) || !_survives_a_line(value)) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - refusing entry that an attribute file cannot hold: '%s'\n", key);
    return false;
  }
  std::string& slot = entries[key];
  if (slot != value) {
    slot = std::move(value);
    changed = true;
  }
  return true;
}

bool KeyValueStore::Add(const char* key, int value) { return _set(key, std::to_string(value)); }

// Kept whole: a huge magnitude writes a long "%f" text rather than a cut one
// that would read back as a different number.
bool KeyValueStore::Add(const char* key, double value) {
  const int length = snprintf(nullptr, 0, "%f", value);
  std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
  snprintf(text.data(), text.size() + 1, "%f", value);
  return _set(key, std::move(text));
}

bool KeyValueStore::AddHex(const char* key, unsigned int value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", value);
  return _set(key, text);
}

bool KeyValueStore::Add(const char* key, const char* value) { return _set(key, value != nullptr ? value : ""); }

bool KeyValueStore::Add(const char* key, const std::string& value) { return _set(key, value); }

bool KeyValueStore::Add(const KeyValueStore& other) {
  for (const auto& [key, value] : other.entries) entries[key] = value;
  if (!other.entries.empty()) changed = true;
  return true;
}

bool KeyValueStore::Clear() {
  entries.clear();
  changed = true;
  return true;
}

bool KeyValueStore::Load(const char* path) {
  if (path == nullptr) return false;
  aFileRef file = aFile_OpenRegular(path);
  if (file == nullptr) {
    const int openError = errno;
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, openError);
    // Only a file that is not there is started afresh: one that exists but
    // cannot be read holds somebody's entries, which a save would wipe.
    if (openError != ENOENT) return false;
    Add(KEY_CREATED_TIME, TimeStamp());
    // Sets the file name; a save that fails leaves the store changed.
    Save(path);
    return true;
  }
  const std::optional<std::string> text = _read_whole(file);
  const int readError = errno;
  aFile_Close(&file);
  if (!text) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot read attributes file: '%s' (%d)\n", path, readError);
    return false;
  }
  fileName = path;
  changed = false;

  std::string_view rest(*text);
  while (!rest.empty()) {
    // A line is counted with its line feed, so "K=" ending the file is as
    // short as a line of two characters.
    const size_t feed = rest.find('\n');
    const std::string_view line = rest.substr(0, feed == std::string_view::npos ? rest.size() : feed + 1);
    rest.remove_prefix(line.size());
    if (line.size() < 3) continue;
    const size_t equals = line.find('=');
    std::string key = _trim(line.substr(0, equals));
    std::string value = equals == std::string_view::npos ? std::string() : _trim(line.substr(equals + 1));
    // Comments, also after blanks; a line that trims down to nothing names no
    // key (e.g. " = ").
    if (key.empty() || key.front() == '#') continue;
    entries[std::move(key)] = std::move(value);
  }
  return true;
}

bool KeyValueStore::Save(const char* path) {
  if (path != nullptr) {
    fileName = path;
  } else if (fileName.empty()) {
    fileName = DEFAULT_FILENAME;
    Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n", fileName.c_str());
  }
  if (changed) Add(KEY_UPDATED_TIME, TimeStamp());

  std::string text;
  for (const auto& [key, value] : entries) text += key + "=" + value + "\n";

  int systemError = 0;
  const aErr result = ReplaceFile(fileName, text.data(), text.size(), &systemError);
  if (result == aErrNotFound) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             fileName.c_str(), systemError);
    return false;
  }
  if (result != aErrNone) {
    Log::log(DEBUG_Attributes, "Attibutes: Error (%u) writing attributes file: '%s'\n", result, fileName.c_str());
    return false;
  }
  changed = false;
  return true;
}

std::string KeyValueStore::TimeStamp() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return std::string();
  char text[64];
  snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %4d", kDays[local.tm_wday % 7], kMonths[local.tm_mon % 12],
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
  return text;
}
