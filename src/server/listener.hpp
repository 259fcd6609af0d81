#pragma once
// The listening socket: binding the configured address, and accepting
// connections onto the I/O threads.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/app_state.hpp"
#include "server/io_threads.hpp"

namespace wrenspeak::server {

// Resolves "host:port" (a literal socket address is used as it is) and binds
// the first address that accepts, with a backlog of 128. The listener runs on
// `executor`, or on the calling coroutine's when none is given.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::acceptor>> bind_listener(
    std::string_view address, std::string& error, boost::asio::any_io_executor executor = {});

// Accepts until the listener becomes unusable and returns the process's exit
// status: 0 once a shutdown has closed the listener. Errors that pass
// (descriptors or memory running out, a connection reset before it was
// accepted, the network errors accept(2) reports) are logged and the loop
// goes on after a pause. Runs on the listener's executor, where the shutdown
// closes the listener too.
// Each connection runs on the next of the I/O threads.
boost::asio::awaitable<int> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                        std::shared_ptr<AppState> state, IoThreads& threads);

// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace wrenspeak::server
