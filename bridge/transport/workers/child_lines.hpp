/*
 * Turns the byte stream of a pipe into lines for a coroutine. next() serves what buffer_ already
 * holds before it reads again, and eof_ makes it hand out the unterminated tail once and then
 * nullopt on later calls. pipe() lends the owned pipe, the type that write_child_line sends to.
 */
#pragma once
// Lines of an agent child's stdout: a trailing carriage return is removed, a last unterminated
// line counts, text that is not UTF-8 is an error. And whole-line writes to its stdin.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/error/error.hpp"
#include "base/process/process.hpp"
#include "base/text/text.hpp"

namespace bridge::transport::workers {

class ChildLines {
 public:
  explicit ChildLines(base::process::Pipe pipe) : pipe_(std::move(pipe)) {}

  boost::asio::awaitable<base::Result<std::optional<std::string>>> next() {
    for (;;) {
      // One read may carry several lines: "a\nb\n" gives "a" now and "b" on the next call, without
      // another read.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        co_return finish(std::move(line));
      }
      if (eof_) {
        if (buffer_.empty()) co_return std::optional<std::string>();
        // The exchange empties buffer_, so the call after this one finds the end and returns
        // nullopt.
        co_return finish(std::exchange(buffer_, {}));
      }
      char chunk[8192];
      boost::system::error_code ec;
      std::size_t n = co_await pipe_.async_read_some(boost::asio::buffer(chunk),
                                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        co_return base::fail(base::Error::from_code(ec));
      }
      buffer_.append(chunk, n);
    }
  }

  base::process::Pipe& pipe() { return pipe_; }

 private:
  base::Result<std::optional<std::string>> finish(std::string line) {
    // One carriage return at most goes: "a\r\r" becomes "a\r".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Checked on the whole line, because a read can split a multi-byte character.
    if (!base::text::is_valid_utf8(line)) return base::fail("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(line));
  }
  base::process::Pipe pipe_;
  std::string buffer_;
  bool eof_ = false;
};

// The text and one line feed, in one write.
inline boost::asio::awaitable<base::Result<void>> write_child_line(base::process::Pipe& pipe, std::string_view line) {
  // The copy lives in the coroutine frame, so the bytes stay valid while the write is suspended.
  std::string text(line);
  text.push_back('\n');
  boost::system::error_code ec;
  co_await boost::asio::async_write(pipe, boost::asio::buffer(text),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return base::fail(base::Error::from_code(ec));
  co_return base::Result<void>{};
}

}  // namespace bridge::transport::workers
