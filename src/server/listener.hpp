#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/app_state.hpp"

namespace wrenspeak::server {

// Resolves "host:port" (a literal socket address is used as it is) and binds
// the first address that accepts, with a backlog of 128.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::acceptor>> bind_listener(
    std::string_view address, std::string& error);

// Accepts until the listener becomes unusable and returns the process's exit
// status: 0 once a shutdown has closed the listener. Errors that pass
// (descriptors or memory running out, a connection reset before it was
// accepted, the network errors accept(2) reports) are logged and the loop
// goes on after a pause.
boost::asio::awaitable<int> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                        std::shared_ptr<AppState> state);

// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace wrenspeak::server
