#pragma once
// HTTP/1.1 POSTs to push services and gateways, on connections kept open
// per service between pushes (at most 64 idle, none idle past 30 s): https
// with the certificate checked against the system's trust store (and the
// host name, SNI sent), plain http only to the allowed hosts; the host's
// addresses checked before connecting (see address_check.hpp), unless the
// host is allowed; every step under a time limit. Redirects are answered
// like any other status: never followed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wrenspeak::push {

struct PostRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct PostAnswer {
  unsigned status = 0;       // 0: no answer (see `error`)
  std::string retry_after;   // the header, if the answer had one
  bool refused = false;      // not sent at all: the URL or its addresses are not allowed
  bool lasting = false;      // no answer, and another try would not change that (an untrusted certificate)
  std::string error;         // why there was no answer
};

struct PostOptions {
  std::vector<std::string> allow_hosts;  // PUSH_ALLOW_HOSTS, as written there
  std::chrono::milliseconds timeout{10'000};  // resolve, connect, handshake; then write and read
};

class Poster {
 public:
  // Fails only when TLS cannot be set up (then `error` says why).
  static std::shared_ptr<Poster> make(PostOptions options, std::string& error);
  ~Poster();

  boost::asio::awaitable<PostAnswer> post(const PostRequest& request);

  struct Impl;
  explicit Poster(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether `url` is one a push may be posted to: https://, or http:// to a
// host of `allow_hosts`; if not, `error` says why.
bool postable_url(std::string_view url, const std::vector<std::string>& allow_hosts, std::string& error);

// Whether the host of an http(s) URL (IPv6 literals in brackets) is one of
// `allow_hosts`, letters compared without case.
bool allowed_host(std::string_view host, const std::vector<std::string>& allow_hosts);

}  // namespace wrenspeak::push
