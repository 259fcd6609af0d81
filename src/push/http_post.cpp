// Push POSTs over connections kept per push service (see http_post.hpp).

#include "push/http_post.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <variant>

#include "push/address_check.hpp"

namespace wrenspeak::push {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A connection to a push service, kept open between pushes: it saves a
// TCP connection, a TLS handshake and the service's own set-up per push.
struct Kept {
  std::unique_ptr<PlainStream> plain;  // or
  std::unique_ptr<TlsStream> tls;
  std::chrono::steady_clock::time_point idle_since;

  int fd() { return tls ? beast::get_lowest_layer(*tls).socket().native_handle() : plain->socket().native_handle(); }
};

// What an exchange left: the answer, and whether its connection can carry
// the next push.
struct Exchanged {
  PostAnswer answer;
  bool reusable = false;
  bool timed_out = false;
};

}  // namespace

struct Poster::Impl {
  PostOptions options;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  // Idle connections by origin, the most recently used last. Bounded in
  // number and in age; only the lookups and hand-backs take the lock.
  std::mutex mutex;
  std::map<std::string, std::vector<Kept>> idle;
  std::size_t idle_count = 0;

  std::optional<Kept> take(const std::string& origin);
  void give_back(const std::string& origin, Kept kept);
};

namespace {

// Connections kept idle at most, all services together (as many as pushes
// may be in flight), and for how long: services close idle connections
// themselves after a while, and a connection found closed costs a check.
constexpr std::size_t max_idle_connections = 64;
constexpr auto max_idle_time = std::chrono::seconds(30);

// Whether an idle connection is still open and quiet: the service has
// neither closed it nor sent anything unasked.
bool still_open(int fd) {
  char c;
  const auto n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
// A push service's answer is a status and a few headers; a long body is
// not read.
constexpr std::size_t max_answer_body = 64 * 1024;

struct Target {
  bool https = false;
  std::string name;         // host name or address, without brackets
  bool literal = false;     // an IP address
  std::string host_header;  // as the Host header takes it
  std::string port;
  std::string path;         // path and query
  bool allowed = false;     // in PUSH_ALLOW_HOSTS
};

std::optional<Target> target_of(std::string_view text, const std::vector<std::string>& allow_hosts,
                                std::string& error) {
  const auto url = boost::urls::parse_absolute_uri(text);
  if (!url || url->has_userinfo()) {
    error = "not a URL";
    return std::nullopt;
  }
  Target t;
  if (url->scheme() == "https") {
    t.https = true;
  } else if (url->scheme() != "http") {
    error = "not an http(s) URL";
    return std::nullopt;
  }
  std::string compared;
  switch (url->host_type()) {
    case boost::urls::host_type::ipv6:
      t.name = url->host_ipv6_address().to_string();
      t.literal = true;
      compared = "[" + t.name + "]";
      break;
    case boost::urls::host_type::ipv4:
      t.name = url->host_ipv4_address().to_string();
      t.literal = true;
      compared = t.name;
      break;
    case boost::urls::host_type::name:
      t.name = url->host();
      compared = t.name;
      break;
    default:
      error = "no host";
      return std::nullopt;
  }
  if (t.name.empty()) {
    error = "no host";
    return std::nullopt;
  }
  t.allowed = allowed_host(compared, allow_hosts);
  if (!t.https && !t.allowed) {
    error = "plain http to a host not in PUSH_ALLOW_HOSTS";
    return std::nullopt;
  }
  t.port = url->has_port() ? std::string(url->port()) : std::string(t.https ? "443" : "80");
  t.host_header = url->has_port() ? compared + ":" + t.port : compared;
  t.path = std::string(url->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (url->has_query()) t.path += "?" + std::string(url->encoded_query());
  return t;
}

template <class Stream>
asio::awaitable<Exchanged> exchange(Stream& stream, const Target& target, const PostRequest& request,
                                    std::chrono::milliseconds timeout) {
  Exchanged out;
  auto& answer = out.answer;
  http::request<http::string_body> message{http::verb::post, target.path, 11};
  message.set(http::field::host, target.host_header);
  message.set(http::field::user_agent, "wrenspeak/" WRENSPEAK_VERSION);
  for (const auto& [name, value] : request.headers) message.set(name, value);
  message.body() = request.body;
  message.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(timeout);
  const auto [written, n] = co_await http::async_write(stream, message, no_throw);
  if (written) {
    out.timed_out = written == beast::error::timeout;
    answer.error = "writing: " + written.message();
    co_return out;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_answer_body);
  const auto [read, m] = co_await http::async_read(stream, buffer, parser, no_throw);
  // A body too long or cut short still leaves the status, which is all
  // that counts.
  if (read && !parser.is_header_done()) {
    out.timed_out = read == beast::error::timeout;
    answer.error = out.timed_out ? "timed out waiting for the answer" : "reading: " + read.message();
    co_return out;
  }
  answer.status = parser.get().result_int();
  if (const auto it = parser.get().find(http::field::retry_after); it != parser.get().end())
    answer.retry_after = std::string(it->value());
  // Whole, with nothing after it, and the service keeps the connection.
  out.reusable = !read && parser.is_done() && parser.keep_alive() && buffer.size() == 0;
  co_return out;
}

asio::awaitable<Exchanged> exchange(Kept& kept, const Target& target, const PostRequest& request,
                                    std::chrono::milliseconds timeout) {
  if (kept.tls) co_return co_await exchange(*kept.tls, target, request, timeout);
  co_return co_await exchange(*kept.plain, target, request, timeout);
}

std::string origin_of(const Target& t) { return (t.https ? "https://" : "http://") + t.host_header; }

}  // namespace

bool postable_url(std::string_view url, const std::vector<std::string>& allow_hosts, std::string& error) {
  return target_of(url, allow_hosts, error).has_value();
}

bool allowed_host(std::string_view host, const std::vector<std::string>& allow_hosts) {
  return std::any_of(allow_hosts.begin(), allow_hosts.end(), [&](const std::string& allowed) {
    return allowed.size() == host.size() &&
           std::equal(host.begin(), host.end(), allowed.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

std::optional<Kept> Poster::Impl::take(const std::string& origin) {
  const std::lock_guard lock(mutex);
  const auto it = idle.find(origin);
  if (it == idle.end()) return std::nullopt;
  auto& list = it->second;
  std::optional<Kept> found;
  const auto now = std::chrono::steady_clock::now();
  while (!list.empty() && !found) {
    Kept k = std::move(list.back());
    list.pop_back();
    --idle_count;
    if (now - k.idle_since < max_idle_time && still_open(k.fd())) found = std::move(k);
  }
  if (list.empty()) idle.erase(it);
  return found;
}

void Poster::Impl::give_back(const std::string& origin, Kept kept) {
  kept.idle_since = std::chrono::steady_clock::now();
  const std::lock_guard lock(mutex);
  // Full: the oldest idle connection of all goes (closed as it is dropped).
  if (idle_count >= max_idle_connections) {
    auto oldest = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it)
      if (oldest == idle.end() || it->second.front().idle_since < oldest->second.front().idle_since) oldest = it;
    oldest->second.erase(oldest->second.begin());
    --idle_count;
    if (oldest->second.empty()) idle.erase(oldest);
  }
  idle[origin].push_back(std::move(kept));
  ++idle_count;
}

Poster::Poster(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Poster::~Poster() = default;

std::shared_ptr<Poster> Poster::make(PostOptions options, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  boost::system::error_code ec;
  impl->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1,
                        ec);
  if (!ec) impl->tls.set_default_verify_paths(ec);
  if (!ec) impl->tls.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) {
    error = "the TLS context: " + ec.message();
    return nullptr;
  }
  return std::make_shared<Poster>(std::move(impl));
}

asio::awaitable<PostAnswer> Poster::post(const PostRequest& request) {
  PostAnswer answer;
  const auto& options = impl_->options;
  const auto target = target_of(request.url, options.allow_hosts, answer.error);
  if (!target) {
    answer.refused = true;
    co_return answer;
  }
  const auto origin = origin_of(*target);

  // A kept connection first. Its addresses were checked when it was made.
  // The service may close it just as the push goes out; then, once, the
  // push goes on a new connection (a push repeated is harmless, one lost
  // is not). A service that is slow is not asked twice.
  if (auto kept = impl_->take(origin)) {
    auto done = co_await exchange(*kept, *target, request, options.timeout);
    if (done.answer.status || done.timed_out) {
      if (done.reusable) impl_->give_back(origin, std::move(*kept));
      co_return done.answer;
    }
  }

  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, options.timeout);
  auto resolved = co_await (resolver.async_resolve(target->name, target->port, no_throw) ||
                            timer.async_wait(no_throw));
  if (resolved.index() == 1) {
    answer.error = "timed out resolving the host";
    co_return answer;
  }
  const auto& [resolve_error, results] = std::get<0>(resolved);
  if (resolve_error) {
    answer.error = "resolving the host: " + resolve_error.message();
    co_return answer;
  }
  // Only to addresses the internet could reach, unless the host is allowed.
  std::vector<tcp::endpoint> endpoints;
  std::optional<AddressRange> refused;
  for (const auto& entry : results) {
    const auto range = address_range(entry.endpoint().address());
    if (!target->allowed && range != AddressRange::global) {
      refused = range;
      continue;
    }
    endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) {
    answer.refused = true;
    answer.error = refused ? "the host has a " + std::string(describe(*refused)) + " address" : "no address";
    co_return answer;
  }

  Kept fresh;
  fresh.plain = std::make_unique<PlainStream>(executor);
  fresh.plain->expires_after(options.timeout);
  const auto [connect_error, connected] = co_await fresh.plain->async_connect(endpoints, no_throw);
  if (connect_error) {
    answer.error =
        connect_error == beast::error::timeout ? "timed out connecting" : "connecting: " + connect_error.message();
    co_return answer;
  }
  if (target->https) {
    fresh.tls = std::make_unique<TlsStream>(std::move(*fresh.plain), impl_->tls);
    fresh.plain.reset();
    auto* ssl = fresh.tls->native_handle();
    // The certificate must name the host: SSL_set1_host for a name, the
    // address itself for a literal.
    const bool named = target->literal
                           ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target->name.c_str()) == 1
                           : SSL_set_tlsext_host_name(ssl, target->name.c_str()) == 1 &&
                                 SSL_set1_host(ssl, target->name.c_str()) == 1;
    if (!named) {
      answer.error = "setting the host name to verify";
      co_return answer;
    }
    beast::get_lowest_layer(*fresh.tls).expires_after(options.timeout);
    const auto [handshake_error] = co_await fresh.tls->async_handshake(asio::ssl::stream_base::client, no_throw);
    if (handshake_error) {
      if (const auto verified = SSL_get_verify_result(ssl); verified != X509_V_OK) {
        answer.lasting = true;
        answer.error = std::string("the certificate is not trusted: ") + X509_verify_cert_error_string(verified);
      } else {
        answer.error = handshake_error == beast::error::timeout ? "timed out in the TLS handshake"
                                                                : "TLS handshake: " + handshake_error.message();
      }
      co_return answer;
    }
  }
  auto done = co_await exchange(fresh, *target, request, options.timeout);
  if (done.reusable) impl_->give_back(origin, std::move(fresh));
  co_return done.answer;
}

}  // namespace wrenspeak::push
