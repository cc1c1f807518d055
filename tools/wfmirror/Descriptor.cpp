/*
 * Owns one descriptor. A move sets the source to -1 so that only one owner closes it, and release
 * hands it over unclosed.
 */
#include "Descriptor.h"

#include <unistd.h>

#include <utility>

Descriptor::Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd >= 0) close(fd);
}

int Descriptor::release() { return std::exchange(fd, -1); }
