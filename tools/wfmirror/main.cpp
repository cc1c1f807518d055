// wfmirror: a local update server. Answers the updater's queries on /cgi/u
// from a firmware directory, logs every request, and runs until SIGINT or
// SIGTERM.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "AccessLog.h"
#include "HttpServer.h"
#include "Listener.h"
#include "Mirror.h"
#include "Options.h"
#include "RootDirectory.h"

namespace {

// Descriptors beside the connections: listening socket, log, epoll and wake-up
// descriptors of the threads, files being sent.
constexpr rlim_t kSpareDescriptors = 64;
// How often late requests are looked for: the deadline's granularity.
constexpr long kExpiryIntervalNs = 200'000'000;

// Raises the descriptor limit for the connections allowed; when the system's
// limit is lower, fewer connections are allowed and the log says so.
void _fit_descriptors(ServerLimits& limits, AccessLog& log) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = limits.maxConnections + kSpareDescriptors;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < wanted) {
    limits.maxConnections =
        static_cast<unsigned>(std::max<rlim_t>(limit.rlim_cur, 2 * kSpareDescriptors) - kSpareDescriptors);
    log.Note("descriptor limit " + std::to_string(limit.rlim_cur) + ": at most " +
             std::to_string(limits.maxConnections) + " connections");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  switch (ParseOptions(argc, argv, options)) {
    case ParseResult::Help:
      fputs(kUsage, stdout);
      return 0;
    case ParseResult::Invalid:
      fputs(kUsage, stderr);
      return 2;
    case ParseResult::Run:
      break;
  }
  std::string why;
  std::optional<RootDirectory> root = RootDirectory::Open(options.root, why);
  if (!root) {
    fprintf(stderr, "wfmirror: %s\n", why.c_str());
    return 1;
  }
  FILE* logStream = stderr;
  if (!options.log.empty() && (logStream = fopen(options.log.c_str(), "a")) == nullptr) {
    fprintf(stderr, "wfmirror: cannot open log %s: %s\n", options.log.c_str(), strerror(errno));
    return 1;
  }
  AccessLog log(logStream, stderr);
  _fit_descriptors(options.limits, log);

  // The server's threads inherit this mask; this thread takes the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const Listener listener =
      Listen(options.host, options.port, static_cast<int>(std::min(options.limits.maxConnections, 4096u)));
  if (listener.fd < 0) {
    fprintf(stderr, "wfmirror: cannot listen on %s:%s: %s\n", options.host.c_str(), options.port.c_str(),
            listener.error.c_str());
    return 1;
  }
  const Mirror mirror(std::move(*root), [&log](const std::string& text) { log.Note(text); });
  HttpServer server(mirror, log, options.limits);
  if (!server.Start(listener.fd, listener.ipv6)) {
    fprintf(stderr, "wfmirror: cannot start the HTTP server on %s:%d\n", options.host.c_str(), listener.port);
    return 1;
  }
  printf("listening %s:%d\n", options.host.c_str(), listener.port);
  fflush(stdout);

  const timespec interval{0, kExpiryIntervalNs};
  while (sigtimedwait(&stopSignals, nullptr, &interval) < 0) server.ExpireLateRequests();
  if (!server.Stop()) {
    // Connections outlived their time to end: the process ends now, and the
    // kernel closes them.
    log.Seal();
    _exit(0);
  }
  if (logStream != stderr) fclose(logStream);
  return 0;
}
