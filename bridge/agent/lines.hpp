#pragma once
// Line-framed byte streams over file descriptors: pipes, terminals and sockets are read and written
// asynchronously; regular files (a redirected stdin or stdout) with plain blocking calls, which
// never wait indefinitely on them.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error/error.hpp"

namespace bridge::agent {

// Reads lines terminated by a line feed through an 8 KiB buffer. A carriage return before the
// line feed is removed; a last line without line feed counts. Text that is not UTF-8 is a read
// error. A line longer than a frame may be is never held whole: it is skipped up to its line
// feed and reported as frame::oversized_line(), after which reading goes on.
class LineReader {
 public:
  // Takes ownership of `fd`.
  LineReader(boost::asio::any_io_executor executor, int fd);
  explicit LineReader(boost::asio::posix::stream_descriptor stream);
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;
  ~LineReader();

  // The next line; none at the end of input.
  boost::asio::awaitable<base::Result<std::optional<std::string>>> next();

  enum class Batch { Lines, End, Woken };
  // Every complete line that one read (64 KiB, or the size set) makes available, as views into the reader's
  // buffer that hold until the next call (line feed and a carriage return before it removed). The
  // text is not checked for UTF-8: the caller checks each line. A line longer than a frame may be
  // is skipped as next() skips it and stands in the batch as a view for which is_oversized()
  // holds. `wake` ends a read in flight with Woken and nothing lost. Not to be mixed with next()
  // on one reader.
  boost::asio::awaitable<base::Result<Batch>> next_lines(std::vector<std::string_view>& lines,
                                                         boost::asio::cancellation_slot wake = {});
  static bool is_oversized(std::string_view line);
  // How much one read of next_lines asks for, 64 KiB at least: a reader of a pipe enlarged
  // beyond its default size takes more of it at once.
  void set_read_size(std::size_t bytes);
  // A copy of `line`, a line of the last batch, for a caller that keeps it past the next read.
  // The pages of a long line are given back as it is copied: the line must not be read again.
  std::string take(std::string_view line);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes `buffers` whole. What the descriptor takes at once goes in one system call with no trip
// through the scheduler (the usual case for a batch of frames); the rest waits for room.
boost::asio::awaitable<base::Result<void>> write_whole(boost::asio::posix::stream_descriptor& stream,
                                                       std::span<const boost::asio::const_buffer> buffers);

// Hands the pages wholly inside [from, to) of private memory back to the system; the bytes there
// read as zeros afterwards, so only text that is never read again may be given back.
void release_pages(const char* from, const char* to);

// Writes whole lines: the text, then one line feed, nothing buffered in between.
class LineWriter {
 public:
  // Takes ownership of `fd`.
  LineWriter(boost::asio::any_io_executor executor, int fd);
  explicit LineWriter(boost::asio::posix::stream_descriptor stream);
  LineWriter(LineWriter&&) noexcept;
  LineWriter& operator=(LineWriter&&) noexcept;
  ~LineWriter();

  boost::asio::awaitable<base::Result<void>> write_line(std::string_view text);
  // Writes text that already holds whole lines, each with its line feed.
  boost::asio::awaitable<base::Result<void>> write_lines(std::string_view lines);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bridge::agent
