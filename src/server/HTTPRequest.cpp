#include "server/HTTPRequest.h"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "log/Log.h"

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

void _check(CURLcode code) {
  if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}

// libcurl's header callback, one call per header line: the Content-Length
// line makes room in the response before the first body byte arrives, and a
// length beyond the limit ends the transfer at once.
size_t _rcv_header(char* bytes, size_t size, size_t count, void* response) {
  const size_t total = size * count;
  constexpr std::string_view kLength = "content-length:";
  if (total <= kLength.size() || strncasecmp(bytes, kLength.data(), kLength.size()) != 0) return total;
  const char* value = bytes + kLength.size();
  const char* end = bytes + total;
  while (value < end && (*value == ' ' || *value == '\t')) ++value;
  size_t length = 0;
  const auto [stop, error] = std::from_chars(value, end, length);
  if (error != std::errc() || stop == value) return total;  // not a number: let the transfer tell
  if (length > HTTPRequest::kMaxResponseBytes) return 0;
  static_cast<HTTPResponse*>(response)->expect(length);
  return total;
}

// libcurl's progress callback: the answer's bytes so far and its announced
// length. Never asks libcurl to stop.
int _rcv_progress(void* meter, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t, curl_off_t) {
  auto* counts = static_cast<TransferMeter*>(meter);
  counts->expected.store(downloadTotal > 0 ? static_cast<uint64_t>(downloadTotal) : 0);
  counts->received.store(downloaded > 0 ? static_cast<uint64_t>(downloaded) : 0);
  return 0;
}

}  // namespace

size_t _rcv_data(void* bytes, size_t size, size_t count, void* response) {
  auto* answer = static_cast<HTTPResponse*>(response);
  const size_t total = size * count;
  const char* chunk = static_cast<const char*>(bytes);
  Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n", static_cast<int>(size),
           static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(answer)),
           static_cast<int>(std::min<size_t>(total, 100)), chunk);
  // Taking less than the whole chunk makes libcurl end the transfer with a
  // write error: an answer beyond the limit is refused, never held.
  const size_t taken = total <= HTTPRequest::kMaxResponseBytes - answer->body().size() ? total : 0;
  answer->process(chunk, taken);
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(taken));
  return taken;
}

namespace {

// Percent-encodes every byte but the unreserved characters of RFC 3986.
void _append_escaped(std::string& out, std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

// The certificate bundle the user chose for a private server, as curl's own
// tool takes it; null for the system's.
const char* _ca_bundle() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

}  // namespace

std::string HTTPRequest::BuildURL(const char* url, const std::map<std::string, std::string>& params) {
  std::string full = url != nullptr ? url : "";
  if (params.empty()) return full;
  full += '?';
  for (const auto& [name, value] : params) {
    full += name;
    full += '=';
    _append_escaped(full, value);
    full += '&';
  }
  return full;
}

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& params) {
  return GET(url, params, Limits{});
}

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& params, const Limits& limits,
                              TransferMeter* meter) {
  // libcurl's global set-up is not safe to run from two threads at once,
  // which a fleet's downloads would do on their first requests.
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle curl(curl_easy_init());
  const std::string full = BuildURL(url, params);
  HTTPResponse response(full.c_str());
  if (!curl) throw std::runtime_error("Could not create curl instance");

  CURL* handle = curl.get();
  _check(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &_rcv_data));
  _check(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response));
  _check(curl_easy_setopt(handle, CURLOPT_URL, full.c_str()));
  // Whoever sits between the tool and an https server must not be able to
  // hand it forged firmware: the certificate and the host name are checked.
  _check(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  _check(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  if (const char* bundle = _ca_bundle()) _check(curl_easy_setopt(handle, CURLOPT_CAINFO, bundle));
  // Every wait is bounded: a server that never accepts, or a transfer that
  // stops or only trickles, ends with an error instead of hanging the tool.
  // libcurl measures the mean rate over the window, so the rate is rounded up.
  const long window = limits.windowSeconds > 0 ? limits.windowSeconds : 1;
  _check(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds));
  _check(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, (limits.minimumBytes + window - 1) / window));
  _check(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, window));
  // The download runs on a worker thread; libcurl must not use signals there.
  _check(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  // A bird file arrives as one answer of several megabytes: room for it is
  // made once its length is announced, and it is read in large pieces.
  _check(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &_rcv_header));
  _check(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response));
  _check(curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes));
  if (meter != nullptr) {
    _check(curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &_rcv_progress));
    _check(curl_easy_setopt(handle, CURLOPT_XFERINFODATA, meter));
    _check(curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L));
  }

  Log::log(DEBUG_ServerComm, "GET(%s)\n", full.c_str());
  _check(curl_easy_perform(handle));
  long status = 0;
  _check(curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status));
  response.set_status(status);
  return response;
}
