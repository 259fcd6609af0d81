#pragma once
// The WebSocket stream type. Beast is heavy to compile: include this only in
// the files that drive the stream.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace wrenspeak::server {

using WebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// Largest message a client may send.
inline constexpr std::size_t max_message_size = 64 * 1024 * 1024;

}  // namespace wrenspeak::server
