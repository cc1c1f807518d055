// wfmirror's command line: the firmware directory, where to listen, where to
// log, and the limits that keep the server standing before hostile clients.
#pragma once

#include <string>

// What one client may cost the server; every field has a command-line option.
struct ServerLimits {
  size_t maxRequestLine = 8 * 1024;   // bytes of "GET TARGET HTTP/1.1"
  size_t maxHeaders = 64;             // header lines of one request
  size_t maxHeaderBytes = 16 * 1024;  // bytes of all header lines together
  unsigned requestSeconds = 10;       // to receive a whole request once the server waits for one
  unsigned idleSeconds = 15;          // a connection may sit without traffic this long
  unsigned maxConnections = 4096;
  unsigned maxPerAddress = 128;  // connections from one client address
  unsigned threads = 4;
};

struct Options {
  std::string root;
  std::string host = "127.0.0.1";
  std::string port = "0";
  std::string log;
  ServerLimits limits;
};

enum class ParseResult { Run, Help, Invalid };

ParseResult ParseOptions(int argc, char** argv, Options& options);

extern const char* const kUsage;
