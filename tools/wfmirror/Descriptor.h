// One open file descriptor, closed when its owner ends; moves hand it over.
#pragma once

class Descriptor {
 public:
  explicit Descriptor(int descriptor = -1) noexcept : fd(descriptor) {}
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  // Hands the descriptor to a new owner (a stdio stream, a directory stream).
  int release();

 private:
  int fd;
};
