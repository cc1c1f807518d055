/*
 * Offers a pseudo-terminal under a configured name by replacing only an existing symlink there,
 * and throws std::runtime_error otherwise.
 */
#include "PtyLink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace wfsim {

void linkPtyPath(const std::string& ptyPath, const std::string& linkPath) {
  struct stat info {};
  // lstat examines the link itself rather than its target, so a dangling link from an earlier run
  // is still found and replaced.
  if (lstat(linkPath.c_str(), &info) == 0) {
    if (!S_ISLNK(info.st_mode)) throw std::runtime_error("pty: " + linkPath + " exists and is not a symlink");
    unlink(linkPath.c_str());
  }
  if (symlink(ptyPath.c_str(), linkPath.c_str()) != 0) {
    throw std::runtime_error("pty: cannot link " + linkPath + ": " + strerror(errno));
  }
}

}  // namespace wfsim
