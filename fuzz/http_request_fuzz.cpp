// One HTTP/1.1 request as the listener reads it (its head, then a plain or chunked body with its
// trailer), arriving in pieces: no input may throw, crash or grow the buffer past its bound, and
// a body read in full stays within its limit. The first byte sets the size of the pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/net/http_parse.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::size_t kBodyLimit = 1024 * 1024;

// A stream that hands out the input a piece at a time, then its end.
struct PieceStream {
  std::string_view rest;
  std::size_t piece = 1;
  std::size_t most_held = 0;

  template <class Token>
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> async_read_some(asio::mutable_buffer space, Token) {
    if (rest.empty()) co_return std::tuple{boost::system::error_code(asio::error::eof), std::size_t{0}};
    const std::size_t n = std::min({piece, space.size(), rest.size()});
    std::memcpy(space.data(), rest.data(), n);
    rest.remove_prefix(n);
    co_return std::tuple{boost::system::error_code(), n};
  }
};

asio::awaitable<void> read_request(PieceStream& stream) {
  boost::beast::flat_buffer buffer(base::net::detail::kUnparsedLimit);
  // As the listener reads a head: bounded, the body left for later.
  http::request_parser<http::empty_body> head;
  head.header_limit(base::net::detail::kUnparsedLimit);
  head.body_limit(boost::none);
  head.eager(false);
  auto read_head =
      base::net::detail::read_parsed(stream, buffer, head, [](const auto& p) { return p.is_header_done(); });
  auto ec = co_await std::move(read_head);
  if (buffer.size() > buffer.max_size()) std::abort();
  if (ec || head.is_done()) co_return;
  http::request_parser<http::string_body> body(std::move(head));
  body.body_limit(kBodyLimit);
  body.eager(true);
  auto read_body = base::net::detail::read_parsed(stream, buffer, body, [](const auto& p) { return p.is_done(); });
  ec = co_await std::move(read_body);
  if (buffer.size() > buffer.max_size()) std::abort();
  if (!ec && (!body.is_done() || body.get().body().size() > kBodyLimit)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  PieceStream stream;
  stream.piece = static_cast<std::size_t>(data[0]) * 64 + 1;
  stream.rest = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
  static asio::io_context ioc;
  asio::co_spawn(ioc, read_request(stream), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  ioc.restart();
  ioc.run();
  return 0;
}
