#include "HttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "ConnectionTable.h"
#include "Query.h"

namespace {

using Clock = ConnectionTable::Clock;

constexpr std::string_view kQueryPath = "/cgi/u";
// Bytes of an answer prepared per write: large enough for few system calls,
// small enough that many downloads at once cost little.
constexpr size_t kAnswerPiece = 64 * 1024;
// Room in a connection's memory beside the request itself: the library's
// bookkeeping of each header and the answer's status line and headers.
constexpr size_t kHeaderBookkeeping = 48;
constexpr size_t kConnectionSlack = 8 * 1024;
// How long the connections have to end at shutdown, within its second.
constexpr std::chrono::milliseconds kEndingTime{500};

// One client connection and the request it is on. Only the server thread
// that owns the connection touches it, apart from the deadline's mark.
struct Client : ConnectionTable::Connection {
  std::string address;
  Clock::time_point waitingSince;
  bool begun = false;     // the request line has arrived
  bool received = false;  // and the headers
  bool answered = false;
  std::string method;
  std::string target;  // path and query as sent
  Clock::time_point started;
  int status = 0;
  std::shared_ptr<AnswerBody> answer;

  void NextRequest(Clock::time_point now) {
    begun = received = answered = false;
    method.clear();
    target.clear();
    status = 0;
    answer.reset();
    waitingSince = now;
  }
};

std::string _address(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  char text[INET6_ADDRSTRLEN] = "-";
  if (info != nullptr && info->client_addr != nullptr) {
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

struct HeaderTally {
  size_t lines = 0;
  size_t bytes = 0;
};

MHD_Result _tally_header(void* cls, MHD_ValueKind, const char*, size_t keySize, const char*, size_t valueSize) {
  auto* tally = static_cast<HeaderTally*>(cls);
  ++tally->lines;
  tally->bytes += keySize + valueSize + 4;  // ": " and the line end
  return MHD_YES;
}

// The HTTP refusal, if any, before the query is looked at.
struct Refusal {
  int status;
  const char* why;
};

std::optional<Refusal> _refusal(MHD_Connection* connection, const Client& client, const char* method,
                                const char* version, const ServerLimits& limits) {
  if (strcmp(method, MHD_HTTP_METHOD_GET) != 0) return Refusal{405, "only GET is served"};
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if ((length != nullptr && strcmp(length, "0") != 0) ||
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr)
    return Refusal{413, "requests carry no body"};
  if (strlen(method) + client.target.size() + strlen(version) + 2 > limits.maxRequestLine)
    return Refusal{414, "request line too long"};
  HeaderTally tally;
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &_tally_header, &tally);
  if (tally.lines > limits.maxHeaders) return Refusal{431, "too many header lines"};
  if (tally.bytes > limits.maxHeaderBytes) return Refusal{431, "header lines too long"};
  return std::nullopt;
}

ssize_t _read_answer(void* cls, uint64_t offset, char* out, size_t max) {
  const ssize_t count = (*static_cast<std::shared_ptr<AnswerBody>*>(cls))->Read(offset, out, max);
  return count > 0 ? count : MHD_CONTENT_READER_END_WITH_ERROR;
}

void _free_answer(void* cls) { delete static_cast<std::shared_ptr<AnswerBody>*>(cls); }

}  // namespace

struct HttpServer::State {
  State(const Mirror& m, AccessLog& l, const ServerLimits& s)
      : mirror(m), log(l), limits(s), connections(std::chrono::seconds(s.requestSeconds)) {}

  // The answer to a whole request that passed the HTTP checks.
  MirrorAnswer Answer(const Client& client, const char* url) const {
    if (url != kQueryPath) return {404, AnswerBody("error: no such path\n")};
    const size_t mark = client.target.find('?');
    const auto params =
        ParseQuery(mark == std::string::npos ? std::string_view() : std::string_view(client.target).substr(mark + 1));
    if (!params) return {400, AnswerBody("error: malformed query\n")};
    return mirror.Answer(*params);
  }

  MHD_Result Queue(MHD_Connection* connection, Client& client, MirrorAnswer reply, bool closeAfter) {
    client.answered = true;
    client.status = reply.status;
    client.answer = std::make_shared<AnswerBody>(std::move(reply.body));
    auto* shared = new std::shared_ptr<AnswerBody>(client.answer);
    MHD_Response* response =
        MHD_create_response_from_callback(client.answer->Size(), kAnswerPiece, &_read_answer, shared, &_free_answer);
    if (response == nullptr) {
      delete shared;
      return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    if (reply.status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, MHD_HTTP_METHOD_GET);
    if (closeAfter) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    // Logged before the first byte leaves, so one client's requests are
    // listed in the order it made them.
    LogRequest(client, reply.status, client.answer->Size());
    return queued;
  }

  void LogRequest(const Client& client, int status, uint64_t bytes, const std::string& remark = {}) {
    const Clock::time_point from = client.begun ? client.started : client.waitingSince;
    log.Request(client.address, client.method, client.target, status, bytes, Clock::now() - from, remark);
  }

  static void ConnectionChanged(void* cls, MHD_Connection* connection, void** socketContext,
                                MHD_ConnectionNotificationCode what) {
    auto* state = static_cast<State*>(cls);
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* client = new Client;
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      client->fd = info != nullptr ? info->connect_fd : -1;
      client->address = _address(connection);
      client->waitingSince = Clock::now();
      *socketContext = client;
      state->connections.Add(*client, client->waitingSince);
      return;
    }
    auto* client = static_cast<Client*>(*socketContext);
    if (client == nullptr) return;
    state->connections.Remove(*client);
    // A request that never reached the handler: cut off by its deadline, left
    // unfinished by the client, or refused by the library itself because it
    // outgrew the connection's memory (which answers 414 or 431 on its own).
    if (client->late.load())
      state->LogRequest(*client, 408, 0, "request not received in time");
    else if (client->begun && !client->answered)
      state->LogRequest(*client, 0, 0, "request not received whole");
    delete client;
    *socketContext = nullptr;
  }

  static void* RequestLine(void*, const char* uri, MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* client = info != nullptr ? static_cast<Client*>(info->socket_context) : nullptr;
    if (client != nullptr) {
      client->begun = true;
      client->started = Clock::now();
      client->target = uri;
    }
    return client;
  }

  static MHD_Result Handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                           const char* version, const char*, size_t* uploadSize, void** requestContext) {
    auto* state = static_cast<State*>(cls);
    auto* client = static_cast<Client*>(*requestContext);
    if (client == nullptr) return MHD_NO;
    if (client->answered || *uploadSize != 0) {
      *uploadSize = 0;  // body bytes of a refused request: dropped unread
      return MHD_YES;
    }
    if (!client->received) {
      // The headers are in: the deadline is met, and the checks that need no
      // query are made at once. A refusal goes out before any body is read,
      // and the connection closes after it.
      client->received = true;
      state->connections.Received(*client);
      client->method = method;
      if (const std::optional<Refusal> refusal = _refusal(connection, *client, method, version, state->limits))
        return state->Queue(connection, *client,
                            {refusal->status, AnswerBody("error: " + std::string(refusal->why) + "\n")}, true);
      // The answer waits for the library's call at the request's end, so
      // that the connection can stay open for the next request.
      return MHD_YES;
    }
    return state->Queue(connection, *client, state->Answer(*client, url), false);
  }

  static void Completed(void* cls, MHD_Connection*, void** requestContext, MHD_RequestTerminationCode how) {
    auto* state = static_cast<State*>(cls);
    auto* client = static_cast<Client*>(*requestContext);
    if (client == nullptr || !client->answered) return;
    const bool whole = how == MHD_REQUEST_TERMINATED_COMPLETED_OK;
    if (!whole && client->answer)
      state->LogRequest(*client, client->status, client->answer->Size(),
                        "cut off after at most " + std::to_string(client->answer->Produced()) + " bytes");
    const Clock::time_point now = Clock::now();
    client->NextRequest(now);
    if (whole) state->connections.Await(*client, now);
  }

  const Mirror& mirror;
  AccessLog& log;
  const ServerLimits limits;
  ConnectionTable connections;
  MHD_Daemon* daemon = nullptr;
  MHD_socket listener = MHD_INVALID_SOCKET;  // once the library stopped accepting on it

  void StopLibrary() {
    MHD_stop_daemon(daemon);
    daemon = nullptr;
    if (listener != MHD_INVALID_SOCKET) close(listener);
    listener = MHD_INVALID_SOCKET;
  }
};

HttpServer::HttpServer(const Mirror& mirror, AccessLog& log, const ServerLimits& limits)
    : state(std::make_unique<State>(mirror, log, limits)) {}

HttpServer::~HttpServer() {
  // Whoever saw Stop fail ended the process; the library's threads must not
  // outlive the state they use in any case.
  if (!Stop()) state->StopLibrary();
}

bool HttpServer::Start(int fd, bool ipv6) {
  const ServerLimits& limits = state->limits;
  const size_t memory =
      limits.maxRequestLine + limits.maxHeaderBytes + limits.maxHeaders * kHeaderBookkeeping + kConnectionSlack;
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | (ipv6 ? MHD_USE_IPv6 : 0);
  state->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &State::Handle, static_cast<void*>(state.get()), MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_THREAD_POOL_SIZE, limits.threads, MHD_OPTION_CONNECTION_LIMIT, limits.maxConnections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.maxPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory, MHD_OPTION_NOTIFY_CONNECTION, &State::ConnectionChanged,
      static_cast<void*>(state.get()), MHD_OPTION_URI_LOG_CALLBACK, &State::RequestLine,
      static_cast<void*>(state.get()), MHD_OPTION_NOTIFY_COMPLETED, &State::Completed, static_cast<void*>(state.get()),
      MHD_OPTION_END);
  if (state->daemon == nullptr) close(fd);
  return state->daemon != nullptr;
}

void HttpServer::ExpireLateRequests() { state->connections.Expire(Clock::now()); }

bool HttpServer::Stop() {
  if (state->daemon == nullptr) return true;
  // No new clients; those connected are ended first, each by the library's
  // usual path for a client that went away. Stopping the library with
  // connections open can crash it (libmicrohttpd 0.9.75 answers a request
  // whose headers outgrew its memory with a null response once it is
  // stopping), so when some are still open after their time, it is left running.
  if (state->listener == MHD_INVALID_SOCKET) state->listener = MHD_quiesce_daemon(state->daemon);
  if (!state->connections.EndAll(kEndingTime)) return false;
  state->StopLibrary();
  return true;
}
