// The tests' push service as a child process (see push_service.hpp).

#include "support/push_service.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/child_process.hpp"
#include "support/command.hpp"
#include "support/http_client.hpp"

namespace wrenspeak::testkit {

namespace json = boost::json;

// The child gets nothing but paths: the keys and certificates are made first, then the script
// starts and hands its ports back through a file. A failing openssl throws before any child runs.
PushService::PushService() {
  // The process id keeps test processes apart and the counter keeps services within one process
  // apart, the first being number 1.
  static std::atomic<int> made = 0;
  dir_ = std::filesystem::temp_directory_path() /
         ("wrenspeak-push-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
  // A folder left under a reused process id must go first: trusted.pem is opened for appending,
  // and an old ports file would make the new child look ready at once.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  for (const auto& [name, san] : {std::pair{"right", "IP:127.0.0.1"}, {"other", "DNS:other.test"}}) {
    const auto key = (dir_ / (std::string(name) + ".key")).string();
    const auto cert = (dir_ / (std::string(name) + ".pem")).string();
    const auto made_cert = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                        "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=push service",
                                        "-addext", std::string("subjectAltName=") + san, "-keyout", key, "-out", cert});
    if (made_cert.status != 0) throw std::runtime_error("openssl req: " + made_cert.err);
    // Both certificates go into the one file, so a client using it knows either issuer and can
    // object to the second only for its name.
    std::ofstream(dir_ / "trusted.pem", std::ios::app) << std::ifstream(cert).rdbuf();
  }
  const auto port_file = (dir_ / "ports").string();
  pid_ = start_child({"node", std::string(WRENSPEAK_SOURCE_DIR) + "/tests/support/push_service.mjs", port_file,
                      (dir_ / "right.pem").string(), (dir_ / "right.key").string(), (dir_ / "other.pem").string(),
                      (dir_ / "other.key").string()},
                     (dir_ / "service.log").string(), [&] { return std::filesystem::exists(port_file); });
  std::ifstream(port_file) >> port_ >> tls_port_ >> other_port_;
}

PushService::~PushService() {
  // The child goes before its folder, which holds its log and keys. The error_code overload keeps
  // a failed removal from throwing out of the destructor.
  stop_child(pid_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// A failed request or a status other than 200 gives a Subscription with empty members; a 200 whose
// body is not a JSON object throws.
Subscription PushService::subscribe(const std::string& behaviour) {
  const auto r = http_request(port_, "POST", "/subscribe/" + behaviour);
  if (!r || r->status != 200) return {};
  const auto o = json::parse(r->body).as_object();
  Subscription s{"", text_of(o, "endpoint"), text_of(o, "p256dh"), text_of(o, "auth")};
  s.id = s.endpoint.substr(s.endpoint.rfind('/') + 1);
  return s;
}

bool PushService::release(const std::string& id, int status) {
  const auto r = http_request(port_, "POST", "/release/" + id + "/" + std::to_string(status));
  return r && r->status == 200;
}

bool PushService::close_idle() {
  const auto r = http_request(port_, "POST", "/close-idle");
  return r && r->status == 200;
}

// Fetches the whole record each time and filters it here. A failed fetch looks the same as no
// matching requests.
std::vector<json::object> PushService::requests(const std::string& path) {
  std::vector<json::object> out;
  const auto r = http_get(port_, "/records");
  if (!r || r->status != 200) return out;
  const auto all = json::parse(r->body);
  for (const auto& record : all.as_array()) {
    const auto& o = record.as_object();
    const auto to = text_of(o, "path");
    // "/a/" takes "/a/b" and "/a/b/c", while "/a/b" takes neither "/a/bc" nor "/a/b/c".
    if (path.ends_with('/') ? to.starts_with(path) : to == path) out.push_back(o);
  }
  return out;
}

// On time-out this returns what has arrived, so callers must check the size; it may also hold more
// than `n`.
std::vector<json::object> PushService::wait_requests(const std::string& path, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  auto got = requests(path);
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = requests(path);
  }
  return got;
}

std::string text_of(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The lookup is exact, so a name with capitals finds nothing when the record keeps lower case.
std::string header_of(const json::object& record, const char* name) {
  const auto* headers = record.if_contains("headers");
  return headers && headers->is_object() ? text_of(headers->as_object(), name) : std::string();
}

}  // namespace wrenspeak::testkit
