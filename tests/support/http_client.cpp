/*
 * Makes one blocking HTTP exchange with a local port and helps with the text around it: reading
 * one sample out of a metrics page and encoding query values. http_request sends the request,
 * gathers bytes until the peer closes, and only then splits them into status, headers and body. It
 * relies on that close to find the end, so Content-Length and chunked encoding are not
 * interpreted.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace wrenspeak::testkit {

namespace {

// Owns the socket, so each early return in http_request closes it.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<HttpResponse> http_request(std::uint16_t port, std::string_view method,
                                         std::string_view path, std::chrono::milliseconds timeout) {
  // One deadline for the whole exchange: time spent connecting and sending shortens what is left
  // for reading.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::nullopt;
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    // send may take only part of the request, so the loop goes on from the count so far.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test.
    const auto n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  for (;;) {
    // Worked out anew each round, so a peer that trickles bytes or an interrupted poll cannot
    // extend the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{s.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[16384];
    const auto n = ::recv(s.fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && raw.empty()) return std::nullopt;
    if (n <= 0) break;
    raw.append(chunk, static_cast<std::size_t>(n));
  }
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.rfind("HTTP/1.", 0) != 0) return std::nullopt;
  HttpResponse response;
  // In "HTTP/1.1 200 OK" the first space is at index 8, so atoi reads from index 9 and stops after
  // 200.
  response.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  std::string_view head(raw.data(), head_end);
  head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
  while (!head.empty()) {
    auto end = head.find("\r\n");
    const auto line = head.substr(0, end);
    if (const auto colon = line.find(':'); colon != std::string_view::npos)
      response.headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
    // The last header line has no line break after it, because head ends before the blank line;
    // then the rest is dropped and the loop ends.
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
  }
  response.body = raw.substr(head_end + 4);
  return response;
}

std::optional<double> sample_value(std::string_view exposition, std::string_view series) {
  std::size_t start = 0;
  while (start < exposition.size()) {
    auto end = exposition.find('\n', start);
    if (end == std::string_view::npos) end = exposition.size();
    const auto line = exposition.substr(start, end - start);
    // The space must come right after the name: for "up", the line "up 1" gives 1, while "upper 3"
    // is passed over.
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ')
      return std::strtod(std::string(line.substr(series.size() + 1)).c_str(), nullptr);
    start = end + 1;
  }
  return std::nullopt;
}

std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes above 127 keep both hex digits within 0 to 15: a space (0x20) becomes %20
  // and 0xC3 becomes %C3.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace wrenspeak::testkit
