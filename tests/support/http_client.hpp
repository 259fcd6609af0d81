#pragma once
// A minimal HTTP/1.1 client for the operations endpoint and Prometheus' API:
// one request per connection ("Connection: close"), the answer read to the end.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wrenspeak::testkit {

using namespace std::chrono_literals;

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends `method path` to 127.0.0.1:port; nothing when the connection fails,
// the answer is not HTTP or it does not end within `timeout`.
std::optional<HttpResponse> http_request(std::uint16_t port, std::string_view method,
                                         std::string_view path,
                                         std::chrono::milliseconds timeout = 5s);

inline std::optional<HttpResponse> http_get(std::uint16_t port, std::string_view path,
                                            std::chrono::milliseconds timeout = 5s) {
  return http_request(port, "GET", path, timeout);
}

// The value of the sample `series` (a metric name, with its labels if it has
// any, exactly as exposed: `wrenspeak_auth_failures_total{reason="user"}`) in
// Prometheus text-format output.
std::optional<double> sample_value(std::string_view exposition, std::string_view series);

// Percent-encodes a query-string value.
std::string url_encode(std::string_view text);

}  // namespace wrenspeak::testkit
