// ZeroMQ's own round trip, the floor under a shared link's: a DEALER in one
// process sends a packet-sized frame to a ROUTER in another over TCP loopback,
// which sends it straight back.
//   serve               binds a ROUTER on 127.0.0.1, prints "echo 127.0.0.1:PORT"
//                       and echoes every message until it is killed
//   ping ADDRESS:PORT   round trips from a DEALER; prints the median in microseconds
// bench/share.py runs it beside the shared and direct round trips.
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 20;
constexpr int kRounds = 400;
constexpr int kReplyWaitMs = 5000;
// A request frame as a client link sends it: address, length, three data bytes.
constexpr unsigned char kFrame[] = {0x06, 3, 0x7E, 0x01, 0x13};

int serve(void* context) {
  void* router = zmq_socket(context, ZMQ_ROUTER);
  if (router == nullptr || zmq_bind(router, "tcp://127.0.0.1:*") != 0) {
    fprintf(stderr, "bench_zmq_echo: cannot bind\n");
    return 1;
  }
  char endpoint[256];
  size_t size = sizeof endpoint;
  zmq_getsockopt(router, ZMQ_LAST_ENDPOINT, endpoint, &size);
  printf("echo %s\n", endpoint + strlen("tcp://"));
  fflush(stdout);
  for (;;) {
    zmq_msg_t identity, frame;
    zmq_msg_init(&identity);
    zmq_msg_init(&frame);
    if (zmq_msg_recv(&identity, router, 0) >= 0 && zmq_msg_more(&identity) && zmq_msg_recv(&frame, router, 0) >= 0) {
      zmq_msg_send(&identity, router, ZMQ_SNDMORE);
      zmq_msg_send(&frame, router, 0);
    }
    zmq_msg_close(&identity);
    zmq_msg_close(&frame);
  }
}

int ping(void* context, const std::string& target) {
  void* dealer = zmq_socket(context, ZMQ_DEALER);
  const int wait = kReplyWaitMs;
  zmq_setsockopt(dealer, ZMQ_RCVTIMEO, &wait, sizeof wait);
  if (zmq_connect(dealer, ("tcp://" + target).c_str()) != 0) {
    fprintf(stderr, "bench_zmq_echo: cannot connect to %s\n", target.c_str());
    return 1;
  }
  std::vector<double> samples;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    unsigned char reply[sizeof kFrame + 1];
    const auto start = Clock::now();
    zmq_send(dealer, kFrame, sizeof kFrame, 0);
    if (zmq_recv(dealer, reply, sizeof reply, 0) != static_cast<int>(sizeof kFrame)) {
      fprintf(stderr, "bench_zmq_echo: no echo\n");
      return 1;
    }
    if (i >= kWarmUp) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  printf("%.1f\n", samples[samples.size() / 2]);
  zmq_close(dealer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "serve" && argc == 2) || (mode == "ping" && argc == 3))) {
    fprintf(stderr, "usage: bench_zmq_echo serve | ping ADDRESS:PORT\n");
    return 2;
  }
  void* context = zmq_ctx_new();
  const int status = mode == "serve" ? serve(context) : ping(context, argv[2]);
  zmq_ctx_term(context);
  return status;
}
