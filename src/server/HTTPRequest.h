// Plain HTTP GET of the update server's query script over libcurl.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "server/HTTPResponse.h"
#include "server/TransferMeter.h"

class HTTPRequest {
 public:
  // The largest answer accepted: a bird file of the biggest modules travels
  // base64-encoded in one answer and stays well below this. A server that
  // sends more is cut off, so it cannot exhaust the tool's memory.
  static constexpr size_t kMaxResponseBytes = 64u * 1024u * 1024u;
  // libcurl's receive buffer.
  static constexpr long kReceiveBufferBytes = 256 * 1024;

  // The bounds of one transfer's waits.
  struct Limits {
    // A server that does not accept the connection within this time is down.
    long connectTimeoutSeconds = 15;
    // A transfer that moves fewer than `minimumBytes` in any window of this
    // length has stalled, also when it trickles a few bytes a second.
    long windowSeconds = 60;
    long minimumBytes = 1024;
  };

  // The URL followed by "?" and "name=value&" for every parameter, in the
  // byte order of the names; values are percent-encoded (all but letters,
  // digits and "-._~"), so no value can add parameters or end the query.
  static std::string BuildURL(const char* url, const std::map<std::string, std::string>& params);

  // Fetches the URL with the parameters. An https URL is verified against the
  // system's trusted certificates, or the bundle named by CURL_CA_BUNDLE or
  // SSL_CERT_FILE. Throws std::runtime_error with libcurl's text when the
  // transfer fails, and "Could not create curl instance" when libcurl cannot
  // give a handle.
  static HTTPResponse GET(const char* url, std::map<std::string, std::string>& params);
  // `meter`, when given, follows the answer's bytes as they arrive.
  static HTTPResponse GET(const char* url, std::map<std::string, std::string>& params, const Limits& limits,
                          TransferMeter* meter = nullptr);
};

// libcurl's write callback: appends the chunk to the HTTPResponse.
size_t _rcv_data(void* bytes, size_t size, size_t count, void* response);
