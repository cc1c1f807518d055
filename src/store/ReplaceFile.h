// Writes a whole file so that a reader, a crash or a full disk never leaves
// a truncated copy behind: readers see either the old contents or the new.
#pragma once

#include <cstddef>
#include <string>

#include "common/aError.h"

// Writes `count` bytes to a new temporary file in the directory of `path`
// (an unnamed one where the file system has them, else one created
// exclusively under a fresh hidden name, never through a symbolic link),
// flushes it to the disk, names it and renames it over `path`. On failure
// the temporary file is removed and `path` is left as it was; temporary
// files that writers killed before their rename left in the directory are
// removed first. Returns aErrNotFound when the temporary file cannot be
// created (its errno goes to `systemError` when given), aErrWrite when the
// bytes do not all reach the disk, aErrIO when naming or the rename fails,
// aErrParam for null bytes.
aErr ReplaceFile(const std::string& path, const void* bytes, size_t count, int* systemError = nullptr);
