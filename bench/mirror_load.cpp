// Load on an HTTP server from many clients at once: each client thread keeps
// one connection and sends GET TARGET again and again for the given time,
// reading every answer whole. Prints the answers counted and latency
// percentiles of the requests, for bench/mirror.py.
//
//   bench_mirror_load PORT TARGET CLIENTS SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int _connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One whole answer: the head up to its blank line, then Content-Length bytes.
// False when the connection ends or the answer is not a 200.
bool _answer(int fd, std::vector<char>& buffer) {
  std::string head;
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) return false;
    head.append(buffer.data(), static_cast<size_t>(got));
    headEnd = head.find("\r\n\r\n");
  }
  if (head.compare(0, 13, "HTTP/1.1 200 ") != 0) return false;
  const size_t field = head.find("Content-Length: ");
  if (field == std::string::npos || field > headEnd) return false;
  const size_t length = std::strtoull(head.c_str() + field + 16, nullptr, 10);
  size_t have = head.size() - headEnd - 4;
  while (have < length) {
    const ssize_t got = recv(fd, buffer.data(), std::min(buffer.size(), length - have), 0);
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fputs("usage: bench_mirror_load PORT TARGET CLIENTS SECONDS\n", stderr);
    return 2;
  }
  const int port = atoi(argv[1]);
  const std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: mirror\r\n\r\n";
  const int clients = atoi(argv[3]);
  const auto end = Clock::now() + std::chrono::duration<double>(atof(argv[4]));

  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      std::vector<char> buffer(256 * 1024);
      int fd = -1;
      while (Clock::now() < end) {
        if (fd < 0 && (fd = _connect(port)) < 0) {
          ++failures;
          continue;
        }
        const auto start = Clock::now();
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            !_answer(fd, buffer)) {
          ++failures;
          close(fd);
          fd = -1;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      if (fd >= 0) close(fd);
      const std::lock_guard<std::mutex> lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(p * static_cast<double>(latencies.size() - 1))];
  };
  printf("answers %zu\nfailures %ld\np50_ms %.3f\np99_ms %.3f\n", latencies.size(), failures.load(), percentile(0.5),
         percentile(0.99));
  return 0;
}
