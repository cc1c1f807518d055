// The fuzzer's bytes as a regular file that the parsers open by path, kept in
// memory (memfd) so that no run touches the disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

// A fresh directory for files the target must name, on a memory file system
// where there is one (saves then cost no disk writes); removed at exit.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const char* name) {
    for (const char* base : {"/dev/shm", "/tmp"}) {
      path_ = std::string(base) + "/wf-fuzz-" + name + ".XXXXXX";
      if (mkdtemp(path_.data()) != nullptr) return;
    }
    abort();
  }
  ~ScratchDirectory() { std::filesystem::remove_all(path_); }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  std::string operator/(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("fuzz", MFD_CLOEXEC)), path_("/proc/self/fd/" + std::to_string(fd_)) {}
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Replaces the contents; the path then names exactly these bytes.
  const std::string& hold(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0) abort();
    for (size_t done = 0; done < size;) {
      const ssize_t put = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (put <= 0) abort();
      done += static_cast<size_t>(put);
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};
