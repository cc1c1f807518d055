// Opening the bird file that is to reach a module. Whichever way it was
// chosen (given, stored, downloaded, for recovery), it must pass the checks
// `birdtool verify` makes before the module is touched: a damaged image
// flashed into a module can leave it running nothing.
#pragma once

#include <stdexcept>
#include <string>

#include "firmware/BirdFile.h"

class UpdaterDisplayInterface;

// A refused file, thrown after the display said why (callers add nothing).
class BirdFileRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads `path`; a file that does not load or fails verification is refused
// with "Bird file %s failed verification: %s".
BirdFile _load_verified_bird(UpdaterDisplayInterface& display, const std::string& path);
// Passes on a file already loaded, or refuses it in the same way.
BirdFile _verified_bird(UpdaterDisplayInterface& display, BirdFile bird);
