/*
 * Checks the exact bytes CLI_Display writes. Each scenario runs in a forked child whose standard
 * output is either a raw pseudo-terminal or a pipe and whose standard error is a pipe. The cases
 * cover bar and spinner frames on a terminal, the absence of animation when output is redirected,
 * muting, and the single in-place transfer line with messages lifted above it. Two further tests
 * use RecordingDisplay and Log directly, for message cutting and package filtering.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "app/CLI_Display.h"
#include "log/Log.h"
#include "support/recording_display.h"

namespace {

struct Output {
  std::string out;
  std::string err;
};

// Reads until no data arrives for 5 s, or until read reports end of data or an error.
void readAll(int fd, std::string& sink) {
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return;  // EIO once the child's side of the terminal is closed
    sink.append(buffer, static_cast<size_t>(got));
  }
}

// Runs `body` in a child whose standard output is a raw pseudo-terminal (or a
// pipe) and whose standard error is a pipe; returns what each received.
Output capture(bool terminal, const std::function<void(CLI_Display&)>& body) {
  // cfmakeraw turns off output processing on the pty, so "\n" arrives as written instead of
  // becoming "\r\n".
  int outRead = -1, outWrite = -1, errPipe[2];
  if (terminal) {
    termios raw{};
    cfmakeraw(&raw);
    EXPECT_EQ(openpty(&outRead, &outWrite, nullptr, &raw, nullptr), 0);
  } else {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    outRead = p[0];
    outWrite = p[1];
  }
  EXPECT_EQ(pipe(errPipe), 0);
  const pid_t child = fork();
  // The child points its standard output and error at the capture ends before it builds the
  // display, so the display faces them from the start. _exit ends the child without returning into
  // its copy of the test framework.
  if (child == 0) {
    dup2(outWrite, STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    CLI_Display display;
    body(display);
    _exit(0);
  }
  // The parent must close its own copies of the write ends. Otherwise a read would never see end
  // of data, and readAll would only stop at the 5 s poll timeout.
  close(outWrite);
  close(errPipe[1]);
  Output output;
  readAll(outRead, output.out);
  readAll(errPipe[0], output.err);
  close(outRead);
  close(errPipe[0]);
  waitpid(child, nullptr, 0);
  return output;
}

std::string rep(char c, size_t n) { return std::string(n, c); }

// A carriage return, 88 spaces and a carriage return: the erase written when progress display is
// switched off or the spinner stops.
const std::string kWipe = "\r" + rep(' ', 88) + "\r";

}  // namespace

TEST(ProgressBar, ExactLinesOnATerminal) {
  struct Case {
    double fraction;
    const char* label;
    std::string line;
  };
  // Without a label the bar is 69 cells. The '=' count is fraction × 69 rounded down (0.5 gives
  // 34), followed by '>' and spaces. The percent is cut, not rounded, so 0.999 shows 99. With
  // label "abc" the bar is 69 − 7 = 62 cells, so 0.25 gives 15.5, which becomes 15 '='.
  const Case cases[] = {
      {0.0, nullptr, "\r[>" + rep(' ', 68) + "] (  0% ) "},
      {0.5, nullptr, "\r[" + rep('=', 34) + ">" + rep(' ', 34) + "] ( 50% ) "},
      {0.999, nullptr, "\r[" + rep('=', 68) + ">] ( 99% ) "},
      {1.0, nullptr, "\r[" + rep('=', 69) + "> ] (100% ) "},
      // With a label the bar shrinks by the label's length and 4.
      {0.25, "abc", "\r (abc) [" + rep('=', 15) + ">" + rep(' ', 46) + "] ( 25% ) "},
      {1.0, "abc", "\r (abc) [" + rep('=', 62) + "> ] (100% ) "},
  };
  for (const Case& c : cases) {
    const Output o = capture(true, [&](CLI_Display& d) { d.update_progress(c.fraction, c.label); });
    EXPECT_EQ(o.out, c.line) << c.fraction;
    EXPECT_EQ(o.err, "");
  }
  // Switching progress display on writes nothing; switching it off writes kWipe.
  EXPECT_EQ(capture(true, [](CLI_Display& d) { d.display_progress(true); }).out, "");
  EXPECT_EQ(capture(true, [](CLI_Display& d) { d.display_progress(false); }).out, kWipe);
}

// The frames run from one to five dots and back down, a cycle of 8. The tenth call is therefore
// frame 9, "..", now shown with its label. Stopping the spinner writes kWipe.
TEST(Spinner, FramesCycleAndWipe) {
  const Output o = capture(true, [](CLI_Display& d) {
    for (int i = 0; i < 9; ++i) d.update_spinner(true, nullptr);
    d.update_spinner(true, "dl");
    d.update_spinner(false, nullptr);
  });
  std::string expected;
  for (const char* frame : {".", "..", "...", "....", ".....", "....", "...", "..", "."})
    expected += std::string("\r ") + frame + "      \r";
  expected += "\r (dl) ..      \r" + kWipe;
  EXPECT_EQ(o.out, expected);
}

// On a pipe the bar, spinner and wipe write nothing. Information goes to standard output and
// errors to standard error, each ending in a newline.
TEST(Display, RedirectedOutputCarriesNoAnimation) {
  const Output o = capture(false, [](CLI_Display& d) {
    d.update_progress(0.5, "x");
    d.update_spinner(true, nullptr);
    d.update_spinner(false, nullptr);
    d.display_progress(false);
    d.message(UpdaterDisplayInterface::info, "Stored %d", 7);
    d.message(UpdaterDisplayInterface::error, "Failed %s", "here");
  });
  EXPECT_EQ(o.out, "Stored 7\n");
  EXPECT_EQ(o.err, "Failed here\n");
}

// Muting drops message() output only; the bar and info_message still write.
TEST(Display, MutingSilencesMessagesOnly) {
  const Output o = capture(true, [](CLI_Display& d) {
    d.mute_messages(true);
    d.message(UpdaterDisplayInterface::info, "hidden");
    d.message(UpdaterDisplayInterface::error, "hidden");
    d.update_progress(0.0, nullptr);
    d.info_message("direct");
    d.mute_messages(false);
    d.message(7, "any level but 1 is information");
  });
  EXPECT_EQ(o.out, "\r[>" + rep(' ', 68) + "] (  0% ) direct\nany level but 1 is information\n");
  EXPECT_EQ(o.err, "");
}

TEST(TransferProgress, OneLineInPlaceWithMessagesPrintedAboveIt) {
  const Output o = capture(true, [](CLI_Display& d) {
    d.display_progress(true);
    d.transfer_progress("loader", 512, 2048);
    d.update_progress(0.25, nullptr);  // the line already shows it
    d.info_message("Transferring loader block 2 of 4, 516 bytes");
    d.transfer_progress("loader", 2048, 2048);
    d.info_message("Transferred 4 blocks, 2064 total bytes");
    d.display_progress(false);
    d.update_spinner(true, nullptr);  // with the line gone the spinner turns again
  });
  // "\x1b[2K" is the ANSI sequence that erases the whole line; the carriage return before it
  // returns to column 0.
  const std::string clear = "\r\x1b[2K";
  const std::string lines[] = {
      clear + "loader    512 B of 2.0 KB",
      // A message lifts the running line and puts it back below itself.
      clear + "Transferring loader block 2 of 4, 516 bytes\n" + clear + "loader    512 B of 2.0 KB",
      clear + "loader    2.0 KB of 2.0 KB",
      // Once the stage is done, the message takes the line for good.
      "(100% ) " + clear + "Transferred 4 blocks, 2064 total bytes\n" + kWipe + "\r .      \r",
  };
  // Each expected piece is searched from where the last one ended, so the pieces must appear in
  // this order. The final size check means nothing follows the last piece.
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = o.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\nin\n" << o.out;
    at = found + line.size();
  }
  // The update_progress call during the transfer line must not draw a bracketed bar.
  EXPECT_EQ(o.out.find("\r["), std::string::npos) << "no second bar: " << o.out;
  EXPECT_EQ(o.out.size(), at);
}

TEST(TransferProgress, NothingOnAPipe) {
  const Output o = capture(false, [](CLI_Display& d) {
    d.display_progress(true);
    d.transfer_progress("firmware", 10, 100);
    d.info_message("Transferring firmware block 1 of 1, 104 bytes");
    d.download_progress(50, 100);
    d.transfer_progress("firmware", 100, 100);
    d.display_progress(false);
  });
  // On a pipe only the info message comes through.
  EXPECT_EQ(o.out, "Transferring firmware block 1 of 1, 104 bytes\n");
  EXPECT_EQ(o.err, "");
}

TEST(Display, LongMessagesAreCut) {
  wftest::RecordingDisplay display;
  display.message(UpdaterDisplayInterface::info, "%s", rep('x', 3000).c_str());
  ASSERT_EQ(display.infos.size(), 1u);
  // A 3000-character message arrives cut to 2047 characters.
  EXPECT_EQ(display.infos[0], rep('x', 2047));
}

TEST(LogPackages, MaskDecidesAndPackageZeroAlwaysWrites) {
  FILE* sink = tmpfile();
  ASSERT_NE(sink, nullptr);
  Log::SetOutput(sink);
  Log::DeactivatePackage(0xFFFFFFFF);
  Log::log(DEBUG_Network_FIRM, "firm %d\n", 1);
  Log::log(0, "always\n");
  Log::ActivatePackage(DEBUG_Network_FIRM | DEBUG_APP);
  Log::log(DEBUG_Network_FIRM, "firm %d\n", 2);
  Log::log(DEBUG_BirdFile, "bird\n");
  Log::DeactivatePackage(DEBUG_Network_FIRM);
  Log::log(DEBUG_Network_FIRM, "firm %d\n", 3);
  Log::log(DEBUG_APP, "%s", rep('y', 3000).c_str());
  Log::SetOutput(nullptr);
  Log::log(0, "nowhere\n");
  Log::DeactivatePackage(0xFFFFFFFF);
  rewind(sink);
  std::string text(8192, '\0');
  text.resize(fread(text.data(), 1, text.size(), sink));
  fclose(sink);
  // Package 0 writes even with every package off. Other lines pass only while their package is
  // active: DEBUG_BirdFile was never turned on, so "bird" is absent. The 3000-character line is
  // cut to 2047 with no newline, and nothing reaches the file after SetOutput(nullptr).
  EXPECT_EQ(text, "always\nfirm 2\n" + rep('y', 2047));
}
