/*
 * Checks UpdaterStore, which keeps one module directory per device under a root, named by eight
 * upper-case hex digits and holding a .settings attribute file and build files. It also checks
 * UpdaterStoreItem, which pairs a directory with an entry name and kind and writes, reads and
 * looks for files there. Building a store creates the root and its parents or throws. AddDevice
 * creates or loads a module, FindDevice matches its exact name, and FindLocalBuilds lists only its
 * regular build files. runtimeError and namesIn turn outcomes into values that tests can compare.
 */
#include "store/UpdaterStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "firmware/BirdBuilder.h"
#include "support/LogCapture.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Returns what() of a runtime_error thrown by action, or fixed text when nothing is thrown, so a
// missing throw shows as a mismatch. Exceptions of other types propagate.
std::string runtimeError(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

// Only file names are kept, in a set, so comparisons do not depend on directory order.
std::set<std::string> namesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

TEST(UpdaterStore, ConstructionEnsuresTheRootAndItsParents) {
  wftest::TempDir dir;
  const std::string root = dir / "home/.quorvant/updater";
  {
    LogCapture log(DEBUG_Updater);
    UpdaterStore store(root.c_str());
    EXPECT_STREQ(store.BasePath(), root.c_str());
    EXPECT_THAT(log.text(), HasSubstr("UpdaterStore: Created directory [" + root + "].\n"));
  }
  EXPECT_TRUE(fs::is_directory(root));
  LogCapture log(DEBUG_Updater);
  UpdaterStore again(root.c_str());
  EXPECT_THAT(log.text(), HasSubstr("UpdaterStore: [" + root + "] already exists.\n"));
}

TEST(UpdaterStore, UnusableRootsThrow) {
  wftest::TempDir dir;
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(runtimeError([&] { UpdaterStore store((dir / "file").c_str()); }),
            "UpdaterStore: " + (dir / "file") + " exists and is a file");
  // A path below a regular file cannot be created. Only the start of the message is fixed, because
  // it ends with the system's error.
  EXPECT_THAT(runtimeError([&] { UpdaterStore store((dir / "file/below").c_str()); }),
              testing::StartsWith("UpdaterStore: Could not create directory " + (dir / "file/below") + " error "));
}

TEST(UpdaterStore, AddDeviceCreatesTheModuleDirectoryAndItsAttributes) {
  wftest::TempDir dir;
  UpdaterStore store(dir.path().c_str());
  // 0x12AB gives the name "000012AB"; the item's directory is the root itself, not the module. The
  // new .settings holds two 24-character stamps.
  UpdaterStoreItem item = store.AddDevice(0x12AB);
  EXPECT_EQ(item.directory, dir.path());
  EXPECT_EQ(item.name, "000012AB");
  EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
  EXPECT_TRUE(item.IsValid());
  const std::string settings = dir / "000012AB/.settings";
  const std::string first = wftest::readFile(settings);
  EXPECT_THAT(first, testing::MatchesRegex("CREATED_TIME=.{24}\nUPDATED_TIME=.{24}\n"));

  item.attributes.Add("LATEST_DOWNLOAD", "1234.bird");
  item.attributes.Save(nullptr);
  EXPECT_THAT(wftest::readFile(settings), HasSubstr("LATEST_DOWNLOAD=1234.bird\n"));

  // A second AddDevice loads the saved attributes and does not make another directory.
  UpdaterStoreItem again = store.AddDevice(0x12AB);
  EXPECT_EQ(again.attributes.GetString("LATEST_DOWNLOAD", nullptr), "1234.bird");
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"000012AB"});

  // The string overload rejects "..", path separators, empty and "." before touching the disk, so
  // nothing appears outside the root.
  for (const char* name : {"..", "../outside", "a/b", "", "."})
    EXPECT_THAT(runtimeError([&] { store.AddDevice(name); }), HasSubstr("invalid device name")) << name;
  EXPECT_FALSE(fs::exists(dir / "../outside"));
}

TEST(UpdaterStore, FindDeviceMatchesTheModuleDirectoryByItsExactName) {
  wftest::TempDir dir;
  // The store's own path holds the serial text: that must not count.
  const std::string root = dir / "000012AB/updater";
  UpdaterStore store(root.c_str());
  UpdaterStoreItem untouched("x", "y", STORE_ITEM_FILE);
  // A failed search leaves the output item unchanged.
  EXPECT_FALSE(store.FindDevice(0x12AB, &untouched));
  EXPECT_EQ(untouched.directory, "x");

  // Neither a directory whose name only contains the serial nor a file starting with it counts as
  // the module.
  fs::create_directory(root + "/X000012ABX");
  std::ofstream(root + "/000012AB.bird") << "x";
  EXPECT_FALSE(store.FindDevice(0x12AB, nullptr)) << "neither a longer name nor a file";

  UpdaterStoreItem k = store.AddDevice(0x12AB);
  k.attributes.Add("K", "V");
  k.attributes.Save(nullptr);

  LogCapture log(DEBUG_Updater);
  UpdaterStoreItem found;
  EXPECT_FALSE(found.IsValid());
  ASSERT_TRUE(store.FindDevice(0x12AB, &found));
  EXPECT_EQ(found.directory, root);
  EXPECT_EQ(found.name, "000012AB");
  EXPECT_EQ(found.kind, STORE_ITEM_DIRECTORY);
  EXPECT_EQ(found.attributes.GetString("K", nullptr), "V");
  EXPECT_THAT(log.text(), HasSubstr("UpdaterStore: FindDevice Found 000012AB.\n"));
  EXPECT_FALSE(store.FindDevice(0x12AC, nullptr));
  EXPECT_THAT(log.text(), HasSubstr("UpdaterStore: FindDevice Not Found 000012AC.\n"));
}

TEST(UpdaterStore, FindLocalBuildsListsTheVisibleFilesOfTheModule) {
  wftest::TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x12AB);
  const unsigned char bytes[] = {1, 2, 3};
  ASSERT_EQ(device.WriteFile("1234.bird", bytes, sizeof bytes), aErrNone);
  ASSERT_EQ(device.WriteFile("1240.bird", bytes, sizeof bytes), aErrNone);

  // builds starts with one item and ends with three, so results are appended after it. The set
  // comparison allows either order.
  std::vector<UpdaterStoreItem> builds(1);  // appended to, never cleared
  EXPECT_TRUE(store.FindLocalBuilds(0x12AB, builds));
  ASSERT_EQ(builds.size(), 3u);
  std::set<std::string> names;
  for (size_t i = 1; i < builds.size(); ++i) {
    EXPECT_EQ(builds[i].directory, dir / "000012AB");
    EXPECT_EQ(builds[i].kind, STORE_ITEM_FILE);
    EXPECT_TRUE(builds[i].IsValid());
    names.insert(builds[i].name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"1234.bird", "1240.bird"}));

  std::vector<UpdaterStoreItem> none;
  // An unknown device still returns true and adds nothing.
  EXPECT_TRUE(store.FindLocalBuilds(0x9999, none));
  EXPECT_TRUE(none.empty());
}

// Only a regular file named like a build is one: a directory, a FIFO or a
// link under such a name would be read as an image (and a FIFO blocks).
TEST(UpdaterStore, FindLocalBuildsListsOnlyRegularBuildFiles) {
  wftest::TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x12AB);
  const std::string module = dir / "000012AB";
  const unsigned char bytes[] = {1, 2, 3};
  ASSERT_EQ(device.WriteFile("1234.bird", bytes, sizeof bytes), aErrNone);
  ASSERT_EQ(device.WriteFile("notes.txt", bytes, sizeof bytes), aErrNone);
  ASSERT_EQ(device.WriteFile("abc.bird", bytes, sizeof bytes), aErrNone);
  ASSERT_EQ(device.WriteFile(".9.bird", bytes, sizeof bytes), aErrNone);
  // Of all these names only 1234.bird is listed. notes.txt, abc.bird and .9.bird are not named
  // like a build, and the directory, the FIFO and both links (one to a regular file, one to
  // /dev/zero) are not regular files.
  fs::create_directory(module + "/99.bird");
  ASSERT_EQ(mkfifo((module + "/66.bird").c_str(), 0644), 0);
  fs::create_symlink(module + "/1234.bird", module + "/55.bird");
  fs::create_symlink("/dev/zero", module + "/44.bird");

  std::vector<UpdaterStoreItem> builds;
  EXPECT_TRUE(store.FindLocalBuilds(0x12AB, builds));
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].name, "1234.bird");
}

// A module whose attribute file cannot be read is reported, not wiped: the
// item is refused, and a listing of its builds does not read the file.
TEST(UpdaterStore, AnAttributeFileThatCannotBeReadIsReportedAndKept) {
  wftest::TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x12AB);
  const unsigned char bytes[] = {1};
  ASSERT_EQ(device.WriteFile("7.bird", bytes, sizeof bytes), aErrNone);
  const std::string settings = dir / "000012AB/.settings";
  fs::remove(settings);
  ASSERT_EQ(mkfifo(settings.c_str(), 0644), 0);

  // With a FIFO as .settings, FindDevice with an output item and AddDevice both throw and name the
  // file. FindDevice with nullptr and FindLocalBuilds still work without reading it, and the FIFO
  // stays in place.
  EXPECT_EQ(runtimeError([&] { store.FindDevice(0x12AB, &device); }), "Cannot read attribute file " + settings);
  EXPECT_EQ(runtimeError([&] { store.AddDevice(0x12AB); }), "Cannot read attribute file " + settings);
  EXPECT_TRUE(store.FindDevice(0x12AB, nullptr));
  std::vector<UpdaterStoreItem> builds;
  EXPECT_TRUE(store.FindLocalBuilds(0x12AB, builds));
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_TRUE(fs::is_fifo(settings));
}

TEST(UpdaterStoreItem, WriteFileReplacesTheWholeFile) {
  wftest::TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x1);
  const std::string path = dir / "00000001/7.bird";
  const std::vector<unsigned char> big(100000, 0x5A);
  const unsigned char small[] = {'o', 'k'};

  // Null data returns aErrNotFound and creates nothing. Writing 100000 bytes and then 2 proves the
  // file is replaced rather than overwritten in place, and only .settings and 7.bird remain.
  EXPECT_EQ(device.WriteFile("7.bird", nullptr, 10), aErrNotFound);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(device.WriteFile("7.bird", big.data(), big.size()), aErrNone);
  EXPECT_EQ(fs::file_size(path), big.size());
  EXPECT_EQ(device.WriteFile("7.bird", small, sizeof small), aErrNone);
  EXPECT_EQ(wftest::readFile(path), "ok");
  EXPECT_EQ(namesIn(dir / "00000001"), (std::set<std::string>{".settings", "7.bird"}));

  // A name leading out of the module gives aErrParam. A default item, or a module directory that
  // has been removed, gives aErrNotFound.
  EXPECT_EQ(device.WriteFile("../escape.bird", small, sizeof small), aErrParam);
  EXPECT_EQ(UpdaterStoreItem().WriteFile("x.bird", small, sizeof small), aErrNotFound);
  fs::remove_all(dir / "00000001");
  EXPECT_EQ(device.WriteFile("7.bird", small, sizeof small), aErrNotFound) << "its directory is gone";
}

TEST(UpdaterStoreItem, ReadBirdFileLoadsOrThrows) {
  wftest::TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x1);
  // good is a valid image for build 1234. bad.bird begins with "bird" but is otherwise invalid and
  // fails on loading. text.bird holds the 4 bytes after "bird", so it fails like a missing file,
  // with "Invalid bird" and the path.
  const auto good = birdtest::file(birdtest::Body().info("1234", "1.2.3", "00000001", "NetIO").finish());
  const auto badBody = birdtest::Bytes{'b', 'i', 'r', 'd', 1, 1, 0xDE, 0xAD};
  ASSERT_EQ(device.WriteFile("1234.bird", good.data(), good.size()), aErrNone);
  ASSERT_EQ(device.WriteFile("bad.bird", badBody.data(), badBody.size()), aErrNone);
  ASSERT_EQ(device.WriteFile("text.bird", badBody.data() + 4, 4), aErrNone);

  EXPECT_EQ(device.ReadBirdFile("1234.bird").GetBuild(), 1234u);
  EXPECT_EQ(runtimeError([&] { device.ReadBirdFile("text.bird"); }), "Invalid bird " + (dir / "00000001/text.bird"));
  EXPECT_EQ(runtimeError([&] { device.ReadBirdFile("missing.bird"); }),
            "Invalid bird " + (dir / "00000001/missing.bird"));
  EXPECT_EQ(runtimeError([&] { device.ReadBirdFile("bad.bird"); }), "Failed to load bird data");
}

TEST(UpdaterStoreItem, FileExistsLooksForTheExactName) {
  wftest::TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x1);
  const unsigned char bytes[] = {0};
  // "11234.bird" ends with "1234.bird", so a suffix or substring match would wrongly report true.
  // A default item finds nothing.
  device.WriteFile("11234.bird", bytes, 1);
  EXPECT_FALSE(device.FileExists("1234.bird"));
  device.WriteFile("1234.bird", bytes, 1);
  EXPECT_TRUE(device.FileExists("1234.bird"));
  EXPECT_FALSE(UpdaterStoreItem().FileExists("1234.bird"));
}

}  // namespace
