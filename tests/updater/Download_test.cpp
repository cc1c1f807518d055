// The download flow against a canned server: the worker thread's hand-over,
// the spinner, and the failures that never reach the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "firmware/BirdBuilder.h"
#include "server/base64.h"
#include "support/fake_http_server.h"
#include "support/process.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"

namespace {

// Also records the spinner calls, in order, which the download turns.
class SpinnerDisplay final : public UpdaterDisplayInterface {
 public:
  // Every message is kept in order, so tests compare whole sequences. Each spinner entry is "on "
  // or "off " followed by the label.
  std::vector<std::string> infos, errors, spinner;
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool active, const char* label) override {
    // Only the first spinner call triggers the hook, before that call is recorded, so it runs once
    // per download.
    if (spinner.empty() && whileDownloading) whileDownloading();
    spinner.push_back(std::string(active ? "on " : "off ") + (label != nullptr ? label : ""));
  }
  // Runs on the main thread while the worker downloads.
  std::function<void()> whileDownloading;
  void info_message(const char* text) override { infos.emplace_back(text); }
  void error_message(const char* text) override { errors.emplace_back(text); }
};

// Reads the whole file as bytes. A missing file gives an empty string, which the settings checks
// then read as holding no LATEST_DOWNLOAD.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string text(const birdtest::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The encoder returns a buffer that the caller frees, and its length comes back through length.
std::string base64(const std::string& bytes) {
  size_t length = 0;
  char* encoded = base64_encode(bytes.data(), bytes.size(), &length);
  std::string result(encoded, length);
  free(encoded);
  return result;
}

// A loadable bird file for build 77, version 1.2.3, serial 0000ABCD and model HubFour, with one
// firmware block holding the bytes 1, 2, 3. Stored files are compared against it.
const std::string kBird =
    text(birdtest::file(birdtest::Body().info("77", "1.2.3", "0000ABCD", "HubFour").firmware(0, {1, 2, 3}).finish()));

class DownloadTest : public ::testing::Test {
 protected:
  // The routes answer by the op in the query: qu names build 77 and firmware FW-1, builds lists 70
  // and 77, and bird returns kBird in base64.
  void SetUp() override {
    server.route("op=qu", 200, "ok\n77\nFW-1\n");
    server.route("op=builds", 200, "ok\n70;1.2.0\n77;1.2.3\n");
    server.route("op=bird", 200, "ok\n" + base64(kBird) + "\n");
  }
  // A path in the device's directory, which is named by serial 0xABCD as eight hex digits. With no
  // name, the path is the directory itself.
  std::string device(const std::string& name = "") const { return store / ("updater/0000ABCD/" + name); }

  wftest::FakeHttpServer server;
  wftest::TempDir store;
  SpinnerDisplay display;
  // Members initialise in declaration order, so server, store and display exist before the Updater
  // is built from them.
  Updater updater{server.url().c_str(), (store / "updater").c_str(), display};
};

TEST_F(DownloadTest, StoresTheLatestBuildFetchedByTheWorker) {
  // With no build given, the download gets 77, which is both the build that qu names and the
  // highest listed build.
  EXPECT_EQ(updater.Download_Firmware(0xABCD, "", false, false), 77u);
  EXPECT_EQ(slurp(device("77.bird")), kBird);
  const std::string settings = slurp(device(".settings"));
  EXPECT_NE(settings.find("LATEST_DOWNLOAD=77.bird\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("LAST_DOWNLOAD_DATE="), std::string::npos) << settings;
  EXPECT_TRUE(display.errors.empty());
  EXPECT_EQ(display.infos, (std::vector<std::string>{"Retrieving build 77", "Validating build 77 with server",
                                                     "Build 77 is valid"}));
  ASSERT_GE(display.spinner.size(), 2u);
  EXPECT_EQ(display.spinner.front(), "on Downloading");
  EXPECT_EQ(display.spinner.back(), "off Downloading");
  // The query carries the build, the firmware from the qu answer and the serial as eight hex
  // digits, and it is compared byte for byte.
  EXPECT_EQ(server.targets().back(), "/cgi/u?bld=77&fw=FW-1&no_cal=false&op=bird&sn=0000ABCD&");
}

TEST_F(DownloadTest, RefusesBeforeAskingTheServer) {
  // Each input is refused before any request: a build with a letter, a build beyond 32 bits, and
  // serial 0.
  const struct {
    unsigned serial;
    const char* build;
    const char* error;
  } cases[] = {
      {0xABCD, "12x", "Build number '12x' must be an number"},
      {0xABCD, "99999999999", "Build number '99999999999' must be an number"},
      {0, "", "Serial Number must be non-zero"},
  };
  for (const auto& c : cases) {
    display.errors.clear();
    EXPECT_EQ(updater.Download_Firmware(c.serial, c.build, false, false), 0u) << c.build;
    EXPECT_EQ(display.errors, std::vector<std::string>{c.error});
  }
  EXPECT_TRUE(server.targets().empty());
}

TEST_F(DownloadTest, AStoreThatCannotBeMadeEndsTheDownload) {
  // A regular file at the store path keeps the store directory from being made.
  std::ofstream(store / "updater") << "a file where the store should be";
  EXPECT_EQ(updater.Download_Firmware(0xABCD, "", false, false), 0u);
  ASSERT_EQ(display.errors.size(), 1u);
  EXPECT_EQ(display.errors[0], "Failed to Create UpdaterStore in: Download_Firmware - Exception: UpdaterStore: " +
                                   (store / "updater") + " exists and is a file");
}

// A 500 status fails even though the body decodes. An empty payload gives no file. The trailing \r
// makes the base64 decoding fail.
TEST_F(DownloadTest, FailedOrEmptyTransfersRecordNothing) {
  const struct {
    int status;
    const char* body;
    std::vector<std::string> errors;
  } cases[] = {
      {500, "ok\nQUJD\n", {"Download failed", "Failed to retrieve a valid BIRD file"}},
      {200, "ok\n", {"Failed to retrieve a valid BIRD file"}},
      {200, "ok\nQUJD\r\n", {"Failed to decode BIRD file"}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh server, because routes only accumulate and the first match wins; an
    // earlier case's op=bird route would otherwise answer.
    wftest::FakeHttpServer broken;
    broken.route("op=qu", 200, "ok\n77\nFW-1\n");
    broken.route("op=bird", c.status, c.body);
    SpinnerDisplay quiet;
    Updater other(broken.url().c_str(), (store / "updater").c_str(), quiet);
    // The override flag skips checking the build against a list, which broken has no route for, so
    // only the transfer is exercised.
    EXPECT_EQ(other.Download_Firmware(0xABCD, "77", true, false), 0u) << c.body;
    EXPECT_EQ(quiet.errors, c.errors) << c.body;
    EXPECT_FALSE(std::filesystem::exists(device("77.bird")));
    EXPECT_EQ(slurp(device(".settings")).find("LATEST_DOWNLOAD"), std::string::npos);
  }
}

TEST_F(DownloadTest, AFileThatCannotBeWrittenIsNotRecorded) {
  std::filesystem::create_directories(device("77.bird"));  // nothing can replace a directory
  EXPECT_EQ(updater.Download_Firmware(0xABCD, "77", false, false), 0u);
  ASSERT_EQ(display.errors.size(), 1u);
  EXPECT_TRUE(display.errors[0].starts_with("Failed to write file with ")) << display.errors[0];
  EXPECT_EQ(slurp(device(".settings")).find("LATEST_DOWNLOAD"), std::string::npos);
}

TEST_F(DownloadTest, ABuildMissingFromTheListIsRefusedUnlessOverridden) {
  // 75 is refused because op=builds lists only 70 and 77. With the override, the same kBird is
  // stored under the name 75.bird.
  EXPECT_EQ(updater.Download_Firmware(0xABCD, "75", false, false), 0u);
  EXPECT_EQ(display.errors, std::vector<std::string>{"No valid build 75"});
  EXPECT_FALSE(std::filesystem::exists(device("75.bird")));
  EXPECT_EQ(updater.Download_Firmware(0xABCD, "75", true, false), 75u);
  EXPECT_EQ(display.infos.back(), "Override specified, skipping validation of build 75");
  EXPECT_EQ(slurp(device("75.bird")), kBird);
}

// What the server sends is stored only when it is a bird file an update
// can load; anything else leaves the stored build and the record as they were.
TEST_F(DownloadTest, AnImageThatIsNotABirdFileIsNeitherStoredNorRecorded) {
  // Half of the file, so its compressed body ends in the middle of the stream.
  const std::string cut = kBird.substr(0, kBird.size() / 2);
  const birdtest::Bytes zeros(100000, 0);
  // The valid header bytes are followed by compressed zeros, a tiny stream whose inflated size
  // dwarfs the file.
  std::string bomb = "bird\x01\x01" + text(birdtest::compress(zeros));  // inflates far beyond 8x
  const struct {
    const char* name;
    std::string image;
  } cases[] = {
      {"plain bytes", "ABCDEF"},
      {"header alone", "bird\x01\x01"},
      {"cut off", cut},
      {"zip bomb", bomb},
      {"zero version", text(birdtest::file(birdtest::Body().finish(), 0, 1))},
      {"block past the body", text(birdtest::file(birdtest::Body().rawBlock(1, 1000, {1, 2}).finish()))},
  };
  // A good build 77 is stored first, so each case can show that the stored file stays unchanged.
  std::filesystem::create_directories(device());
  std::ofstream(device("77.bird"), std::ios::binary) << kBird;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wftest::FakeHttpServer hostile;
    hostile.route("op=qu", 200, "ok\n77\nFW-1\n");
    hostile.route("op=bird", 200, "ok\n" + base64(c.image) + "\n");
    SpinnerDisplay quiet;
    Updater other(hostile.url().c_str(), (store / "updater").c_str(), quiet);
    EXPECT_EQ(other.Download_Firmware(0xABCD, "77", true, false), 0u);
    EXPECT_EQ(quiet.errors, std::vector<std::string>{"Downloaded build 77 is not a valid bird file"});
    EXPECT_EQ(slurp(device("77.bird")), kBird);
    EXPECT_EQ(slurp(device(".settings")).find("LATEST_DOWNLOAD"), std::string::npos);
  }
}

TEST_F(DownloadTest, ACurrentBuildThatIsNoNumberStoresNothing) {
  // Letters, a letter among digits, a value past 32 bits, zero and empty text are each refused as
  // the current build.
  for (const char* current : {"abc", "12o4", "4294968530", "0", ""}) {
    SCOPED_TRACE(current);
    wftest::FakeHttpServer odd;
    odd.route("op=qu", 200, std::string("ok\n") + current + "\nFW-1\n");
    odd.route("op=bird", 200, "ok\n" + base64(kBird) + "\n");
    SpinnerDisplay quiet;
    Updater other(odd.url().c_str(), (store / "updater").c_str(), quiet);
    EXPECT_EQ(other.Download_Firmware(0xABCD, "", true, false), 0u);
    EXPECT_EQ(quiet.errors, std::vector<std::string>{"No build information for device"});
    for (const auto& target : odd.targets()) EXPECT_EQ(target.find("op=bird"), std::string::npos) << target;
  }
  // After all cases the device directory holds a single entry, so no .bird file was written.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(device()), {}), 1) << "only .settings";
}

TEST_F(DownloadTest, ARecordThatCannotBeSavedFailsTheDownload) {
  // Once the attribute file has been read, something takes its place that
  // no file can be renamed over.
  display.whileDownloading = [this] {
    // A directory with an entry now sits where .settings was, and the updater's later rename over
    // it fails.
    std::filesystem::remove(device(".settings"));
    std::filesystem::create_directories(device(".settings/held"));
  };
  EXPECT_EQ(updater.Download_Firmware(0xABCD, "", false, false), 0u);
  EXPECT_EQ(display.errors, std::vector<std::string>{"Could not record the download in " + device(".settings")});
}

TEST_F(DownloadTest, AnAttributeFileThatCannotBeReadIsReportedAndKept) {
  std::filesystem::create_directories(device());
  // An open for reading on a FIFO with no writer would wait. The expected error shows the updater
  // refuses the file without blocking and leaves it in place.
  ASSERT_EQ(mkfifo(device(".settings").c_str(), 0644), 0);
  EXPECT_EQ(updater.Download_Firmware(0xABCD, "", false, false), 0u);
  EXPECT_EQ(display.errors, std::vector<std::string>{"Cannot read attribute file " + device(".settings")});
  EXPECT_TRUE(std::filesystem::is_fifo(device(".settings")));
  EXPECT_FALSE(std::filesystem::exists(device("77.bird")));
}

// A stored build's version came from the server inside the file: listing
// it prints no escape sequence.
TEST_F(DownloadTest, StoredVersionsAreListedPrintable) {
  std::filesystem::create_directories(device());
  birdtest::write(device("5.bird"),
                  birdtest::file(birdtest::Body().info("5", "1.\x1b[2J.0", "0000ABCD", "HubFour").finish()));
  EXPECT_EQ(updater.Get_BuildListLocal(0xABCD), (std::map<std::string, std::string>{{"5", "1.?[2J.0"}}));
}

}  // namespace
