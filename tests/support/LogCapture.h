// Collects the diagnostic log of some packages while it lives.
#pragma once

#include <cstdio>
#include <string>

#include "log/Log.h"

// Only one capture should live at a time: each one installs its own stream as the single Log
// output, and its destructor sets that output back to nullptr.
class LogCapture {
 public:
  explicit LogCapture(uint32_t packages) : packages_(packages) {
    stream_ = open_memstream(&buffer_, &size_);
    Log::SetOutput(stream_);
    Log::ActivatePackage(packages_);
  }
  // The packages are switched off and the output cleared before fclose, so Log never writes to a
  // closed stream. buffer_ is freed only after fclose has finalised it.
  ~LogCapture() {
    Log::DeactivatePackage(packages_);
    Log::SetOutput(nullptr);
    fclose(stream_);
    free(buffer_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // fflush brings buffer_ and size_ up to date with everything written so far; without it the text
  // could miss the latest lines.
  std::string text() {
    fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  uint32_t packages_;
  FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};
