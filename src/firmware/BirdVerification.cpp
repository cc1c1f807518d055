/*
 * Collects what keeps a bird file from a module. A file or image that fails to load gets the
 * single problem "does not load" and no bird; a loaded one gets BirdFile::Problems and is kept in
 * the verdict.
 */
#include "firmware/BirdVerification.h"

#include <stdexcept>
#include <utility>

namespace {

constexpr const char* kDoesNotLoad = "does not load";

BirdVerification _not_loading() {
  BirdVerification verdict;
  verdict.problems.push_back(kDoesNotLoad);
  return verdict;
}

}  // namespace

std::vector<std::string> BirdFile::Problems() const {
  std::vector<std::string> problems;
  if (!_header_ok(signature, version)) problems.push_back("invalid header");
  if (blockCount != declaredBlockCount) problems.push_back("block count mismatch");
  if (fileChecksum != computedChecksum) problems.push_back("checksum mismatch");
  return problems;
}

std::string BirdVerification::Reason() const {
  std::string reason;
  // For example, the problems invalid header and checksum mismatch give "invalid header, checksum
  // mismatch"; no problems give an empty string.
  for (const std::string& problem : problems) reason += (reason.empty() ? "" : ", ") + problem;
  return reason;
}

BirdVerification VerifyBird(BirdFile bird) {
  BirdVerification verdict;
  verdict.problems = bird.Problems();
  verdict.bird = std::move(bird);
  return verdict;
}

BirdVerification VerifyBirdFile(const std::string& path) {
  try {
    // A BirdFile constructor that throws runtime_error means the file did not load.
    return VerifyBird(BirdFile(path.c_str()));
  } catch (const std::runtime_error&) {
    return _not_loading();
  }
}

BirdVerification VerifyBirdImage(const unsigned char* bytes, size_t size) {
  BirdFile image;
  if (!image.LoadImage(bytes, size)) return _not_loading();
  return VerifyBird(std::move(image));
}
