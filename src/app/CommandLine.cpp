/*
 * Turns argv into a Parameters record. _get_params resets the record, fills in the program name
 * and home directory, then matches each hyphenated word against g_rgOptions through findOption and
 * passes it to OptionScan::apply. apply sets commands and fields, or reports a bad argument and
 * returns false. Words without a hyphen are only logged. A failed option makes the result 1, but
 * the scan continues, so each bad argument gets its own message.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/Log.h"
#include "common/aDirectory.h"
#include "updater/BuildNumber.h"
#include "updater/UpdaterDisplayInterface.h"

// Each row holds an option's class, its text and whether it takes an argument; the row with null
// text ends the table. Adding a row can make an abbreviation ambiguous that used to be unique.
const OptionRow g_rgOptions[] = {
    {OPTION_COMMAND, "-B", false},   {OPTION_COMMAND, "-L", false},   {OPTION_COMMAND, "-D", false},
    {OPTION_COMMAND, "-G", false},   {OPTION_COMMAND, "-I", false},   {OPTION_COMMAND, "-U", false},
    {OPTION_COMMAND, "-OVERRIDE", false}, {OPTION_COMMAND, "-N", false}, {OPTION_COMMAND, "-Y", false},
    {OPTION_COMMAND, "-C", false},   {OPTION_COMMAND, "-J", false},   {OPTION_HELP, "-h", false},
    {OPTION_HELP, "-H", false},      {OPTION_PARAMETER, "-n", false}, {OPTION_PARAMETER, "-X", true},
    {OPTION_PARAMETER, "-Z", true},  {OPTION_PARAMETER, "-m", true},  {OPTION_PARAMETER, "-i", true},
    {OPTION_PARAMETER, "-b", true},  {OPTION_PARAMETER, "-d", true},  {OPTION_PARAMETER, "-t", true},
    {OPTION_PARAMETER, "-f", true},  {OPTION_PARAMETER, "-r", true},  {OPTION_PARAMETER, "-s", true},
    {OPTION_PARAMETER, "-o", true},  {OPTION_PARAMETER, "-e", false}, {OPTION_PARAMETER, "-l", true},
    {OPTION_PARAMETER, "-k", true},  {OPTION_PARAMETER, "-u", true},  {OPTION_HELP, "--help", false},
    {OPTION_PARAMETER, "--json", false},  {OPTION_PARAMETER, "--jobs", true},
    {OPTION_PARAMETER, "--skip-current", false}, {OPTION_PARAMETER, "--dry-run", false},
    {0, nullptr, false},
};

namespace {

size_t leadingHyphens(std::string_view text) {
  const size_t first = text.find_first_not_of('-');
  return first == std::string_view::npos ? text.size() : first;
}

// Exact match first; otherwise the one option that the text is a prefix of,
// with the same number of leading hyphens. Ambiguity or no match gives null.
const OptionRow* findOption(std::string_view name) {
  const OptionRow* best = nullptr;
  size_t bestLength = 0;
  bool tie = false;
  for (const OptionRow* row = g_rgOptions; row->text != nullptr; ++row) {
    const std::string_view text(row->text);
    if (text == name) return row;
    // "--h" matches only "--help". "--j" is a prefix of both "--jobs" and "--json", so it gives
    // null. A bare "-" is a prefix of every one-hyphen option and gives null. name.size() is the
    // same for every row, so the next branch takes only the first candidate and any later one sets
    // tie. An exact match still returns at once.
    if (leadingHyphens(text) != leadingHyphens(name) || !text.starts_with(name)) continue;
    if (name.size() > bestLength || best == nullptr) {
      best = row;
      bestLength = name.size();
      tie = false;
    } else if (name.size() == bestLength) {
      tie = true;
    }
  }
  return tie ? nullptr : best;
}

// A number that does not fit 32 bits is refused like any other bad text:
// cut to its low bits it would name another device or build.
uint32_t digitsValue(const char* text, char** end, int base) {
  if (end == nullptr || text == nullptr) return 0;
  const char* stop = text + strlen(text);
  uint32_t value = 0;
  // Empty text skips the parse and yields 0 with *end set. from_chars takes no sign, space or
  // "0x", and it fails on overflow. That failure, or trailing text such as "12a" in base 10,
  // returns 0 and leaves *end untouched.
  if (stop != text) {
    const auto [last, error] = std::from_chars(text, stop, value, base);
    if (error != std::errc() || last != stop) return 0;
  }
  *end = const_cast<char*>(stop);
  return value;
}

class OptionScan {
 public:
  OptionScan(UpdaterDisplayInterface& display, Parameters& params) : display_(display), params_(params) {}

  // Applies one recognised option; false when it makes the command line unacceptable.
  bool apply(std::string_view option, const char* argument) {
    // option is the table's own text, so these branches see the full name even when the user typed
    // an abbreviation.
    if (option == "-B") params_.commands.Set(COMMAND_LIST_BUILDS);
    else if (option == "-L") params_.commands.Set(COMMAND_LIST_LOCAL_BUILDS);
    else if (option == "-D") params_.commands.Set(COMMAND_DISCOVER);
    else if (option == "-G") params_.commands.Set(COMMAND_GET_BUILD);
    else if (option == "-I") params_.commands.Set(COMMAND_VIEW_INFO);
    else if (option == "-U") params_.commands.Set(COMMAND_UPDATE);
    else if (option == "-OVERRIDE") params_.overrideChecks = true;
    else if (option == "-N") params_.commands.Set(COMMAND_FINGERPRINT);
    else if (option == "-C") params_.commands.Set(COMMAND_CHECK_BIRDFILE);
    else if (option == "-J") params_.commands.Set(COMMAND_GET_JWT);
    else if (option == "-Z") params_.commands.Set(COMMAND_OPTION_Z);
    else if (option == "-n") params_.flagN = true;
    else if (option == "-e") params_.echoBytes = true;
    else if (option == "-X") applyLogMask(argument);
    else if (option == "-m") params_.useUEIBytes = argument[0] == '1' || strncmp(argument, "true", 4) == 0;
    else if (option == "-i") params_.updaterDirectory = argument;
    else if (option == "-f") params_.birdFile = argument;
    else if (option == "-s") params_.serialPort = argument;
    else if (option == "-l") params_.historyMessage = argument;
    else if (option == "-k") params_.logFileName = argument;
    else if (option == "-u") params_.serverUrl = argument;
    else if (option == "-b") return build(argument);
    else if (option == "-o") return baudRate(argument);
    else if (option == "-d") return devices(argument);
    else if (option == "--json") {}  // main looks for it before the scan
    else if (option == "--jobs") return jobs(argument);
    else if (option == "--skip-current") params_.skipCurrent = true;
    else if (option == "--dry-run") params_.dryRun = true;
    else if (option == "-r") return serial(argument, true, params_.routerSerial);
    else if (option == "-t") return transport(argument);
    else if (option == "-Y") {
      // -Y is in the table as a command but is refused here, which fails the whole command line.
      display_.message(UpdaterDisplayInterface::error, "Unhandled command: [%s]", "-Y");
      return false;
    }
    return true;
  }

 private:
  // Every command reads -b the same way: a build the user named is never
  // taken for "the latest" because its text was unreadable.
  bool build(const char* argument) {
    // A build that _parse_build rejects fails the option; an accepted one is stored as decimal
    // text.
    const std::optional<unsigned int> number = _parse_build(argument);
    if (!number) {
      display_.message(UpdaterDisplayInterface::error, "Invalid build number %s", argument);
      return false;
    }
    params_.buildNumber = std::to_string(*number);
    return true;
  }

  bool baudRate(const char* argument) {
    char* end = nullptr;
    params_.baudRate = _get_int_arg(argument, &end);
    // end is set only when the whole text parsed, and zero is refused as well, so "0", "" and
    // "9600x" all fail.
    if (end != nullptr && params_.baudRate != 0) return true;
    display_.message(UpdaterDisplayInterface::error, "Invalid baud rate [%s]", argument);
    return false;
  }

  // One serial number, a comma-separated list of them, or "all" (every
  // module found): the last two ask for a fleet run.
  bool devices(const char* argument) {
    if (strcmp(argument, "all") == 0) {
      params_.allModules = true;
      return true;
    }
    if (strchr(argument, ',') == nullptr) return serial(argument, false, params_.serialNumber);
    const std::string list(argument);
    // "1A,2B,1A" gives serialList {0x1A, 0x2B}, dropping duplicates and keeping order. Because the
    // loop runs while start <= size, "1A," ends with an empty item that serial rejects.
    for (size_t start = 0; start <= list.size();) {
      const size_t comma = std::min(list.find(',', start), list.size());
      const std::string one = list.substr(start, comma - start);
      uint32_t number = 0;
      if (!serial(one.c_str(), false, number)) return false;
      if (std::find(params_.serialList.begin(), params_.serialList.end(), number) == params_.serialList.end())
        params_.serialList.push_back(number);
      start = comma + 1;
    }
    return true;
  }

  // More workers than this would only queue on the links and the processors.
  static constexpr uint32_t kMaxJobs = 64;

  bool jobs(const char* argument) {
    char* end = nullptr;
    const uint32_t count = _get_int_arg(argument, &end);
    // "8" sets eight workers; "0", "65" and "8x" are refused, and the message names the range.
    if (end != nullptr && count >= 1 && count <= kMaxJobs) {
      params_.jobs = count;
      return true;
    }
    display_.message(UpdaterDisplayInterface::error, "Invalid number of jobs [%s]: must be 1 to %u", argument,
                     kMaxJobs);
    return false;
  }

  bool serial(const char* argument, bool router, uint32_t& field) {
    // The prefix is dropped because the base-16 parse would stop at the 'x'. So "0x1A2B" and
    // "1A2B" both give 0x1A2B.
    if (argument[0] == '0' && (argument[1] == 'x' || argument[1] == 'X')) {
      Log::log(DEBUG_Updater, router ? "Discarding '0x' router serial number prefix\n"
                                     : "Discarding '0x' serial number prefix\n");
      argument += 2;
    }
    char* end = nullptr;
    field = _get_hex_arg(argument, &end);
    // Zero is what every failed parse returns, so a serial of "0" is refused as well.
    if (field != 0) return true;
    display_.message(UpdaterDisplayInterface::error,
                     router ? "Invalid router serial number obtained from argument [%s]"
                            : "Invalid serial number obtained from argument [%s]",
                     argument);
    return false;
  }

  bool transport(const char* argument) {
    params_.transportGiven = true;
    // Only the prefix is compared: "USB2" selects USB, and "TCP" and "TCPIP" both select TCP/IP.
    if (strncmp(argument, "USB", 3) == 0) {
      params_.transport = TRANSPORT_USB;
    } else if (strncmp(argument, "TCP", 3) == 0) {
      params_.transport = TRANSPORT_TCPIP;
    } else if (strncmp(argument, "RECOVER", 7) == 0) {
      params_.transport = RECOVER_TRANSPORT;
    } else {
      display_.message(UpdaterDisplayInterface::error,
                       "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", argument);
      params_.transport = TRANSPORT_INVALID;
      return false;
    }
    return true;
  }

  void applyLogMask(const char* argument) {
    params_.logMaskGiven = true;
    char* rest = nullptr;
    const bool hex = argument[0] == '0' && (argument[1] == 'x' || argument[1] == 'X');
    errno = 0;
    const unsigned long mask = strtoul(hex ? argument + 2 : argument, &rest, hex ? 16 : 10);
    if (errno == ERANGE || mask > UINT32_MAX) {
      display_.message(UpdaterDisplayInterface::error, "Invalid log mask [%s]", argument);
      return;
    }
    params_.logMask = static_cast<uint32_t>(mask);
    // This method never fails the command line. Trailing text still stores the mask without
    // activating it: "0x10zz" leaves logMask at 0x10 and logMaskGiven set, but does not call
    // Log::ActivatePackage.
    if (*rest != '\0') {
      display_.message(UpdaterDisplayInterface::error, "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                       "-X", rest);
      return;
    }
    Log::ActivatePackage(params_.logMask);
  }

  UpdaterDisplayInterface& display_;
  Parameters& params_;
};

void logCommandLine(const Parameters& params, const std::vector<const char*>& words) {
  Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params.programName.c_str());
  for (const char* word : words) Log::log(DEBUG_APP, "\t[%s]\n", word);
}

// Keeps the text after the last '/' or '\\', so "C:\\tools/updater" gives "updater", and a path
// ending in a separator gives an empty name.
std::string programNameOf(const char* path) {
  if (path == nullptr) return {};
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

}  // namespace

uint32_t _get_hex_arg(const char* text, char** end) { return digitsValue(text, end, 16); }

uint32_t _get_int_arg(const char* text, char** end) { return digitsValue(text, end, 10); }

int _validate_params(Parameters*) { return 0; }

int _release_params(Parameters*) { return 0; }

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* params) {
  if (params == nullptr) return 1;
  *params = Parameters{};
  params->programName = programNameOf(argc > 0 ? argv[0] : nullptr);
  char home[2048];
  if (aDirectory_GetHomeDirectory(home, sizeof home) == aErrNone) params->homeDirectory = home;

  OptionScan scan(display, *params);
  std::vector<const char*> words;  // program path, options and their arguments
  std::vector<const char*> setAside;  // words that are not options
  if (argc > 0) words.push_back(argv[0]);
  bool failed = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    // A word without a hyphen is only logged, unless an earlier option took it as its argument.
    if (word[0] != '-') {
      setAside.push_back(word);
      continue;
    }
    words.push_back(word);
    std::string name(word);
    const char* argument = nullptr;
    // "-b=1234" gives option "-b" with argument "1234", and "--jobs=" gives an empty argument
    // rather than none.
    if (const char* equals = strchr(word, '='); equals != nullptr) {
      name.assign(word, equals);
      argument = equals + 1;
    }
    const OptionRow* row = findOption(name);
    // Unknown or ambiguous options, and an argument given to a flag that takes none ("-B=1"), are
    // skipped with no message and without failing the line.
    if (row == nullptr) continue;
    if (!row->takesArgument && argument != nullptr) continue;
    if (row->takesArgument && argument == nullptr) {
      // "-b -5" drops -b because the next word starts with a hyphen; "-5" is then scanned as an
      // option of its own and skipped as unknown.
      if (i + 1 >= argc || argv[i + 1][0] == '-') continue;
      argument = argv[++i];
      words.push_back(argument);
    }
    // Help ends the scan at once: later options are neither applied nor reported, and the result
    // is 0 even if an earlier option failed.
    if (row->optionClass == OPTION_HELP) {
      params->commands.Set(COMMAND_HELP);
      params->helpRequested = true;
      words.insert(words.end(), setAside.begin(), setAside.end());
      logCommandLine(*params, words);
      return 0;
    }
    if (!scan.apply(row->text, argument)) failed = true;
  }
  words.insert(words.end(), setAside.begin(), setAside.end());
  logCommandLine(*params, words);
  // _validate_params always returns 0, so a line with no failed option gives 0.
  return failed ? 1 : _validate_params(params);
}
