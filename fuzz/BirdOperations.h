// Everything the updater does with a loaded bird file, so that the bird file
// targets reach the code behind the parser too.
#pragma once

#include <cstdint>

#include "firmware/BirdFile.h"

inline void exerciseBird(BirdFile& bird, uint32_t seed) {
  bird.GetBuild();
  bird.GetVersion();
  bird.GetModel();
  bird.GetSerialNumber();
  bird.ValidateModel("HubFour");
  const unsigned char pattern[] = {static_cast<unsigned char>(seed), static_cast<unsigned char>(seed >> 8)};
  bird.ValidateData(pattern, sizeof pattern);
  bird.ReplaceSerialNumber(seed);
  bird.ReplaceVectorChecksum();
  const unsigned int key[4] = {seed, ~seed, seed * 2654435761u, 0x5A5A5A5Au};
  bird.DecodeFirmwareBlocks(key);
  // A second scan of the patched body must hold as the first did.
  bird.ScanBlocks(bird.Data(), bird.DataSize());
}

// What a server that lists builds reads of a file: its information block
// alone, inflated a piece at a time within the bound.
inline void readInformation(const char* path) {
  BirdFile bird;
  if (bird.LoadInformation(path) == BirdFile::InformationResult::Found) {
    bird.GetBuild();
    bird.GetVersion();
    bird.GetModel();
  }
}
