// Round trips of one echo request and its reply to a simulated USB module
// (address 6, echoing command 0x7E), in one block:
//   direct SERIAL         over a USB link of this process
//   shared ADDRESS:PORT   over a client link to a link server in another process
//                         (client -> broker -> USB link -> module and back)
// Prints the median in microseconds. bench/share.py alternates the blocks.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/aLink.h"

namespace {

using Clock = std::chrono::steady_clock;
using PacketPtr = std::unique_ptr<aPacket, aPacketDeleter>;

constexpr uint8_t kAddress = 0x06;
constexpr uint8_t kEcho = 0x7E;
constexpr int kWarmUp = 20;
constexpr int kRounds = 400;

uint8_t isEcho(const aPacket* packet, const void*) { return packet->length >= 1 && packet->data[0] == kEcho; }

double medianRoundTripUs(aLinkRef link) {
  const uint8_t data[] = {kEcho, 0x01, 0x13};
  PacketPtr request(aPacket_CreateWithData(kAddress, sizeof data, data));
  std::vector<double> samples;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    const auto start = Clock::now();
    aLink_PutPacket(link, request.get());
    PacketPtr reply(aLink_AwaitFirst(link, isEcho, nullptr, 5000));
    if (reply == nullptr) {
      fprintf(stderr, "bench_share_rtt: no reply\n");
      exit(1);
    }
    if (i >= kWarmUp) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench_share_rtt direct SERIAL | shared ADDRESS:PORT\n");
    return 2;
  }
  const std::string mode = argv[1], target = argv[2];
  aLinkRef link = 0;
  if (mode == "direct") {
    link = aLink_CreateUSB(static_cast<uint32_t>(strtoul(target.c_str(), nullptr, 16)));
  } else {
    const size_t colon = target.rfind(':');
    link = aLink_CreateClient(inet_addr(target.substr(0, colon).c_str()),
                              static_cast<uint16_t>(atoi(target.c_str() + colon + 1)), 0);
  }
  if (link == 0) {
    fprintf(stderr, "bench_share_rtt: no %s link\n", mode.c_str());
    return 1;
  }
  printf("%.1f\n", medianRoundTripUs(link));
  aLink_Destroy(&link);
  return 0;
}
