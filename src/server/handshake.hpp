#pragma once
// The WebSocket opening handshake (RFC 6455) on an accepted TCP stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace wrenspeak::server {

// Reads the client's upgrade request and answers it, refusing what the
// WebSocket library refuses with its own response and error. Bytes that the
// client sent after its request are stored in `early_bytes`: they begin its
// first frame.
boost::asio::awaitable<boost::system::error_code> accept_websocket(
    boost::asio::ip::tcp::socket& socket, std::string& early_bytes);

}  // namespace wrenspeak::server
