// Stream delivery: subscribes to every option of the system entity of a
// module that streams as fast as the transport carries, and counts the
// samples that reach the callback and how old each is when it gets there
// (the simulator stamps samples with the machine's monotonic clock).
// Usage: bench_streams ADDRESS:PORT
//   prints "subscribed", then waits for a line on standard input (the
//   simulator has stopped streaming), waits until no sample arrives for
//   500 ms, and prints its figures.
#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cpp/Link.h"

namespace {

using Quorvant::Wrenfield::Link;
using Quorvant::Wrenfield::STREAM_WILDCARD;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kAddress = 6;
constexpr uint8_t kSystem = 0x03;
constexpr size_t kLatencySamples = 1 << 22;

uint64_t monotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// Written by the stream worker only; read after it has gone quiet.
struct Delivery {
  std::atomic<uint64_t> count{0};
  std::vector<uint32_t> latencyUs;
  Clock::time_point first, last;
};

uint8_t onSample(const aPacket* packet, void* user) {
  auto* delivery = static_cast<Delivery*>(user);
  uint64_t stamp = 0;
  const auto now = Clock::now();
  if (Link::getStreamSample(packet, &stamp, nullptr, nullptr) == aErrNone &&
      delivery->latencyUs.size() < kLatencySamples) {
    delivery->latencyUs.push_back(static_cast<uint32_t>(monotonicMicros() - stamp));
  }
  if (delivery->count.load(std::memory_order_relaxed) == 0) delivery->first = now;
  delivery->last = now;
  delivery->count.fetch_add(1, std::memory_order_release);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string where = argc > 1 ? argv[1] : "";
  const size_t colon = where.rfind(':');
  if (colon == std::string::npos) {
    fprintf(stderr, "usage: bench_streams ADDRESS:PORT\n");
    return 2;
  }
  linkSpec spec{};
  spec.type = TCPIP;
  spec.ipAddress = inet_addr(where.substr(0, colon).c_str());
  spec.ipPort = static_cast<uint32_t>(std::stoi(where.substr(colon + 1)));
  Link link(spec, "bench");
  if (link.connect() != aErrNone) {
    fprintf(stderr, "bench_streams: no link to the simulator\n");
    return 1;
  }
  Delivery delivery;
  delivery.latencyUs.reserve(kLatencySamples);
  if (link.registerStreamCallback(kAddress, kSystem, STREAM_WILDCARD, 0, true, onSample, &delivery) != aErrNone) {
    fprintf(stderr, "bench_streams: the module refused the subscription\n");
    return 1;
  }
  printf("subscribed\n");
  fflush(stdout);
  std::string line;
  std::getline(std::cin, line);

  // What is still on its way arrives; then the worker is quiet.
  for (uint64_t seen = ~0ull; seen != delivery.count.load(std::memory_order_acquire);) {
    seen = delivery.count.load(std::memory_order_acquire);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  link.registerStreamCallback(kAddress, kSystem, STREAM_WILDCARD, 0, false, nullptr, nullptr);

  const uint64_t count = delivery.count.load(std::memory_order_acquire);
  const double seconds = std::chrono::duration<double>(delivery.last - delivery.first).count();
  std::vector<uint32_t>& latency = delivery.latencyUs;
  std::sort(latency.begin(), latency.end());
  printf("delivered: %llu\n", static_cast<unsigned long long>(count));
  printf("stream_samples_per_s: %.0f samples/s\n", seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
  printf("stream_latency_median_us: %u us\n", latency.empty() ? 0u : latency[latency.size() / 2]);
  return 0;
}
