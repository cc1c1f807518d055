#include "Mirror.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Params = std::multimap<std::string, std::string>;

// The parameters each operation takes: exactly these, each once.
const std::map<std::string, std::set<std::string>> kOperations = {
    {"hi", {"op", "rv"}},
    {"qu", {"op", "sn"}},
    {"bird", {"bld", "fw", "no_cal", "op", "sn"}},
    {"builds", {"op", "sn"}},
    {"fix", {"brief", "fp", "op"}},
    {"ent_jwt", {"json", "op", "sn"}},
};

// Value files hold one short line; anything longer is not one of ours.
constexpr uint64_t kMaxValueBytes = 64 * 1024;
// The recovery file holds a line per processor, as many as there are.
constexpr uint64_t kAnySize = std::numeric_limits<uint64_t>::max();
// Bird files are a few megabytes; anything past this is not one of ours.
constexpr uint64_t kMaxBirdBytes = 32u * 1024u * 1024u;

MirrorAnswer _text(int status, std::string body) { return {status, AnswerBody(std::move(body))}; }
MirrorAnswer _refuse(int status, const std::string& why) { return _text(status, "error: " + why + "\n"); }

bool _all_of(const std::string& text, int (*test)(int)) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

std::optional<unsigned> _decimal(const std::string& text) {
  unsigned value = 0;
  if (!_all_of(text, isdigit)) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string _upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return static_cast<char>(toupper(static_cast<unsigned char>(c))); });
  return text;
}

bool _hex_word(const std::string& text) { return text.size() == 8 && _all_of(text, isxdigit); }
bool _flag(const std::string& text) { return text == "true" || text == "false"; }

// The four fingerprint words of op=fix, as the query carries them (the "%20"
// between them already decoded to blanks).
std::optional<std::vector<std::string>> _fingerprint(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (words.size() < 5) {
    const size_t blank = text.find(' ', start);
    words.push_back(_upper(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start)));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  if (words.size() != 4 || !std::all_of(words.begin(), words.end(), _hex_word)) return std::nullopt;
  return words;
}

bool _valid_value(const std::string& name, const std::string& value) {
  if (name == "sn") return _hex_word(value);
  if (name == "bld") return _decimal(value).has_value();
  if (name == "rv") return _decimal(value).has_value();
  if (name == "no_cal" || name == "json" || name == "brief") return _flag(value);
  if (name == "fw") return !value.empty() && value.size() <= 256 && value.find_first_of("\r\n") == std::string::npos;
  if (name == "fp") return _fingerprint(value).has_value();
  return name == "op";
}

// A file of the mirror read line by line; null when there is none, or when it
// is larger than `maxBytes`.
using Lines = std::unique_ptr<FILE, int (*)(FILE*)>;
Lines _lines(const RootDirectory& root, const std::string& relative, uint64_t maxBytes) {
  struct stat status {};
  Descriptor file = root.OpenRegular(relative, status);
  if (!file || static_cast<uint64_t>(status.st_size) > maxBytes) return Lines(nullptr, fclose);
  Lines lines(fdopen(file.get(), "r"), fclose);
  if (lines) file.release();  // the stream closes it now
  return lines;
}

// The next line without its line feed; nothing at the end.
std::optional<std::string> _next_line(FILE* lines) {
  char* text = nullptr;
  size_t room = 0;
  const ssize_t length = getline(&text, &room, lines);
  const std::unique_ptr<char, void (*)(void*)> owner(text, free);
  if (length < 0) return std::nullopt;
  return std::string(text, static_cast<size_t>(length) - (text[length - 1] == '\n' ? 1 : 0));
}

// The first line of a small text file, trimmed; nothing when it is missing.
std::optional<std::string> _read_value(const RootDirectory& root, const std::string& relative) {
  const Lines lines = _lines(root, relative, kMaxValueBytes);
  const std::optional<std::string> line = lines ? _next_line(lines.get()) : std::nullopt;
  if (!line) return std::nullopt;
  const size_t first = line->find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::nullopt;
  return line->substr(first, line->find_last_not_of(" \t\r") - first + 1);
}

// The bird answer: "ok", the file base64-encoded on one line. The file is
// opened here, so the answer is the file as it was asked for even when it is
// replaced while it goes out.
std::optional<AnswerBody> _bird_body(const RootDirectory& root, const std::string& relative) {
  struct stat status {};
  Descriptor file = root.OpenRegular(relative, status);
  if (!file || static_cast<uint64_t>(status.st_size) > kMaxBirdBytes) return std::nullopt;
  return AnswerBody("ok\n", std::move(file), static_cast<uint64_t>(status.st_size), "\n");
}

// One module the mirror knows: a directory under devices/.
class Device {
 public:
  Device(const RootDirectory& mirror, const std::string& serial)
      : root(mirror), directory("devices/" + serial), serial_(serial), model(_read_value(root, directory + "/model")) {
    if (model && (model->find('/') != std::string::npos || *model == "." || *model == ".."))
      model.reset();  // a model names a directory under models/, never a path
  }

  bool Known() const { return root.Is(directory, S_IFDIR); }

  // Build number to file: the model's builds, then the module's own, which
  // replace a model build of the same number.
  std::map<unsigned, std::string> Builds() const {
    std::map<unsigned, std::string> builds;
    if (model) _collect("models/" + *model, builds);
    _collect(directory, builds);
    return builds;
  }

  // The module's current build: its own "current", the model's, or the newest.
  std::optional<unsigned> Current(const std::map<unsigned, std::string>& builds) const {
    if (auto value = _setting("current")) return _decimal(*value);
    if (builds.empty()) return std::nullopt;
    return builds.rbegin()->first;
  }

  std::string Firmware() const {
    if (auto value = _setting("firmware")) return *value;
    return model ? *model : serial_;
  }

  std::optional<std::string> Token() const { return _read_value(root, directory + "/token"); }

 private:
  std::optional<std::string> _setting(const char* name) const {
    if (auto value = _read_value(root, directory + "/" + name)) return value;
    if (model) return _read_value(root, "models/" + *model + "/" + name);
    return std::nullopt;
  }

  void _collect(const std::string& folder, std::map<unsigned, std::string>& builds) const {
    for (const std::string& name : root.List(folder)) {
      const fs::path file(name);
      if (file.extension() != ".bird") continue;
      const std::optional<unsigned> build = _decimal(file.stem().string());
      const std::string relative = folder + "/" + name;
      if (build && *build != 0 && root.Is(relative, S_IFREG)) builds[*build] = relative;
    }
  }

  const RootDirectory& root;
  std::string directory;
  std::string serial_;
  std::optional<std::string> model;
};

MirrorAnswer _query_build(const Device& device) {
  const auto builds = device.Builds();
  const std::optional<unsigned> current = device.Current(builds);
  if (!current) return _refuse(404, "no builds for this device");
  return _text(200, "ok\n" + std::to_string(*current) + "\n" + device.Firmware() + "\n");
}

MirrorAnswer _build_list(const RootDirectory& root, const Device& device, VersionCache& versions) {
  std::string body = "ok\n";
  for (const auto& [build, file] : device.Builds())
    body += std::to_string(build) + ";" + versions.Version(root, file) + "\n";
  return _text(200, std::move(body));
}

MirrorAnswer _bird(const RootDirectory& root, const Device& device, const std::string& build,
                   const std::string& firmware) {
  if (firmware != device.Firmware()) return _refuse(404, "unknown firmware identifier " + firmware);
  const auto builds = device.Builds();
  const auto found = builds.find(*_decimal(build));
  if (found == builds.end()) return _refuse(404, "no build " + build + " for this device");
  std::optional<AnswerBody> body = _bird_body(root, found->second);
  if (!body) return _refuse(500, "cannot read build " + build);
  return {200, std::move(*body)};
}

MirrorAnswer _token(const Device& device) {
  const std::optional<std::string> token = device.Token();
  if (!token) return _refuse(404, "no token for this device");
  return _text(200, "ok\n" + *token + "\n");
}

// The module whose processor has the fingerprint: lines of the recovery file
// are "W0 W1 W2 W3 SERIAL" in hexadecimal; "#" starts a comment line.
MirrorAnswer _recovery(const RootDirectory& root, const std::string& fingerprint) {
  const std::vector<std::string> wanted = *_fingerprint(fingerprint);
  const Lines lines = _lines(root, "recovery", kAnySize);
  while (const std::optional<std::string> next = lines ? _next_line(lines.get()) : std::nullopt) {
    const std::string& line = *next;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> words;
    for (size_t start = line.find_first_not_of(" \t\r"); start != std::string::npos && words.size() < 6;) {
      const size_t end = line.find_first_of(" \t\r", start);
      words.push_back(_upper(line.substr(start, end == std::string::npos ? std::string::npos : end - start)));
      start = end == std::string::npos ? end : line.find_first_not_of(" \t\r", end);
    }
    if (words.size() != 5 || !std::equal(wanted.begin(), wanted.end(), words.begin()) || !_hex_word(words[4]))
      continue;
    const Device device(root, words[4]);
    const auto builds = device.Builds();
    const std::optional<unsigned> current = device.Current(builds);
    if (!device.Known() || !current) return _refuse(404, "no builds for device " + words[4]);
    return _text(200, "ok\n" + words[4] + "\n" + std::to_string(*current) + "\n");
  }
  return _refuse(404, "unknown fingerprint");
}

}  // namespace

Mirror::Mirror(RootDirectory directory, std::function<void(const std::string&)> note)
    : root(std::move(directory)), versions(std::move(note)) {}

MirrorAnswer Mirror::Answer(const Params& params) const {
  std::map<std::string, std::string> given;
  for (const auto& [name, value] : params)
    if (!given.emplace(name, value).second) return _refuse(400, "parameter " + name + " given more than once");
  const auto op = given.find("op");
  if (op == given.end()) return _refuse(400, "missing parameter op");
  const auto operation = kOperations.find(op->second);
  if (operation == kOperations.end()) return _refuse(400, "unknown operation " + op->second);
  for (const auto& [name, value] : given) {
    if (operation->second.count(name) == 0) return _refuse(400, "unexpected parameter " + name);
    if (!_valid_value(name, value)) return _refuse(400, "malformed parameter " + name);
  }
  for (const std::string& name : operation->second)
    if (given.count(name) == 0) return _refuse(400, "missing parameter " + name);

  const std::string& what = op->second;
  if (what == "hi") return _text(200, "ok\n");
  if (what == "fix") return _recovery(root, given["fp"]);

  const Device device(root, _upper(given["sn"]));
  if (!device.Known()) return _refuse(404, "unknown device " + _upper(given["sn"]));
  if (what == "qu") return _query_build(device);
  if (what == "builds") return _build_list(root, device, versions);
  if (what == "bird") return _bird(root, device, given["bld"], given["fw"]);
  return _token(device);
}
