#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "recovery/Serial_SDPLoader.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned int kLastOffset = 15;
constexpr unsigned int kBitsPerSecond = 115200;
constexpr unsigned int kBitsPerCharacter = 10;
constexpr auto kSettle = std::chrono::seconds(1);
// Silence that ends a reply: many character times at 115200 baud.
constexpr int kReplyGapMs = 5;
// A port that takes nothing for this long (beyond the line time of what is
// already queued) has failed: the write gives up with what went.
constexpr auto kWriteStall = std::chrono::seconds(2);

Clock::duration _lineTime(size_t bytes) {
  return std::chrono::microseconds(bytes * kBitsPerCharacter * 1000000ULL / kBitsPerSecond);
}

}  // namespace

struct PrivateSerial_SDPLoader {
  int fd = 0;
  std::string path;
  termios settings{};
  // When the bytes written so far have crossed the line at its rate. A
  // descriptor's drain says when the driver has handed them on; a line that
  // is not a real UART (a pseudo-terminal, an adapter's buffer) can take them
  // sooner than they cross, so the line's own time is kept as well.
  Clock::time_point lineFree{};

  // Waits until what was written has left: before any wait for a reply.
  void drain() {
    tcdrain(fd);
    std::this_thread::sleep_until(lineFree);
  }
};

Serial_SDPLoader::Serial_SDPLoader(const char* port) : impl(std::make_unique<PrivateSerial_SDPLoader>()) {
  impl->path = port != nullptr ? port : "";
}

Serial_SDPLoader::~Serial_SDPLoader() {
  if (impl->fd > 0) {
    tcflush(impl->fd, TCIOFLUSH);
    close(impl->fd);
  }
}

bool Serial_SDPLoader::init() {
  const int fd = open(impl->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  if (!isatty(fd)) {
    close(fd);
    return false;
  }
  impl->fd = fd;
  termios settings{};
  cfsetispeed(&settings, B115200);
  cfsetospeed(&settings, B115200);
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
  impl->settings = settings;
  tcsetattr(fd, TCSAFLUSH, &impl->settings);
  std::this_thread::sleep_for(kSettle);
  tcflush(fd, TCIOFLUSH);
  return true;
}

long Serial_SDPLoader::writeData(const std::vector<unsigned char>& packet) {
  if (impl->fd <= 0 || packet.size() < 2) return 0;
  // The report number has no place on a serial line.
  const unsigned char* data = packet.data() + 1;
  const size_t length = packet.size() - 1;
  size_t sent = 0;
  Clock::time_point progress = Clock::now();
  while (sent < length) {
    const ssize_t n = write(impl->fd, data + sent, length - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      progress = Clock::now();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    if (Clock::now() - progress > kWriteStall + _lineTime(length)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl->lineFree = std::max(impl->lineFree, Clock::now()) + _lineTime(sent);
  return static_cast<long>(sent);
}

long Serial_SDPLoader::readData(std::vector<unsigned char>& reply, unsigned int timeoutMs) {
  if (impl->fd <= 0) return 0;
  // The reply can only begin once the request has crossed the line; it is
  // taken as soon as it came and the line fell silent, within the wait. A
  // line still sending when the longest reply would have crossed it is no
  // boot ROM answering (a wrong port, a console in a loop): it is left.
  if (timeoutMs > 0) impl->drain();
  const Clock::time_point firstBy = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const Clock::time_point endBy = firstBy + _lineTime(REPLY_CAP) + std::chrono::milliseconds(kReplyGapMs);
  long count = 0;
  pollfd ready{impl->fd, POLLIN, 0};
  for (;;) {
    int wait = 0;
    if (timeoutMs > 0 && count > 0) {
      wait = kReplyGapMs;
    } else if (timeoutMs > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(firstBy - Clock::now()).count();
      wait = static_cast<int>(left > 0 ? left : 0);
    }
    if (poll(&ready, 1, wait) <= 0) break;
    unsigned char byte = 0;
    if (read(impl->fd, &byte, 1) != 1) break;
    if (static_cast<size_t>(count) == REPLY_CAP || Clock::now() > endBy) return -1;
    reply.push_back(byte);
    ++count;
  }
  return count;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned int offset,
                                         unsigned int& word) {
  if (offset > kLastOffset || reply.size() < (offset + 2) * 4) return false;
  for (unsigned int i = 0; i < 4; ++i) word |= static_cast<unsigned int>(reply[4 + offset + i]) << (8 * i);
  return true;
}
