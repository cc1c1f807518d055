/*
 * Checks KeyValueStore, the KEY=value attribute file, and ReplaceFile, which writes it. For the
 * store: parsing on load, round trips of all that Add accepts and refusal of what a file cannot
 * carry, refusal of non-regular or unreadable files without replacing them, typed getters, the
 * changed flag, and save order with its UPDATED_TIME refresh. For ReplaceFile: the write goes
 * through a temporary file that is renamed, planted links are not followed, and the temporaries of
 * dead writers are removed. writeText, lines, isTimeStamp and isStampLine are the helpers that
 * read back what was written.
 */
#include "store/KeyValueStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "store/ReplaceFile.h"
#include "support/process.h"

namespace {

using Entries = std::map<std::string, std::string>;

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Only text ended by '\n' becomes a line, so "a\nb" yields just "a": the first find stops at 1,
// and from 2 no further '\n' is found.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    result.push_back(text.substr(start, end - start));
  return result;
}

// "Wed Dec  9 18:48:18 2026": English names, blank-padded day, no line feed.
bool isTimeStamp(const std::string& text) {
  // Names are compared in steps of three along these lists, so "Wed" matches at offset 9 and no
  // word can straddle two names.
  const std::string days = "SunMonTueWedThuFriSat";
  const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  auto listed = [](const std::string& list, const std::string& word) {
    for (size_t i = 0; i < list.size(); i += 3)
      if (list.compare(i, 3, word) == 0) return true;
    return false;
  };
  auto digits = [&](size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i)
      if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
  };
  // The day is a blank or digit, then a digit, and may not start with '0': " 9" and "19" pass,
  // "09" fails. The length of exactly 24 also rules out a trailing line feed.
  return text.size() == 24 && listed(days, text.substr(0, 3)) && text[3] == ' ' && listed(months, text.substr(4, 3)) &&
         text[7] == ' ' && (text[8] == ' ' || digits(8, 1)) && text[8] != '0' && digits(9, 1) && text[10] == ' ' &&
         digits(11, 2) && text[13] == ':' && digits(14, 2) && text[16] == ':' && digits(17, 2) && text[19] == ' ' &&
         digits(20, 4);
}

// "KEY=" followed by a time stamp.
bool isStampLine(const std::string& line, const std::string& key) {
  // "CREATED_TIME=" is 13 characters, so the stamp starts at 13, which is why the next test
  // compares substr(13).
  return line.compare(0, key.size() + 1, key + "=") == 0 && isTimeStamp(line.substr(key.size() + 1));
}

TEST(KeyValueStore, TimeStampHasTheFixedCtimeLayout) {
  const std::string stamp = KeyValueStore::TimeStamp();
  EXPECT_EQ(stamp.size(), 24u);
  EXPECT_TRUE(isTimeStamp(stamp)) << stamp;
}

TEST(KeyValueStore, LoadingAMissingFileCreatesItWithBothTimeStamps) {
  wftest::TempDir dir;
  const std::string path = dir / ".settings";
  KeyValueStore store(path.c_str());
  // Creating the file on a missing path does not mark the store changed, and both stamps written
  // are the same text.
  EXPECT_FALSE(store.IsChanged());
  EXPECT_EQ(store.FileName(), path);

  const auto written = lines(wftest::readFile(path));
  ASSERT_EQ(written.size(), 2u);
  ASSERT_TRUE(isStampLine(written[0], "CREATED_TIME")) << written[0];
  ASSERT_TRUE(isStampLine(written[1], "UPDATED_TIME")) << written[1];
  EXPECT_EQ(written[0].substr(13), written[1].substr(13));
  EXPECT_EQ(store.GetString("CREATED_TIME", nullptr), written[0].substr(13));
}

TEST(KeyValueStore, LoadParsesLinesAsAttributeFilesWriteThem) {
  struct Case {
    const char* name;
    std::string text;
    Entries expected;
  };
  const Case cases[] = {
      {"blanks trimmed", "  KEY  =  some value  \n", {{"KEY", "some value"}}},
      {"carriage return dropped", "KEY=value\r\n", {{"KEY", "value"}}},
      {"comment skipped", "#KEY=value\n", {}},
      {"blank before hash is a comment too", " #KEY=value\n", {}},
      {"one-letter key, empty value", "K=\n", {{"K", ""}}},
      {"lone equals and empty lines skipped", "=\n\n\nA=1\n", {{"A", "1"}}},
      {"value keeps later equals", "URL=a=b=c\n", {{"URL", "a=b=c"}}},
      {"later line wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"last line without line end", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"line without equals is a bare key", "BARE\n", {{"BARE", ""}}},
      {"blank key skipped", " = x\n", {}},
  };
  // Each case gets a fresh directory so no file carries over. Loading never sets the changed flag.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wftest::TempDir dir;
    writeText(dir / "attrs", c.text);
    KeyValueStore store((dir / "attrs").c_str());
    EXPECT_EQ(store.Entries(), c.expected);
    EXPECT_FALSE(store.IsChanged());
  }
}

TEST(KeyValueStore, LinesOfAnyLengthLoad) {
  // Lengths on both sides of 2048 and far beyond. The A and B lines around the long one must still
  // parse, so the long line is neither cut nor split.
  for (const size_t length : {2047u, 2048u, 3000u, 100000u}) {
    SCOPED_TRACE(length);
    wftest::TempDir dir;
    const std::string value(length, 'x');
    writeText(dir / "attrs", "A=1\nLONG=" + value + "\nB=2\n");
    KeyValueStore store((dir / "attrs").c_str());
    EXPECT_EQ(store.Entries(), (Entries{{"A", "1"}, {"B", "2"}, {"LONG", value}}));
  }
}

// Whatever Add accepts, a save writes and a load brings back unchanged;
// what a file cannot carry is refused at Add and never reaches the file.
TEST(KeyValueStore, EverySavedEntryLoadsBackAndUncarriableOnesAreRefused) {
  // Keys may hold '#' after the first character, inner blanks, tabs and UTF-8. Values may start
  // with '#' and hold '=' and blanks. One value is over 5000 characters.
  const Entries carriable = {
      {"LATEST_TRANSFER", "/very/long/" + std::string(5000, 'p') + ".bird"},
      {"K#", "#not a comment"},
      {"a b", "x = y"},
      {"K\tX", "tab\tinside"},
      {"\xC3\xA9t\xC3\xA9", "caf\xC3\xA9"},
      {"E", ""},
  };
  // Each refused pair holds something a load would change: blanks are trimmed, a leading '#' makes
  // a comment, the first '=' splits, a line feed ends the line and a trailing CR is dropped.
  const struct {
    const char* name;
    std::string key;
    std::string value;
  } refused[] = {
      {"key begins with a hash", "#KEY", "v"},
      {"blanks and then a hash", "  #KEY", "v"},
      {"empty key", "", "v"},
      {"key holds an equals sign", "A=B", "v"},
      {"line feed in the key", "A\nB", "v"},
      {"blank before the key", " A", "v"},
      {"blank after the key", "A ", "v"},
      {"line feed in the value", "A", "x\nB=injected"},
      {"blank before the value", "A", " x"},
      {"carriage return ending the value", "A", "x\r"},
  };
  wftest::TempDir dir;
  const std::string path = dir / "attrs";
  KeyValueStore store;
  for (const auto& [key, value] : carriable) EXPECT_TRUE(store.Add(key.c_str(), value)) << key;
  ASSERT_TRUE(store.Save(path.c_str()));
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(store.Add(c.key.c_str(), c.value));
    EXPECT_FALSE(store.IsChanged());
    // A converting getter adds absent keys, as a later test shows, so it must not do so for a key
    // Add refuses; the flag stays false.
    EXPECT_EQ(store.GetInt(c.key.c_str(), 7), 7);
    EXPECT_FALSE(store.IsChanged()) << "a getter must not add what Add refuses";
  }
  // Save(nullptr) writes to the name given to the previous Save, which is the file reloaded below.
  ASSERT_TRUE(store.Save(nullptr));
  KeyValueStore reloaded(path.c_str());
  EXPECT_EQ(reloaded.Entries(), store.Entries());
  for (const auto& [key, value] : carriable) EXPECT_EQ(reloaded.GetString(key.c_str(), nullptr), value) << key;
}

// Something that exists under the attribute file's name but cannot be read
// as one is an error: never replaced by a fresh file, never waited on.
TEST(KeyValueStore, WhatCannotBeReadAsAnAttributeFileIsRefusedAndLeftAlone) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    std::function<bool(const std::string&)> unchanged;
  } cases[] = {
      {"a FIFO nobody writes to", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       [](const std::string& p) { return std::filesystem::is_fifo(p); }},
      {"a link to an endless device", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       [](const std::string& p) { return std::filesystem::is_symlink(p); }},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       [](const std::string& p) { return std::filesystem::is_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wftest::TempDir dir;
    const std::string path = dir / ".settings";
    c.make(path);
    KeyValueStore store;
    EXPECT_FALSE(store.Load(path.c_str()));
    EXPECT_TRUE(store.Entries().empty());
    EXPECT_TRUE(c.unchanged(path));
  }
}

// As root every file can be read, so the unreadable file is opened by a
// child that gives up root first.
TEST(KeyValueStore, AnUnreadableFileIsNeverReplaced) {
  wftest::TempDir dir;
  const std::string path = dir / ".settings";
  writeText(path, "LATEST_DOWNLOAD=1234.bird\nKEEP=me\n");
  // The file is write-only (0200) for its owner. The directory is open to all, so replacing the
  // file would not be blocked by permissions.
  ASSERT_EQ(chmod(path.c_str(), 0200), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // the directory stays writable
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setgid comes first, because once root is given up setgid is no longer permitted. Exit code 3
    // means dropping root failed, 1 means Load succeeded and 0 means it refused, which the parent
    // expects.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    KeyValueStore store;
    _exit(store.Load(path.c_str()) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(wftest::readFile(path), "LATEST_DOWNLOAD=1234.bird\nKEEP=me\n");
}

TEST(KeyValueStore, LoadMergesIntoWhatTheStoreHolds) {
  wftest::TempDir dir;
  writeText(dir / "attrs", "B=file\n");
  KeyValueStore store;
  // Load merges into the store: A, found only in memory, stays, and on the shared key B the file
  // wins. Loading clears the changed flag set by the Adds.
  store.Add("A", "memory");
  store.Add("B", "memory");
  store.Load((dir / "attrs").c_str());
  EXPECT_EQ(store.Entries(), (Entries{{"A", "memory"}, {"B", "file"}}));
  EXPECT_FALSE(store.IsChanged());
}

TEST(KeyValueStore, TypedGettersReadTheStoredForms) {
  KeyValueStore store;
  store.Add("LATEST_DOWNLOAD", "1234.bird");
  store.Add("WORD", "true");
  store.Add("TWO", "2");
  // AddHex stores "0x" and eight upper-case digits, and a double is stored with six decimals.
  store.AddHex("HEX", 0x12AB);
  store.AddHex("ALLSET", 0xFFFFFFFF);
  store.Add("NEG", -17);
  store.Add("PI", 3.25);
  store.Add("HUGE", "99999999999999999999");
  EXPECT_STREQ(store["HEX"], "0x000012AB");
  EXPECT_STREQ(store["PI"], "3.250000");
  // GetInt reads leading digits, so "1234.bird" gives 1234, and an out-of-range value saturates to
  // INT_MAX. GetBOOL reads a number rather than a word: "true" gives false and "2" gives true.
  EXPECT_EQ(store.GetInt("LATEST_DOWNLOAD", 0), 1234);
  EXPECT_FALSE(store.GetBOOL("WORD", true));
  EXPECT_TRUE(store.GetBOOL("TWO", false));
  EXPECT_EQ(store.GetHex("HEX", 0), 0x12ABu);
  EXPECT_EQ(store.GetHex("ALLSET", 0), 0xFFFFFFFFu);
  EXPECT_EQ(store.GetInt("NEG", 0), -17);
  EXPECT_DOUBLE_EQ(store.GetDouble("PI", 0), 3.25);
  EXPECT_EQ(store.GetInt("HUGE", 0), INT_MAX);
}

TEST(KeyValueStore, ConvertingGettersAddAbsentKeysWithEmptyValues) {
  wftest::TempDir dir;
  const std::string path = dir / "attrs";
  writeText(path, "A=1\n");
  KeyValueStore store(path.c_str());
  // operator[] and GetString leave an absent key absent. [] returns nullptr, and GetString returns
  // its default, or "" when the default is nullptr.
  EXPECT_EQ(store["MISSING"], nullptr);
  EXPECT_EQ(store.GetString("MISSING", "def"), "def");
  EXPECT_EQ(store.GetString("MISSING", nullptr), "");
  EXPECT_EQ(store.Entries().size(), 1u);

  // GetInt adds the absent key with an empty value and returns the default without setting the
  // changed flag. The key is then present, so GetString no longer falls back, and Save writes
  // "MISSING=".
  EXPECT_EQ(store.GetInt("MISSING", 7), 7);
  EXPECT_FALSE(store.IsChanged());
  EXPECT_STREQ(store["MISSING"], "");
  EXPECT_EQ(store.GetString("MISSING", "def"), "");  // present, though empty
  store.Save(nullptr);
  EXPECT_EQ(wftest::readFile(path), "A=1\nMISSING=\n");

  KeyValueStore reloaded(path.c_str());
  // An empty stored value gives the default in every typed getter.
  EXPECT_EQ(reloaded.GetInt("MISSING", 9), 9);
  EXPECT_EQ(reloaded.GetHex("MISSING", 9), 9u);
  EXPECT_DOUBLE_EQ(reloaded.GetDouble("MISSING", 1.5), 1.5);
  EXPECT_TRUE(reloaded.GetBOOL("MISSING", true));
}

TEST(KeyValueStore, ChangedFlagFollowsRealChanges) {
  KeyValueStore store;
  // Adding an empty value for an absent key changes nothing. Adding the same text again changes
  // nothing. Merging any non-empty store sets the flag even if nothing differs. A copy keeps the
  // flag, Save clears it and Clear sets it.
  store.Add("NEW", "");
  EXPECT_FALSE(store.IsChanged()) << "an absent key counts as empty";
  store.Add("A", "x");
  EXPECT_TRUE(store.IsChanged());

  KeyValueStore same(store);
  EXPECT_TRUE(same.IsChanged()) << "a copy keeps the flag";

  wftest::TempDir dir;
  store.Save((dir / "attrs").c_str());
  EXPECT_FALSE(store.IsChanged());
  store.Add("A", std::string("x"));
  EXPECT_FALSE(store.IsChanged()) << "the same text again";

  store.Add(KeyValueStore());
  EXPECT_FALSE(store.IsChanged()) << "an empty merge";
  KeyValueStore other;
  other.Add("A", "x");
  store.Add(other);
  EXPECT_TRUE(store.IsChanged()) << "a non-empty merge, though nothing differs";

  store.Save(nullptr);
  store.Clear();
  EXPECT_TRUE(store.IsChanged());
  EXPECT_TRUE(store.Entries().empty());
}

TEST(KeyValueStore, SaveWritesEntriesInByteOrderAndRefreshesUpdatedTimeOnlyWhenChanged) {
  wftest::TempDir dir;
  const std::string path = dir / "attrs";
  writeText(path, "b=lower\nUPDATED_TIME=then\nA=upper\n");
  KeyValueStore store(path.c_str());
  // Saving an unchanged store still rewrites the file in byte order, A (0x41) before U before b
  // (0x62), and keeps UPDATED_TIME=then. After a change the stamp is renewed.
  store.Save(nullptr);
  EXPECT_EQ(wftest::readFile(path), "A=upper\nUPDATED_TIME=then\nb=lower\n");

  store.Add("A", "changed");
  store.Save(nullptr);
  const auto written = lines(wftest::readFile(path));
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], "A=changed");
  EXPECT_TRUE(isStampLine(written[1], "UPDATED_TIME")) << written[1];
  EXPECT_EQ(written[2], "b=lower");
}

TEST(KeyValueStore, SaveWithoutAnyNameUsesTheDefaultInTheWorkingDirectory) {
  wftest::TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  KeyValueStore store;
  store.Add("A", "1");
  store.Save(nullptr);
  // The working directory is restored before any ASSERT can leave the test early. The file holds
  // A=1 and then the UPDATED_TIME stamp.
  std::filesystem::current_path(previous);
  EXPECT_EQ(store.FileName(), ".settings");
  const auto written = lines(wftest::readFile(dir / ".settings"));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], "A=1");
}

TEST(KeyValueStore, AFailedSaveKeepsTheStoreChangedAndTheOldFileWhole) {
  wftest::TempDir dir;
  KeyValueStore unwritable;
  unwritable.Add("A", "1");
  // Saving into a missing directory fails and keeps the store changed.
  unwritable.Save((dir / "no-such-dir/attrs").c_str());
  EXPECT_TRUE(unwritable.IsChanged());

  // A directory in the file's place: the new text cannot be renamed over it,
  // and no temporary file is left behind.
  std::filesystem::create_directory(dir / "attrs");
  unwritable.Save((dir / "attrs").c_str());
  EXPECT_TRUE(unwritable.IsChanged());
  // The only entry left in the directory is the attrs directory, so the temporary file was
  // removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplaceFile, ReplacesTheWholeFileAndLeavesNoTemporary) {
  wftest::TempDir dir;
  const std::string path = dir / "target";
  writeText(path, std::string(10000, 'o'));
  // A 10000-byte file becomes exactly "new" (3 bytes). Null data gives aErrParam, and a missing
  // parent directory gives aErrNotFound.
  EXPECT_EQ(ReplaceFile(path, "new", 3), aErrNone);
  EXPECT_EQ(wftest::readFile(path), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_EQ(ReplaceFile(path, nullptr, 3), aErrParam);
  EXPECT_EQ(ReplaceFile(dir / "missing/target", "x", 1), aErrNotFound);
}

// A link planted under a name the writer might use for its temporary file
// is never followed: the link's target keeps its contents.
TEST(ReplaceFile, NeverWritesThroughALinkPlantedUnderATemporaryName) {
  wftest::TempDir dir;
  const std::string victim = dir / "victim";
  writeText(victim, "precious");
  const std::string target = dir / "target";
  // The 60 links use the names ".target.<pid>.<n>.tmp" for n from 0 to 59, all pointing to victim.
  // ReplaceFile must still succeed, leave victim unchanged and leave target as a real file.
  for (int sequence = 0; sequence < 60; ++sequence)
    std::filesystem::create_symlink(victim, dir / (".target." + std::to_string(getpid()) + "." +
                                                   std::to_string(sequence) + ".tmp"));
  ASSERT_EQ(ReplaceFile(target, "new", 3), aErrNone);
  EXPECT_EQ(wftest::readFile(target), "new");
  EXPECT_EQ(wftest::readFile(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
}

// A writer killed before its rename leaves its temporary file; the next
// write in the directory removes those of processes that are gone, and
// nothing else.
TEST(ReplaceFile, RemovesTheTemporaryFilesOfDeadWriters) {
  wftest::TempDir dir;
  // The child exits at once, and after waitpid its pid names a process that no longer exists.
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string stale = ".target." + std::to_string(dead) + ".3.tmp";
  const std::string otherStale = "..settings." + std::to_string(dead) + ".0.tmp";
  const std::string live = ".target." + std::to_string(getppid()) + ".3.tmp";
  const std::string foreign[] = {"notes.tmp", ".target.x.3.tmp", ".target." + std::to_string(dead) + ".tmp"};
  for (const std::string& name : {stale, otherStale, live}) writeText(dir / name, std::string(1000, 'x'));
  for (const std::string& name : foreign) writeText(dir / name, "keep");

  ASSERT_EQ(ReplaceFile(dir / "target", "new", 3), aErrNone);
  EXPECT_FALSE(std::filesystem::exists(dir / stale));
  EXPECT_FALSE(std::filesystem::exists(dir / otherStale));
  EXPECT_TRUE(std::filesystem::exists(dir / live));
  for (const std::string& name : foreign) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
}

}  // namespace
