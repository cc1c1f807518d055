/*
 * Both entry points pass a verification verdict to _accept. It either moves the verified bird out
 * to the caller, or reports the reason on the display and throws BirdFileRefused, so neither
 * function returns an unverified file.
 */
#include "updater/VerifiedBird.h"

#include <utility>

#include "firmware/BirdVerification.h"
#include "updater/UpdaterDisplayInterface.h"

namespace {

BirdFile _accept(UpdaterDisplayInterface& display, const std::string& path, BirdVerification verdict) {
  if (!verdict.Good()) {
    display.failure("bird_file_invalid", "Bird file %s failed verification: %s", path.c_str(),
                    verdict.Reason().c_str());
    throw BirdFileRefused("Bird file " + path + " failed verification");
  }
  return std::move(*verdict.bird);
}

}  // namespace

BirdFile _load_verified_bird(UpdaterDisplayInterface& display, const std::string& path) {
  return _accept(display, path, VerifyBirdFile(path));
}

BirdFile _verified_bird(UpdaterDisplayInterface& display, BirdFile bird) {
  // The path is read before `bird` is moved into VerifyBird, because a moved-from object may no
  // longer hold it.
  const std::string path = bird.Path();
  return _accept(display, path, VerifyBird(std::move(bird)));
}
