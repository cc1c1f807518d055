// Whether a bird file may reach a module. `birdtool verify` and the updater
// (whichever way it chose the file: given, stored, downloaded, for recovery)
// both ask here, so a file one of them refuses the other never flashes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "firmware/BirdFile.h"

struct BirdVerification {
  // The file as loaded; none when it does not load.
  std::optional<BirdFile> bird;
  // What is wrong with it ("does not load", or BirdFile::Problems); none
  // when it may reach a module.
  std::vector<std::string> problems;

  bool Good() const { return problems.empty(); }
  // The problems joined with ", ".
  std::string Reason() const;
};

// Loads the file at `path` and checks it: it loads (a regular file within
// the size bound, whose body inflates and whose blocks lie inside it), and
// its header, block count and checksum are what they should be.
BirdVerification VerifyBirdFile(const std::string& path);
// The same for an image held in memory (a download before it is stored).
BirdVerification VerifyBirdImage(const unsigned char* bytes, size_t size);
// The same for a file already loaded.
BirdVerification VerifyBird(BirdFile bird);
