#include "server/handshake.hpp"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/static_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace wrenspeak::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<boost::system::error_code> accept_websocket(asio::ip::tcp::socket& socket,
                                                            std::string& early_bytes) {
  boost::system::error_code ec;
  // The size of the buffer the library's own accept reads into, so a request
  // head too large for it is refused as before.
  beast::static_buffer<1536> buffer;
  beast::http::request_parser<beast::http::empty_body> parser;
  co_await beast::http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;

  // The library validates the request and writes the response (101, or the
  // refusal); the stream itself is not kept.
  beast::websocket::stream<asio::ip::tcp::socket&> upgrade(socket);
  co_await upgrade.async_accept(parser.get(), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  for (const auto piece : buffer.data())
    early_bytes.append(static_cast<const char*>(piece.data()), piece.size());
  co_return ec;
}

}  // namespace wrenspeak::server
