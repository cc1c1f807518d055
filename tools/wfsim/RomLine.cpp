/*
 * Simulates a boot ROM's UART on a pseudo-terminal with optional pacing. Output is queued as
 * Pending chunks stamped with the time their last byte would cross the line, and flushOutput
 * writes only those that are due. takeInput reads host bytes no faster than the rate allows, and
 * garbles them when the host's speed differs from a locked rate_. watch derives POLLIN/POLLOUT
 * interest and an absolute timerfd wake from this state, and both callbacks lead to service.
 */
#include "RomLine.h"
#include "PtyLink.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace wfsim {

namespace {

constexpr unsigned kBitsPerCharacter = 10;  // start bit, 8 data bits, stop bit
constexpr uint8_t kGarbled = 0xFF;  // what a byte sent at the wrong speed turns into
// A flood is generated 256 bytes at a time, with at most 16 KB written per flushOutput call.
constexpr size_t kFloodChunk = 256;
constexpr size_t kFloodBatch = 16 * 1024;

// Only the listed standard speeds are recognised; any other speed gives 0, which charUs treats as
// unpaced.
unsigned _bitsPerSecond(speed_t speed) {
  switch (speed) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 0;
  }
}

}  // namespace

uint64_t nowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

RomLine::RomLine(const std::string& link, bool paced, Receiver receiver)
    : receiver_(std::move(receiver)), paced_(paced), linkPath_(link) {
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error(std::string("pty: ") + strerror(errno));
  }
  termios raw{};
  tcgetattr(slave_, &raw);
  cfmakeraw(&raw);
  cfsetspeed(&raw, B115200);
  tcsetattr(slave_, TCSANOW, &raw);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  path_ = ttyname(slave_);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_ < 0) throw std::runtime_error(std::string("timerfd: ") + strerror(errno));
  if (!linkPath_.empty()) {
    linkPtyPath(path_, linkPath_);
  }
}

RomLine::~RomLine() {
  if (timer_ >= 0) close(timer_);
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
  if (!linkPath_.empty()) unlink(linkPath_.c_str());
}

unsigned RomLine::hostRate() const {
  termios settings{};
  if (tcgetattr(slave_, &settings) != 0) return 0;
  return _bitsPerSecond(cfgetospeed(&settings));
}

uint64_t RomLine::charUs() const {
  if (!paced_) return 0;
  const unsigned rate = rate_ != 0 ? rate_ : hostRate();
  // This is the character time rounded up. At 115200 baud, (10,000,000 + 115199) / 115200 = 87 µs;
  // unpaced, or with an unknown rate, it is 0.
  return rate == 0 ? 0 : (kBitsPerCharacter * 1000000ULL + rate - 1) / rate;
}

void RomLine::queue(std::vector<uint8_t> bytes, uint64_t notBeforeUs, uint64_t now) {
  // The output clock never runs backwards. A chunk starts when the line is free, now, or
  // notBeforeUs, whichever is latest, and ends after its length in character times. For example, 4
  // bytes at 87 µs queued at an idle line at t=1000 are due at 1348.
  outClockUs_ = std::max({outClockUs_, now, notBeforeUs}) + bytes.size() * charUs();
  output_.push_back({outClockUs_, std::move(bytes)});
}

void RomLine::send(const std::vector<uint8_t>& bytes, uint64_t notBeforeUs) {
  if (bytes.empty()) return;
  const uint64_t now = nowUs();
  queue(bytes, notBeforeUs, now);
  flushOutput(now);
}

void RomLine::send(const std::string& text, uint64_t notBeforeUs) {
  send(std::vector<uint8_t>(text.begin(), text.end()), notBeforeUs);
}

void RomLine::flushOutput(uint64_t now) {
  blocked_ = false;
  // A flood goes out a batch per wake, so the simulator's other lines and
  // modules are served in between.
  size_t flooded = 0;
  for (;;) {
    if (output_.empty()) {
      // A flood refills the queue only when it is empty, so queued answers always leave before
      // flood bytes do.
      if (!flooding_ || flooded >= kFloodBatch) return;
      queue(std::vector<uint8_t>(kFloodChunk, floodByte_), 0, now);
      flooded += kFloodChunk;
    }
    // The front chunk's due time is when its last byte has crossed the line, so a paced chunk is
    // held back until then.
    if (output_.front().dueUs > now) return;
    std::vector<uint8_t>& bytes = output_.front().bytes;
    const ssize_t n = write(master_, bytes.data(), bytes.size());
    // A write interrupted by a signal is retried right away.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || static_cast<size_t>(n) < bytes.size()) {
      // The terminal is full: what is left goes once it has room.
      if (n > 0) bytes.erase(bytes.begin(), bytes.begin() + n);
      blocked_ = true;
      return;
    }
    output_.pop_front();
  }
}

void RomLine::takeInput(uint64_t now) {
  // While the ROM is busy, host bytes stay in the terminal, where the host can see them still
  // queued.
  if (now < holdUntilUs_) return;
  const uint64_t perChar = charUs();
  size_t allowance = 4096;
  if (perChar != 0) {
    // A line that was idle delivers a byte no earlier than one character
    // time ago; one that had more waiting goes on where it was.
    if (!throttled_) inClockUs_ = std::max(inClockUs_, now - std::min(now, perChar));
    inClockUs_ = std::max(inClockUs_, holdUntilUs_);
    // The allowance is the number of whole character times since the input clock. For example,
    // with 87 µs per character, now=1000 and inClockUs_=826, 174/87 gives 2 bytes.
    allowance = std::min<uint64_t>(allowance, (now - std::min(now, inClockUs_)) / perChar);
    if (allowance == 0) {
      throttled_ = true;
      return;
    }
  }
  uint8_t buffer[4096];
  const ssize_t n = read(master_, buffer, allowance);
  throttled_ = false;
  if (n <= 0) return;
  if (perChar != 0) {
    inClockUs_ += static_cast<uint64_t>(n) * perChar;
    // A read that filled its whole allowance may have left bytes behind, so nextWakeUs schedules
    // another look one character time later.
    throttled_ = static_cast<size_t>(n) == allowance;
  }
  const unsigned host = hostRate();
  // This runs only once a rate is locked and the host's speed is known and differs; then every
  // byte of the read is replaced by 0xFF.
  if (rate_ != 0 && host != 0 && host != rate_) std::fill(buffer, buffer + n, kGarbled);
  receiver_(buffer, static_cast<size_t>(n));
}

uint64_t RomLine::nextWakeUs() const {
  uint64_t wake = UINT64_MAX;
  if (!output_.empty() && !blocked_) wake = output_.front().dueUs;
  // An expired hold adds no wake.
  if (holdUntilUs_ > nowUs()) wake = std::min(wake, holdUntilUs_);
  if (throttled_) wake = std::min(wake, inClockUs_ + charUs());
  return wake;
}

void RomLine::service() {
  const uint64_t now = nowUs();
  flushOutput(now);
  takeInput(now);
  flushOutput(nowUs());
}

void RomLine::watch(Poller& poller) {
  const uint64_t wake = nextWakeUs();
  const bool holding = holdUntilUs_ > nowUs();
  short events = !throttled_ && !holding ? POLLIN : 0;
  // Room in a full terminal, or for the next batch of an unpaced flood.
  if (blocked_ || (flooding_ && charUs() == 0)) events |= POLLOUT;
  if (events != 0) poller.add(master_, events, [this](short) { service(); });
  if (wake != UINT64_MAX) {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(wake / 1000000);
    when.it_value.tv_nsec = static_cast<long>(wake % 1000000) * 1000;
    // An all-zero itimerspec would disarm the timer, so a wake at time zero is moved to 1 ns to
    // keep it armed.
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
    poller.add(timer_, POLLIN, [this](short) {
      uint64_t expirations = 0;
      // The expiration count is only drained so the timerfd stops being readable; its value is not
      // used.
      if (read(timer_, &expirations, sizeof expirations) < 0) expirations = 0;
      service();
    });
  }
}

}  // namespace wfsim
