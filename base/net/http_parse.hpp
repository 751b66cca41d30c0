#pragma once
// HTTP/1.1 message reading shared by the client and the listener of this module only: Beast's
// parser fed from a buffer of bounded size, with every exception it throws turned into an error.
// Beast bounds a head but not a chunked body's trailer (nor a chunk's size line), and it throws
// std::length_error for a field longer than it can store; here both end as an error value.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace base::net::detail {

namespace http = boost::beast::http;

// The bytes a message may hold unparsed at once: its whole head, a chunk's size line, its trailer.
inline constexpr std::size_t kUnparsedLimit = 64 * 1024;
// The most read from the socket at once.
inline constexpr std::size_t kReadSize = 16 * 1024;

struct Parsed {
  boost::system::error_code ec;
  std::size_t used = 0;
};

// Feeds what `buffer` holds to `parser` and drops the bytes it used. need_more asks for more
// bytes; header_limit says the buffer (its max_size) is full of bytes the parser cannot use yet.
template <class Parser>
Parsed parse_buffered(Parser& parser, boost::beast::flat_buffer& buffer) noexcept {
  Parsed out;
  try {
    out.used = parser.put(buffer.data(), out.ec);
  } catch (const std::exception&) {
    out.ec = http::error::header_limit;
    out.used = 0;
  }
  buffer.consume(out.used);
  if (out.ec == http::error::need_more && buffer.size() >= buffer.max_size()) out.ec = http::error::header_limit;
  return out;
}

// The end of the input: completes a message that ends with the connection, else partial_message.
template <class Parser>
boost::system::error_code parse_eof(Parser& parser) noexcept {
  boost::system::error_code ec;
  if (!parser.got_some()) return http::error::end_of_stream;
  try {
    parser.put_eof(ec);
  } catch (const std::exception&) {
    ec = http::error::partial_message;
  }
  return ec;
}

// Reads from `stream` into `buffer` and parses until `done(parser)` holds or an error comes.
// `may_read()` is asked before each read; false ends the read with buffer_overflow. need_buffer
// (a buffer_body's piece is full) is returned as it is.
template <class Stream, class Parser, class Done, class MayRead>
boost::asio::awaitable<boost::system::error_code> read_parsed(Stream& stream, boost::beast::flat_buffer& buffer,
                                                               Parser& parser, Done done, MayRead may_read) {
  for (;;) {
    if (buffer.size() > 0) {
      const Parsed parsed = parse_buffered(parser, buffer);
      if (parsed.ec && parsed.ec != http::error::need_more) co_return parsed.ec;
      if (done(parser)) co_return boost::system::error_code();
      // Parsed something and more is buffered: go on parsing before reading again.
      if (!parsed.ec && parsed.used > 0 && buffer.size() > 0) continue;
    } else if (done(parser)) {
      co_return boost::system::error_code();
    }
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return http::error::header_limit;
    if (!may_read()) co_return http::error::buffer_overflow;
    auto space = buffer.prepare(std::min(room, kReadSize));
    auto op = stream.async_read_some(space, boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    buffer.commit(n);
    if (ec == boost::asio::error::eof) {
      if (buffer.size() > 0) {
        const Parsed parsed = parse_buffered(parser, buffer);
        if (parsed.ec && parsed.ec != http::error::need_more) co_return parsed.ec;
        if (done(parser)) co_return boost::system::error_code();
      }
      if (auto end = parse_eof(parser)) co_return end;
      co_return done(parser) ? boost::system::error_code() : boost::system::error_code(http::error::partial_message);
    }
    if (ec) co_return ec;
  }
}

template <class Stream, class Parser, class Done>
boost::asio::awaitable<boost::system::error_code> read_parsed(Stream& stream, boost::beast::flat_buffer& buffer,
                                                               Parser& parser, Done done) {
  auto op = read_parsed(stream, buffer, parser, std::move(done), [] { return true; });
  co_return co_await std::move(op);
}

}  // namespace base::net::detail
