#pragma once
// The Prometheus exposition: a prometheus-cpp registry whose counters,
// gauges and histograms are brought up to date from their sources (the
// server's instruments, the connection registry, the database pool, /proc)
// each time it is scraped, then serialised in the text format.

#include <functional>
#include <memory>
#include <string>

namespace wrenspeak::server {
struct AppState;
}

namespace wrenspeak::operations {

// The content type of the text format.
inline constexpr const char* exposition_content_type = "text/plain; version=0.0.4";

class Exposition {
 public:
  struct Options {
    bool cluster = false;         // also expose the Redis cluster link's metrics
    std::function<bool()> ready;  // what /readyz would say, as wrenspeak_ready
  };

  Exposition(std::shared_ptr<server::AppState> state, Options options);
  ~Exposition();
  Exposition(const Exposition&) = delete;
  Exposition& operator=(const Exposition&) = delete;

  // The whole exposition. Scrapes may come from several threads; they take
  // turns. Costs one walk over the connections. The exposition does not keep
  // the state alive: once the server has let go of it (a shutdown), the
  // connection and pool figures are left as they were.
  std::string scrape();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wrenspeak::operations
