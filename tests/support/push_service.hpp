#pragma once
// The tests' push service (push_service.mjs) as a child of the test: it
// makes Web Push subscriptions, takes pushes to them as the subscription's
// behaviour says and records every request, also over https with two
// certificates made here (one for 127.0.0.1, one for another name), which a
// server trusts through trusted_certificates() as SSL_CERT_FILE.

#include <sys/types.h>

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace wrenspeak::testkit {

struct Subscription {
  std::string id, endpoint, p256dh, auth;
};

class PushService {
 public:
  PushService();  // throws when it cannot start
  ~PushService();
  PushService(const PushService&) = delete;
  PushService& operator=(const PushService&) = delete;

  std::uint16_t port() const { return port_; }                  // plain http
  std::uint16_t tls_port() const { return tls_port_; }          // a certificate for 127.0.0.1
  std::uint16_t other_name_port() const { return other_port_; }  // a certificate for other.test
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string trusted_certificates() const { return (dir_ / "trusted.pem").string(); }

  // A new subscription: 201, 404, 410, 429, 500, slow, hold, 301 or cut.
  Subscription subscribe(const std::string& behaviour);
  // Answers the held pushes of a "hold" subscription.
  bool release(const std::string& id, int status = 201);
  // Closes the connections kept open to it that are idle.
  bool close_idle();

  // The requests to `path`, or under it when it ends in '/', in order.
  std::vector<boost::json::object> requests(const std::string& path);
  // Waits up to 15 s for at least `n` of them.
  std::vector<boost::json::object> wait_requests(const std::string& path, std::size_t n = 1);

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0, tls_port_ = 0, other_port_ = 0;
};

// A string member of a record (empty when it has none).
std::string text_of(const boost::json::object& o, const char* key);
// A header of a recorded request, its name in lower case.
std::string header_of(const boost::json::object& record, const char* name);

}  // namespace wrenspeak::testkit
