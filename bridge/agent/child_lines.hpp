#pragma once
// Lines of an agent child's stdout one at a time, for exchanges too short for an agent session:
// a trailing carriage return is removed, a last unterminated line counts, text that is not UTF-8
// is an error. And whole-line writes to its stdin.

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

// One line at a time for a short exchange (discovery): a line reader over the child's stdout.
class ChildLines {
 public:
  explicit ChildLines(base::process::Pipe pipe) : reader_(std::move(pipe)) {}

  // The next line; none at the end. A line longer than a frame may be is skipped up to its line
  // feed and reported as frame::oversized_line(); reading goes on after it.
  boost::asio::awaitable<base::Result<std::optional<std::string>>> next() { return reader_.next(); }

 private:
  LineReader reader_;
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
