#pragma once
// Lines of an agent child's stdout: a trailing carriage return is removed, a last unterminated
// line counts, text that is not UTF-8 is an error. And whole-line writes to its stdin.

#include <array>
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
#include "bridge/agent/lines.hpp"
#include "bridge/frame/frame.hpp"

namespace bridge::agent {

class ChildLines {
 public:
  explicit ChildLines(base::process::Pipe pipe) : pipe_(std::move(pipe)) {}

  // The next line; none at the end. A line longer than a frame may be is skipped up to its line
  // feed and reported as frame::oversized_line(); reading goes on after it.
  boost::asio::awaitable<base::Result<std::optional<std::string>>> next() {
    constexpr std::size_t kMaxLine = frame::kMaxFrameBytes + 1;  // with a carriage return
    for (;;) {
      const auto nl = buffer_.find('\n', scanned_);
      if (discarding_) {
        if (nl == std::string::npos && !eof_) {
          buffer_.clear();
          scanned_ = 0;
        } else {
          buffer_.erase(0, nl == std::string::npos ? buffer_.size() : nl + 1);
          scanned_ = 0;
          discarding_ = false;
          co_return std::unexpected(frame::oversized_line());
        }
      } else if (nl != std::string::npos) {
        std::string line;
        if (nl + 1 == buffer_.size()) {
          line = std::move(buffer_);
          line.resize(nl);
          buffer_.clear();
        } else {
          line = buffer_.substr(0, nl);
          buffer_.erase(0, nl + 1);
        }
        scanned_ = 0;
        co_return finish(std::move(line));
      } else if (eof_) {
        if (buffer_.empty()) co_return std::optional<std::string>();
        scanned_ = 0;
        co_return finish(std::exchange(buffer_, {}));
      } else if (buffer_.size() > kMaxLine) {
        discarding_ = true;
        buffer_.clear();
        buffer_.shrink_to_fit();
        scanned_ = 0;
      } else {
        scanned_ = buffer_.size();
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
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > frame::kMaxFrameBytes) return std::unexpected(frame::oversized_line());
    if (!base::text::is_valid_utf8(line)) return base::fail("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(line));
  }
  base::process::Pipe pipe_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // the buffer holds no line feed before this
  bool eof_ = false;
  bool discarding_ = false;  // inside a line longer than a frame may be
};

// The text and one line feed, in one write, tried at once on the non-blocking pipe: a line that
// fits costs no pass of the scheduler; the rest waits for room.
inline boost::asio::awaitable<base::Result<void>> write_child_line(base::process::Pipe& pipe, std::string_view line) {
  static constexpr char kFeed = '\n';
  const std::array<boost::asio::const_buffer, 2> parts{boost::asio::buffer(line.data(), line.size()),
                                                       boost::asio::buffer(&kFeed, 1)};
  co_return co_await write_whole(pipe, parts);
}

}  // namespace bridge::agent
