/*
 * Tests _get_params, the command-line reader, by running it on argument lists. Each list goes
 * through scan(), which turns logging off, prepends a program path as argv[0], parses into fresh
 * Parameters, and records display output. The return code, the command bitmask and any
 * case-specific checks are then compared. The tests cover lenient skipping for read-only commands,
 * a strict mode for commands that change something, strict whole-text number parsing, the any-bit
 * meaning of IsSet, the logged command line, and the two number helpers on their own.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "log/Log.h"
#include "support/recording_display.h"

namespace {

// One parse's outcome. `result` is replaced by _get_params's return, which is 0 for an accepted
// line and 1 for a refused one in these cases. `display` keeps every info and error line
// separately.
struct Scan {
  int result = -1;
  Parameters params;
  wftest::RecordingDisplay display;
};

// Turning every log package off first stops masks set by an earlier case's -X from leaking into
// this one. The path given as argv[0] is reduced by the parser to "updater" as programName.
Scan scan(std::vector<std::string> args) {
  Log::DeactivatePackage(0xFFFFFFFF);
  args.insert(args.begin(), "/usr/local/bin/updater");
  std::vector<char*> argv;
  // std::string::data() gives a writable char* here. The pointers stay valid because `args` is not
  // changed again before the call, and argv is null-terminated like a real one.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Scan s;
  s.result = _get_params(s.display, static_cast<int>(args.size()), argv.data(), &s.params);
  return s;
}

using Check = std::function<void(const Scan&)>;

// `result` is the expected return code and `commands` the expected value of commands.Bits().
// `check` holds optional further assertions and is null when the first two say enough.
struct Case {
  std::vector<std::string> args;
  int result;
  uint32_t commands;
  Check check;
};

// ASSERT_EQ inside the lambda returns only from the lambda. A case whose error count is wrong
// stops its own check there, while the loop goes on to the next case.
Check errorIs(const std::string& text) {
  return [text](const Scan& s) {
    ASSERT_EQ(s.display.errors.size(), 1u);
    EXPECT_EQ(s.display.errors[0], text);
  };
}

}  // namespace

TEST(OptionScan, TableOfCommandLines) {
  const Case cases[] = {
      {{}, 0, 0, [](const Scan& s) {
         // With no arguments the defaults hold: transport 1 (the value that "-t USBX" also gives
         // below), 115200 baud, UEI bytes on, and a log file opened in "a+" mode so that earlier
         // runs are kept.
         EXPECT_EQ(s.params.programName, "updater");
         EXPECT_EQ(s.params.transport, 1u);
         EXPECT_EQ(s.params.baudRate, 115200u);
         EXPECT_TRUE(s.params.useUEIBytes);
         EXPECT_EQ(s.params.serverUrl, "http://update.quorvant.com/cgi/u");
         EXPECT_EQ(s.params.logFileName, "Updater.log");
         EXPECT_EQ(s.params.logFileMode, "a+");
       }},
      // Help ends the scan: what follows is not looked at.
      {{"-h", "-X", "1", "-D"}, 0, COMMAND_HELP, [](const Scan& s) {
         // -X comes after -h here, so it is never read and logMaskGiven stays false. In the next
         // case -X comes before -H and sets it. Upper-case -H, "--he" and "--help" after a bad -d
         // value also select help.
         EXPECT_TRUE(s.params.helpRequested);
         EXPECT_FALSE(s.params.logMaskGiven);
       }},
      {{"-X", "1", "-H"}, 0, COMMAND_HELP, [](const Scan& s) { EXPECT_TRUE(s.params.logMaskGiven); }},
      {{"--he"}, 0, COMMAND_HELP, nullptr},
      {{"-d", "zz", "--help"}, 0, COMMAND_HELP, nullptr},
      {{"-D", "-U", "-d", "1"}, 0, COMMAND_DISCOVER | COMMAND_UPDATE,
       [](const Scan& s) { EXPECT_EQ(s.params.serialNumber, 1u); }},
      {{"-d", "0x40f5849a"}, 0, 0, [](const Scan& s) { EXPECT_EQ(s.params.serialNumber, 0x40F5849Au); }},
      {{"-d=40F5849A", "-G"}, 0, COMMAND_GET_BUILD, [](const Scan& s) { EXPECT_EQ(s.params.serialNumber, 0x40F5849Au); }},
      {{"-d", "40F5849G"}, 1, 0, errorIs("Invalid serial number obtained from argument [40F5849G]")},
      {{"-d", "0x"}, 1, 0, errorIs("Invalid serial number obtained from argument []")},
      {{"-d", "0"}, 1, 0, errorIs("Invalid serial number obtained from argument [0]")},
      {{"-r", "0XD272031D"}, 0, 0, [](const Scan& s) { EXPECT_EQ(s.params.routerSerial, 0xD272031Du); }},
      {{"-r", "router"}, 1, 0, errorIs("Invalid router serial number obtained from argument [router]")},
      // Invalid options are skipped silently.
      {{"-d"}, 0, 0, [](const Scan& s) { EXPECT_TRUE(s.display.errors.empty()); }},
      {{"-Q", "-DU", "-d40F5849A", "-D=1", "-", "-help"}, 0, 0,
       [](const Scan& s) {
         // Each word here is skipped: an unknown letter, two letters glued together, a value glued
         // on without '=', a value given to a flag, a lone dash, and a long name with one dash.
         // serialNumber stays 0 because "-d40F5849A" was not read, and the bitmask stays 0 because
         // neither -D=1 nor -help counted.
         EXPECT_EQ(s.params.serialNumber, 0u);
         EXPECT_TRUE(s.display.errors.empty());
       }},
      {{"stray", "-L", "words"}, 0, COMMAND_LIST_LOCAL_BUILDS, nullptr},
      // Transports are matched by prefix, case-sensitively.
      {{"-t", "TCPIP"}, 0, 0, [](const Scan& s) { EXPECT_EQ(s.params.transport, 2u); EXPECT_TRUE(s.params.transportGiven); }},
      {{"-t", "TCPX"}, 0, 0, [](const Scan& s) { EXPECT_EQ(s.params.transport, 2u); }},
      {{"-t", "USBX"}, 0, 0, [](const Scan& s) { EXPECT_EQ(s.params.transport, 1u); }},
      {{"-t", "RECOVER", "-s", "/dev/ttyS0", "-U"}, 0, COMMAND_UPDATE,
       [](const Scan& s) {
         // RECOVER gives transport 255 and must be spelled out whole: "RECOVE" is refused. TCP and
         // USB names are matched by prefix, so "TCPX" gives 2 and "USBX" gives 1, but lower-case
         // "usb" is refused.
         EXPECT_EQ(s.params.transport, 255u);
         EXPECT_EQ(s.params.serialPort, "/dev/ttyS0");
       }},
      {{"-t", "usb"}, 1, 0, [](const Scan& s) {
         errorIs("Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER")(s);
         // A refused transport still marks transportGiven and leaves transport at 0 instead of the
         // default 1, and the scan returns 1.
         EXPECT_EQ(s.params.transport, 0u);
         EXPECT_TRUE(s.params.transportGiven);
       }},
      {{"-t", "RECOVE"}, 1, 0, [](const Scan& s) { EXPECT_EQ(s.params.transport, 0u); }},
      // Numbers.
      {{"-b", "0099528558"}, 0, 0, [](const Scan& s) { EXPECT_EQ(s.params.buildNumber, "99528558"); }},
      {{"-b", "4294967295"}, 0, 0, [](const Scan& s) { EXPECT_EQ(s.params.buildNumber, "4294967295"); }},
      {{"-o", "9600"}, 0, 0, [](const Scan& s) { EXPECT_EQ(s.params.baudRate, 9600u); }},
      // UEI-bytes loading: "-m" alone has no argument and is skipped.
      {{"-m"}, 0, 0, [](const Scan& s) { EXPECT_TRUE(s.params.useUEIBytes); }},
      {{"-m", "0"}, 0, 0, [](const Scan& s) { EXPECT_FALSE(s.params.useUEIBytes); }},
      {{"-m", "1x"}, 0, 0, [](const Scan& s) { EXPECT_TRUE(s.params.useUEIBytes); }},
      {{"-m", "truely"}, 0, 0, [](const Scan& s) { EXPECT_TRUE(s.params.useUEIBytes); }},
      {{"-m", "tru"}, 0, 0, [](const Scan& s) { EXPECT_FALSE(s.params.useUEIBytes); }},
      // -OVERRIDE by any prefix that selects it.
      {{"-O"}, 0, 0, [](const Scan& s) { EXPECT_TRUE(s.params.overrideChecks); }},
      {{"-OVERRID"}, 0, 0, [](const Scan& s) { EXPECT_TRUE(s.params.overrideChecks); }},
      {{"-OVERRIDEX"}, 0, 0, [](const Scan& s) { EXPECT_FALSE(s.params.overrideChecks); }},
      {{"-OVERRIDE=1"}, 0, 0, [](const Scan& s) { EXPECT_FALSE(s.params.overrideChecks); }},
      {{"-Y", "-D"}, 1, COMMAND_DISCOVER, errorIs("Unhandled command: [-Y]")},
      {{"-Z", "x", "-I", "-C", "-N", "-J", "-B"}, 0,
       COMMAND_OPTION_Z | COMMAND_VIEW_INFO | COMMAND_CHECK_BIRDFILE | COMMAND_FINGERPRINT | COMMAND_GET_JWT |
           COMMAND_LIST_BUILDS,
       nullptr},
      {{"-i", "/srv/store", "-f", "a.bird", "-u", "http://127.0.0.1:8/cgi/u", "-l", "msg", "-k", "f.log", "-e", "-n"},
       0, 0, [](const Scan& s) {
         // String options are stored exactly as typed; -e and -n only set their flags.
         EXPECT_EQ(s.params.updaterDirectory, "/srv/store");
         EXPECT_EQ(s.params.birdFile, "a.bird");
         EXPECT_EQ(s.params.serverUrl, "http://127.0.0.1:8/cgi/u");
         EXPECT_EQ(s.params.historyMessage, "msg");
         EXPECT_EQ(s.params.logFileName, "f.log");
         EXPECT_TRUE(s.params.echoBytes);
         EXPECT_TRUE(s.params.flagN);
       }},
      // Log masks: decimal, hex, accumulated; leftovers are reported but do not fail the scan.
      {{"-X", "0x10", "-X", "4"}, 0, 0, [](const Scan&) {
         // scan() turned every package off first, so only the two bits given, 0x10 and 0x4, are
         // active and 0x1 stays off.
         EXPECT_TRUE(Log::IsActive(0x10));
         EXPECT_TRUE(Log::IsActive(0x4));
         EXPECT_FALSE(Log::IsActive(0x1));
       }},
      {{"-X", "12abc"}, 0, 0, [](const Scan& s) {
         // "12abc" is refused as a whole. Its leading 12 is 0x8 | 0x4, so if that part had been
         // applied, package 0x4 would be active. The mask still counts as given, and the scan's
         // return stays 0.
         errorIs("Invalid format for \"-X\" parameter, unprocessed characters [abc]")(s);
         EXPECT_TRUE(s.params.logMaskGiven);
         EXPECT_FALSE(Log::IsActive(0x4));
       }},
  };
  // Each case gets a fresh scan(). SCOPED_TRACE prints the joined arguments with any failure, so a
  // failing row of the table can be told apart.
  for (const Case& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE("command line: " + line);
    const Scan s = scan(c.args);
    EXPECT_EQ(s.result, c.result);
    EXPECT_EQ(s.params.commands.Bits(), c.commands);
    if (c.check) c.check(s);
  }
  // Leaves logging off so that the masks set by the -X cases do not reach later tests.
  Log::DeactivatePackage(0xFFFFFFFF);
}

// A number the user typed is taken whole or refused: never cut to 32 bits,
// never read as "latest" or 0 because some of it was not a number.
TEST(OptionScan, NumbersThatAreNotWhollyValidFailTheCommandLine) {
  struct Refused {
    std::vector<std::string> args;
    std::string error;
  };
  // Worked overflow: 4294968530 is 2^32 + 1234, so cut to 32 bits it would quietly become build
  // 1234. It is refused instead. "140F5849A" has nine hex digits and is refused for the same
  // reason. A leading "+" or space is refused, not skipped. The error for "0x100000000" shows the
  // argument without its "0x" prefix, which is dropped before the digits are read.
  const Refused cases[] = {
      {{"-b", "abc", "-U", "-d", "1"}, "Invalid build number abc"},
      {{"-b", "12o4", "-G", "-d", "1"}, "Invalid build number 12o4"},
      {{"-b", "4294968530", "-G", "-d", "1"}, "Invalid build number 4294968530"},
      {{"-b", "+5"}, "Invalid build number +5"},
      {{"-b", " 5"}, "Invalid build number  5"},
      {{"-b="}, "Invalid build number "},
      {{"-d", "140F5849A", "-L"}, "Invalid serial number obtained from argument [140F5849A]"},
      {{"-d", "0x100000000"}, "Invalid serial number obtained from argument [100000000]"},
      {{"-r", "1D272031D"}, "Invalid router serial number obtained from argument [1D272031D]"},
      {{"-o", "96k"}, "Invalid baud rate [96k]"},
      {{"-o", "4294967296"}, "Invalid baud rate [4294967296]"},
  };
  for (const Refused& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const Scan s = scan(c.args);
    EXPECT_EQ(s.result, 1);
    errorIs(c.error)(s);
  }
  // 4294967297 is 2^32 + 1. Cut to 32 bits it would be mask 1, so package 0x1 must stay off.
  const Scan mask = scan({"-X", "4294967297"});
  errorIs("Invalid log mask [4294967297]")(mask);
  EXPECT_FALSE(Log::IsActive(0x1));
}

// A command that writes to a module, a processor or the store takes the
// command line whole: what it cannot read could have chosen the firmware.
TEST(OptionScan, CommandsThatChangeSomethingRefuseWhatTheyCannotRead) {
  // When a baud rate is refused, its error ends with the list of accepted rates.
  const std::string baudList = ": must be one of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400";
  struct Refused {
    std::vector<std::string> args;
    std::vector<std::string> errors;
  };
  // In these -U, -G and -N lines every unreadable word is its own error, and reading goes on after
  // the first one, so "-F my.bird" gives two errors. A word starting with '-' is never taken as a
  // value: "-b -1" reports the missing value and then "-1" as an unknown option. An empty value
  // after '=' counts as missing. A baud rate must be one of the listed rates, and a transport word
  // longer than its name (USBX, TCPX, RECOVERY) is refused, though the lenient scan accepted some
  // of these.
  const Refused cases[] = {
      {{"-U", "-d", "40F5849A", "-F", "my.bird"}, {"Unknown option [-F]", "Unexpected argument [my.bird]"}},
      {{"-U", "-d", "40F5849A", "-F=my.bird"}, {"Unknown option [-F]"}},
      {{"stray", "-G", "-d", "1"}, {"Unexpected argument [stray]"}},
      {{"-U", "-DU", "-d40F5849A", "-"}, {"Unknown option [-DU]", "Unknown option [-d40F5849A]", "Unknown option [-]"}},
      {{"-U", "-d", "1", "--file", "my.bird"}, {"Unknown option [--file]", "Unexpected argument [my.bird]"}},
      {{"-U", "-d", "40F5849A", "-b", "-1"}, {"Option -b needs a value", "Unknown option [-1]"}},
      {{"-N", "-s", "/dev/ttyS0", "-o", "-9600"}, {"Option -o needs a value", "Unknown option [-9600]"}},
      {{"-G", "-d"}, {"Option -d needs a value"}},
      {{"-d", "-U"}, {"Option -d needs a value"}},
      {{"-U", "-d", "1", "-f="}, {"Option -f needs a value"}},
      {{"-G", "-d", "1", "-m"}, {"Option -m needs a value"}},
      {{"-G", "-d", "1", "-D=1"}, {"Option -D takes no value"}},
      {{"-U", "-t", "RECOVER", "-s", "/dev/ttyS0", "-o", "12345"}, {"Invalid baud rate [12345]" + baudList}},
      {{"-N", "-s", "/dev/ttyS0", "-o", "96k"}, {"Invalid baud rate [96k]" + baudList}},
      {{"-U", "-d", "1", "-t", "USBX"},
       {"Invalid transport type:[USBX]\nMust be one of the following: USB, TCPIP, RECOVER"}},
      {{"-G", "-U", "-d", "1", "-t", "TCPX"},
       {"Invalid transport type:[TCPX]\nMust be one of the following: USB, TCPIP, RECOVER"}},
      {{"-U", "-t", "RECOVERY", "-s", "/dev/ttyS0"},
       {"Invalid transport type:[RECOVERY]\nMust be one of the following: USB, TCPIP, RECOVER"}},
  };
  // The whole vector is compared, so both the number and the order of the errors matter.
  for (const Refused& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const Scan s = scan(c.args);
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.display.errors, c.errors);
  }

  // What such a command reads in full, as every command does.
  const Case accepted[] = {
      {{"-U", "-d", "1", "-C", "-I", "-Z", "x", "-e", "-n", "-l", "msg", "-k", "f.log", "-m", "0", "-OVERRIDE", "-X",
        "0", "-u", "http://127.0.0.1:8/cgi/u", "-i", "/srv/store", "-f", "a.bird", "-b", "1234", "-r", "D272031D"},
       0, COMMAND_UPDATE | COMMAND_CHECK_BIRDFILE | COMMAND_VIEW_INFO | COMMAND_OPTION_Z,
       [](const Scan& s) {
         // A writing command that uses every option correctly is read with no error. -C, -I and -Z
         // still add their bits next to -U.
         EXPECT_TRUE(s.display.errors.empty());
         EXPECT_TRUE(s.params.overrideChecks);
         EXPECT_EQ(s.params.birdFile, "a.bird");
       }},
      {{"-G", "-d=40F5849A", "-OVERR", "-t", "TCP"}, 0, COMMAND_GET_BUILD, [](const Scan& s) {
         // The strict scan accepts the "-d=" form, "-OVERR" as a prefix of -OVERRIDE, and "TCP" as
         // a short form of TCPIP, while it refuses "TCPX".
         EXPECT_EQ(s.params.serialNumber, 0x40F5849Au);
         EXPECT_TRUE(s.params.overrideChecks);
         EXPECT_EQ(s.params.transport, 2u);
       }},
      {{"-U", "-t", "TCPIP", "-d", "1"}, 0, COMMAND_UPDATE, [](const Scan& s) { EXPECT_EQ(s.params.transport, 2u); }},
      {{"-N", "-s", "/dev/ttyS0", "-o", "230400", "-t", "USB"}, 0, COMMAND_FINGERPRINT,
       [](const Scan& s) { EXPECT_EQ(s.params.baudRate, 230400u); }},
      {{"-U", "-t", "RECOVER", "-s=/dev/ttyS0", "-o=2400"}, 0, COMMAND_UPDATE,
       [](const Scan& s) { EXPECT_EQ(s.params.baudRate, 2400u); }},
      // Help runs nothing, so nothing before it can do harm.
      {{"-U", "-F", "my.bird", "-h"}, 0, COMMAND_UPDATE | COMMAND_HELP, nullptr},
      // Read-only commands keep skipping what they cannot read.
      {{"-D", "-F", "my.bird", "-t", "USBX", "-o", "12345", "-b", "-1", "-f="}, 0, COMMAND_DISCOVER,
       [](const Scan& s) {
         // The lenient scan keeps what it could read as it is: baud rate 12345 is stored although
         // it is not in the list, "USBX" gives transport 1, and "-b -1" leaves the build number
         // empty.
         EXPECT_TRUE(s.display.errors.empty());
         EXPECT_EQ(s.params.transport, 1u);
         EXPECT_EQ(s.params.baudRate, 12345u);
         EXPECT_EQ(s.params.buildNumber, "");
       }},
      {{"-L", "-d", "1", "extra", "--file", "my.bird"}, 0, COMMAND_LIST_LOCAL_BUILDS, nullptr},
      {{"-B", "-J", "-d", "1", "-o", "-9600", "-D=1"}, 0, COMMAND_LIST_BUILDS | COMMAND_GET_JWT,
       [](const Scan& s) { EXPECT_EQ(s.params.baudRate, 115200u); }},
  };
  // Same run-and-compare loop as the first table, over the accepted lines.
  for (const Case& c : accepted) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const Scan s = scan(c.args);
    EXPECT_EQ(s.result, c.result);
    EXPECT_EQ(s.params.commands.Bits(), c.commands);
    if (c.check) c.check(s);
  }
  // Leaves logging off, since "-X 0" above may have changed the mask.
  Log::DeactivatePackage(0xFFFFFFFF);
}

// IsSet is true when any bit of its mask is set, not all of them: with only OPTION_Z set, OPTION_Z
// | DISCOVER is true and HELP is false. An empty set is false even for COMMANDS_ANY.
TEST(OptionScan, CommandsAnyIsAnAnyBitTest) {
  CommandsClass commands;
  EXPECT_FALSE(commands.IsSet(COMMANDS_ANY));
  commands.Set(COMMAND_OPTION_Z);
  EXPECT_TRUE(commands.IsSet(COMMANDS_ANY));
  EXPECT_TRUE(commands.IsSet(COMMAND_OPTION_Z | COMMAND_DISCOVER));
  EXPECT_FALSE(commands.IsSet(COMMAND_HELP));
}

// The expected log shows the note about the dropped "0x" prefix first. The parameter list follows,
// with the word that belongs to no option ("extra") moved after the options while the options keep
// their order.
TEST(OptionScan, LogsTheCommandLineWithSetAsideWordsLast) {
  FILE* sink = tmpfile();
  ASSERT_NE(sink, nullptr);
  Log::SetOutput(sink);
  scan({"-X", "0x10001", "-d", "0x1F", "extra", "-I"});
  Log::SetOutput(nullptr);
  Log::DeactivatePackage(0xFFFFFFFF);
  rewind(sink);
  // The buffer is sized to 4096 and then shrunk to the bytes fread actually returned.
  std::string text(4096, '\0');
  text.resize(fread(text.data(), 1, text.size(), sink));
  fclose(sink);
  EXPECT_EQ(text,
            "Discarding '0x' serial number prefix\n"
            "\nApplication parameters:[updater]\n"
            "\t[/usr/local/bin/updater]\n\t[-X]\n\t[0x10001]\n\t[-d]\n\t[0x1F]\n\t[-I]\n\t[extra]\n");
}

// Each helper returns the value and sets `end` to the end of the text only when all of it was
// read. On any rejection it returns 0 and sets `end` to nullptr. Examples: "FFFFFFFFF" overflows
// 32 bits and gives 0 with nullptr, "" gives 0 with `end` at the text itself, and "0x1F" is
// refused because the prefix is not part of what these read.
TEST(NumberArguments, WholeTextOrNothing) {
  struct Case {
    const char* text;
    bool hex;
    uint32_t value;
    bool consumed;
  };
  const Case cases[] = {
      {"1F", true, 0x1F, true},          {"40f5849A", true, 0x40F5849A, true}, {"1G", true, 0, false},
      {"FFFFFFFFF", true, 0, false},     {"", true, 0, true},                  {"123", false, 123, true},
      {"12a", false, 0, false},          {"-1", false, 0, false},              {"4294967297", false, 0, false},
      {"FFFFFFFF", true, 0xFFFFFFFF, true}, {"4294967295", false, 0xFFFFFFFF, true}, {"0x1F", true, 0, false},
  };
  for (const Case& c : cases) {
    char* end = nullptr;
    const uint32_t value = c.hex ? _get_hex_arg(c.text, &end) : _get_int_arg(c.text, &end);
    EXPECT_EQ(value, c.value) << c.text;
    if (c.consumed)
      EXPECT_EQ(end, c.text + strlen(c.text)) << c.text;
    else
      EXPECT_EQ(end, nullptr) << c.text;
  }
  // With no `end` pointer to report through, even valid text gives 0.
  EXPECT_EQ(_get_hex_arg("1F", nullptr), 0u);
  EXPECT_EQ(_get_int_arg("12", nullptr), 0u);
}
