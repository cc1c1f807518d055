/*
 * Runs an HTTP server on a loopback port that the kernel picks, serving one connection at a time
 * on its own thread. The constructor binds the listener and then starts serve. serve polls the
 * listener so it can see stopping, and passes each accepted connection to handle. The setters,
 * targets() and handle share the canned answer, routes, trickle settings and received targets
 * under one mutex. The destructor sets stopping and joins the thread before it closes the
 * listener.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace wftest {

namespace {
// serve wakes at least this often to check stopping, so the destructor's join waits about this
// long when no connection is open.
constexpr int kPollMs = 50;
// A client that has not sent a complete request head within this long is dropped without an
// answer.
constexpr int kRequestTimeoutMs = 10000;
}  // namespace

FakeHttpServer::FakeHttpServer() {
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address has port 0, so bind takes any free port; getsockname then writes the chosen
  // port back into address.
  socklen_t size = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(listener);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  // The thread starts only after listener and port are set, because serve uses listener at once.
  thread = std::thread(&FakeHttpServer::serve, this);
}

FakeHttpServer::~FakeHttpServer() {
  stopping.store(true);
  thread.join();
  // The listener is closed only after join, so serve never polls a closed descriptor.
  close(listener);
}

void FakeHttpServer::answer(int newStatus, std::string newBody) {
  std::lock_guard<std::mutex> lock(mutex);
  status = newStatus;
  body = std::move(newBody);
}

void FakeHttpServer::route(std::string marker, int routeStatus, std::string routeBody) {
  std::lock_guard<std::mutex> lock(mutex);
  routes.push_back({std::move(marker), routeStatus, std::move(routeBody)});
}

void FakeHttpServer::announce_length(bool announce) {
  std::lock_guard<std::mutex> lock(mutex);
  announceLength = announce;
}

void FakeHttpServer::trickle(size_t bytes, std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(mutex);
  trickleBytes = bytes;
  tricklePause = pause;
}

std::vector<std::string> FakeHttpServer::targets() const {
  std::lock_guard<std::mutex> lock(mutex);
  return received;
}

std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port) + "/cgi/u"; }

void FakeHttpServer::serve() {
  while (!stopping.load()) {
    pollfd ready{listener, POLLIN, 0};
    // A timeout or a poll error just loops back to check stopping again.
    if (poll(&ready, 1, kPollMs) <= 0) continue;
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Connections are handled one after another on this thread, so a slow or trickled reply delays
    // the next client.
    handle(connection);
    close(connection);
  }
}

// Reads the request head, records its target and sends the canned answer.
void FakeHttpServer::handle(int connection) {
  std::string head;
  char buffer[4096];
  // The loop reads until the blank line that ends the headers. Any request body is never read,
  // because only the target matters.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd readable{connection, POLLIN, 0};
    if (poll(&readable, 1, kRequestTimeoutMs) <= 0) return;
    const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<size_t>(got));
  }
  // For "GET /cgi/u?op=qu HTTP/1.1", start lies just past the first space and end at the next one,
  // so the target is "/cgi/u?op=qu".
  const size_t start = head.find(' ') + 1;
  const size_t end = head.find(' ', start);
  std::string reply;
  size_t piece = 0;
  std::chrono::milliseconds pause{0};
  {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string target = head.substr(start, end - start);
    received.push_back(target);
    int replyStatus = status;
    const std::string* replyBody = &body;
    // Routes are tried in the order they were added; the first marker found inside the target
    // wins, and the defaults apply otherwise. For example, "op=bird" matches
    // "/cgi/u?bld=77&op=bird&sn=0000ABCD&".
    for (const Reply& candidate : routes) {
      if (target.find(candidate.marker) == std::string::npos) continue;
      replyStatus = candidate.status;
      replyBody = &candidate.body;
      break;
    }
    reply = "HTTP/1.1 " + std::to_string(replyStatus) + " Canned\r\nContent-Type: text/plain\r\n";
    if (announceLength) reply += "Content-Length: " + std::to_string(replyBody->size()) + "\r\n";
    reply += "Connection: close\r\n\r\n" + *replyBody;
    // The trickle settings are copied under the lock, so the slow send below runs without holding
    // the mutex and the setters are not blocked.
    piece = trickleBytes;
    pause = tricklePause;
  }
  // The loop stops when stopping is set, so a long trickle does not hold up the destructor.
  for (size_t sent = 0; sent < reply.size() && !stopping.load();) {
    // With piece 0 the rest goes out in one send. With piece 10 and a 95-byte reply, the pieces
    // are nine of 10 bytes and a last one of 5.
    const size_t count = piece > 0 ? std::min(piece, reply.size() - sent) : reply.size() - sent;
    // MSG_NOSIGNAL turns a client's early close into an error return instead of a SIGPIPE, which
    // would kill the test process.
    const ssize_t put = send(connection, reply.data() + sent, count, MSG_NOSIGNAL);
    if (put <= 0) return;
    sent += static_cast<size_t>(put);
    if (piece > 0) std::this_thread::sleep_for(pause);
  }
}

}  // namespace wftest
