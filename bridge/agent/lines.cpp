#include "bridge/agent/lines.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <algorithm>
#include <system_error>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/text/text.hpp"
#include "bridge/frame/frame.hpp"

namespace bridge::agent {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kBufferSize = 8 * 1024;
// One read of the batch reader unless its owner asks for more: a pipe's whole default capacity.
constexpr std::size_t kBatchRead = 64 * 1024;
// Room the batch reader keeps between reads once its lines are taken.
constexpr std::size_t kKeptBlock = 1024 * 1024;
// From this size on, the batch reader's buffer is a mapping of its own: it grows in place (or
// moves without a copy) and its pages go back to the system as soon as they are given up, so
// that a long line costs its own size once rather than the old buffer and the new one together.
constexpr std::size_t kMappedBlock = 1024 * 1024;
// A long line taken whole is copied this much at a time, each part's pages given back behind it.
constexpr std::size_t kTakeStep = 1024 * 1024;

// What stands in a batch for a skipped over-long line: told apart by its address.
constexpr char kOversizedMark[1] = {0};
std::string_view oversized_mark() { return std::string_view(kOversizedMark, 0); }

bool regular_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A descriptor that epoll can watch goes to asio; anything else stays a plain blocking fd.
std::optional<asio::posix::stream_descriptor> async_stream(const asio::any_io_executor& executor, int& fd) {
  if (regular_file(fd)) return std::nullopt;
  asio::posix::stream_descriptor stream(executor);
  boost::system::error_code ec;
  stream.assign(fd, ec);
  if (ec) return std::nullopt;
  fd = -1;
  return stream;
}

}  // namespace

void release_pages(const char* from, const char* to) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(from) + page - 1) / page * page;
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(to) / page * page;
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

namespace {

// The batch reader's buffer: plain memory while small, a private mapping once long.
class Block {
 public:
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { reset(); }

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  void reset() {
    if (mapped_) ::munmap(data_, capacity_);
    else delete[] data_;
    data_ = nullptr;
    capacity_ = 0;
    mapped_ = false;
  }

  // Room for at least `size` bytes, the first `used` kept; false when memory is short.
  bool grow(std::size_t size, std::size_t used) {
    if (size <= capacity_) return true;
    if (size < kMappedBlock) {
      auto bigger = std::make_unique_for_overwrite<char[]>(size);
      if (used > 0) std::memcpy(bigger.get(), data_, used);
      reset();
      data_ = bigger.release();
      capacity_ = size;
      return true;
    }
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size = (size + page - 1) / page * page;
    void* moved = mapped_ ? ::mremap(data_, capacity_, size, MREMAP_MAYMOVE)
                          : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (moved == MAP_FAILED) return false;
    if (!mapped_) {
      if (used > 0) std::memcpy(moved, data_, used);
      reset();
    }
    data_ = static_cast<char*>(moved);
    capacity_ = size;
    mapped_ = true;
    return true;
  }

  void release(const char* from, const char* to) {
    if (mapped_) release_pages(from, to);
  }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace

asio::awaitable<base::Result<void>> write_whole(asio::posix::stream_descriptor& stream,
                                                std::span<const asio::const_buffer> buffers) {
  boost::system::error_code ec;
  std::size_t done = 0;
  // Non-blocking for the attempt at once; the asynchronous write would set it anyway.
  if (!stream.non_blocking()) stream.non_blocking(true, ec);
  if (!ec) done = stream.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
    co_return std::unexpected(base::Error::from_code(ec));
  std::vector<asio::const_buffer> rest;
  for (const auto& buffer : buffers) {
    if (done >= buffer.size()) {
      done -= buffer.size();
      continue;
    }
    rest.push_back(buffer + done);
    done = 0;
  }
  if (rest.empty()) co_return base::Result<void>{};
  auto [error, n] = co_await asio::async_write(stream, rest, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (error) co_return std::unexpected(base::Error::from_code(error));
  co_return base::Result<void>{};
}

struct LineReader::Impl {
  std::optional<asio::posix::stream_descriptor> stream;
  int fd = -1;  // blocking fallback
  std::string pending;
  std::size_t scanned = 0;
  bool eof = false;
  bool discarding = false;  // inside a line longer than a frame may be
  // The batch reader's buffer: unread bytes are [begin, end), of which [begin, scanned_to) hold
  // no line feed.
  Block block;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t scanned_to = 0;
  std::size_t read_size = kBatchRead;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

LineReader::LineReader(asio::any_io_executor executor, int fd) : impl_(std::make_unique<Impl>()) {
  impl_->stream = async_stream(executor, fd);
  impl_->fd = fd;
}

LineReader::LineReader(asio::posix::stream_descriptor stream) : impl_(std::make_unique<Impl>()) {
  impl_->stream.emplace(std::move(stream));
}

LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

asio::awaitable<base::Result<std::optional<std::string>>> LineReader::next() {
  Impl& in = *impl_;
  // A line may carry a carriage return beyond the frame limit.
  constexpr std::size_t kMaxLine = frame::kMaxFrameBytes + 1;
  for (;;) {
    auto newline = in.pending.find('\n', in.scanned);
    if (in.discarding) {
      // The rest of an over-long line: dropped up to its line feed, then reported once.
      if (newline == std::string::npos && !in.eof) {
        in.pending.clear();
        in.scanned = 0;
      } else {
        in.pending.erase(0, newline == std::string::npos ? in.pending.size() : newline + 1);
        in.scanned = 0;
        in.discarding = false;
        co_return std::unexpected(frame::oversized_line());
      }
    } else if (newline != std::string::npos || (in.eof && !in.pending.empty())) {
      const std::size_t end = newline == std::string::npos ? in.pending.size() : newline;
      std::string line;
      if (end + 1 >= in.pending.size()) {
        // The usual case, and the one that matters for long lines: no copy of the text.
        line = std::move(in.pending);
        line.resize(end);
        in.pending.clear();
      } else {
        line = in.pending.substr(0, end);
        in.pending.erase(0, end + 1);
      }
      in.scanned = 0;
      if (line.size() > kMaxLine) co_return std::unexpected(frame::oversized_line());
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > frame::kMaxFrameBytes) co_return std::unexpected(frame::oversized_line());
      if (!base::text::is_valid_utf8(line)) co_return base::fail("stream did not contain valid UTF-8");
      co_return std::optional<std::string>(std::move(line));
    } else if (in.eof) {
      co_return std::optional<std::string>();
    } else if (in.pending.size() > kMaxLine) {
      // Too long to be a frame: stop keeping it and look for its end.
      in.discarding = true;
      in.pending.clear();
      in.pending.shrink_to_fit();
      in.scanned = 0;
    } else {
      in.scanned = in.pending.size();
    }

    std::array<char, kBufferSize> buffer;
    std::size_t got = 0;
    if (in.stream) {
      auto read = co_await in.stream->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = read;
      if (ec == asio::error::eof) {
        in.eof = true;
        continue;
      }
      if (ec) co_return std::unexpected(base::Error::from_code(ec));
      got = n;
    } else {
      ssize_t n;
      do n = ::read(in.fd, buffer.data(), buffer.size());
      while (n < 0 && errno == EINTR);
      if (n < 0) co_return std::unexpected(base::Error::from_errno(errno));
      if (n == 0) {
        in.eof = true;
        continue;
      }
      got = static_cast<std::size_t>(n);
    }
    in.pending.append(buffer.data(), got);
  }
}

bool LineReader::is_oversized(std::string_view line) { return line.data() == kOversizedMark; }

void LineReader::set_read_size(std::size_t bytes) { impl_->read_size = std::max(bytes, kBatchRead); }

std::string LineReader::take(std::string_view line) {
  Block& block = impl_->block;
  std::string text;
  text.resize_and_overwrite(line.size(), [&](char* into, std::size_t size) {
    // Each part copied gives its pages back at once, so the line is held about once, not twice.
    for (std::size_t done = 0; done < size;) {
      const std::size_t step = std::min(kTakeStep, size - done);
      std::memcpy(into + done, line.data() + done, step);
      done += step;
      block.release(line.data(), line.data() + done);
    }
    return size;
  });
  return text;
}

asio::awaitable<base::Result<LineReader::Batch>> LineReader::next_lines(std::vector<std::string_view>& lines,
                                                                       asio::cancellation_slot wake) {
  Impl& in = *impl_;
  lines.clear();
  auto cut = [&lines, &in](const char* from, std::size_t n) {
    if (in.discarding) {
      // The end of a line too long to keep: it stands in the batch as skipped.
      in.discarding = false;
      lines.push_back(oversized_mark());
      return;
    }
    if (n > 0 && from[n - 1] == '\r') --n;
    if (n > frame::kMaxFrameBytes) {
      lines.push_back(oversized_mark());
      return;
    }
    lines.emplace_back(from, n);
  };
  // A line may carry a carriage return beyond the frame limit.
  constexpr std::size_t kMaxLine = frame::kMaxFrameBytes + 1;
  for (;;) {
    const char* data = in.block.data();
    std::size_t at = in.scanned_to;
    while (at < in.end) {
      const void* found = std::memchr(data + at, '\n', in.end - at);
      if (!found) break;
      std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(found) - data);
      cut(data + in.begin, newline - in.begin);
      in.begin = newline + 1;
      at = in.begin;
    }
    in.scanned_to = in.end;
    if (!lines.empty()) co_return Batch::Lines;
    if (in.eof) {
      if (in.begin == in.end && !in.discarding) co_return Batch::End;
      cut(data + in.begin, in.end - in.begin);
      in.begin = in.scanned_to = in.end;
      co_return Batch::Lines;
    }
    if (in.discarding || in.end - in.begin > kMaxLine) {
      // Too long to be a frame: stop keeping it and look for its end.
      in.discarding = true;
      in.begin = in.end = in.scanned_to = 0;
    }
    if (in.begin == in.end && in.block.capacity() > kKeptBlock) {
      // A long line went through: its room is not kept for the short ones that follow.
      in.block.reset();
      in.begin = in.end = in.scanned_to = 0;
    }

    // Room for one full read after the partial line, which moves to the front.
    if (in.begin > 0) {
      std::memmove(in.block.data(), in.block.data() + in.begin, in.end - in.begin);
      in.end -= in.begin;
      in.scanned_to -= in.begin;
      in.begin = 0;
    }
    if (in.block.capacity() - in.end < in.read_size &&
        !in.block.grow(std::max(in.block.capacity() * 2, in.end + in.read_size), in.end))
      co_return std::unexpected(base::Error::from_code(std::make_error_code(std::errc::not_enough_memory)));
    char* into = in.block.data() + in.end;
    std::size_t got = 0;
    if (in.stream) {
      auto [ec, n] = co_await in.stream->async_read_some(
          asio::buffer(into, in.read_size), asio::bind_cancellation_slot(wake, asio::as_tuple(asio::use_awaitable)));
      if (ec == asio::error::operation_aborted && n == 0) co_return Batch::Woken;
      if (ec == asio::error::eof) {
        in.eof = true;
        continue;
      }
      if (ec) co_return std::unexpected(base::Error::from_code(ec));
      got = n;
    } else {
      ssize_t n;
      do n = ::read(in.fd, into, in.read_size);
      while (n < 0 && errno == EINTR);
      if (n < 0) co_return std::unexpected(base::Error::from_errno(errno));
      if (n == 0) {
        in.eof = true;
        continue;
      }
      got = static_cast<std::size_t>(n);
    }
    in.end += got;
  }
}

struct LineWriter::Impl {
  std::optional<asio::posix::stream_descriptor> stream;
  int fd = -1;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

LineWriter::LineWriter(asio::any_io_executor executor, int fd) : impl_(std::make_unique<Impl>()) {
  impl_->stream = async_stream(executor, fd);
  impl_->fd = fd;
}

LineWriter::LineWriter(asio::posix::stream_descriptor stream) : impl_(std::make_unique<Impl>()) {
  impl_->stream.emplace(std::move(stream));
}

LineWriter::LineWriter(LineWriter&&) noexcept = default;
LineWriter& LineWriter::operator=(LineWriter&&) noexcept = default;
LineWriter::~LineWriter() = default;

asio::awaitable<base::Result<void>> LineWriter::write_line(std::string_view text) {
  Impl& out = *impl_;
  static constexpr char kNewline = '\n';
  if (out.stream) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(text), asio::buffer(&kNewline, 1)};
    co_return co_await write_whole(*out.stream, buffers);
  }
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back(kNewline);
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(out.fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return std::unexpected(base::Error::from_errno(errno));
    done += static_cast<std::size_t>(n);
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> LineWriter::write_lines(std::string_view lines) {
  Impl& out = *impl_;
  if (out.stream) {
    const asio::const_buffer buffer = asio::buffer(lines);
    co_return co_await write_whole(*out.stream, std::span(&buffer, 1));
  }
  std::size_t done = 0;
  while (done < lines.size()) {
    ssize_t n = ::write(out.fd, lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return std::unexpected(base::Error::from_errno(errno));
    done += static_cast<std::size_t>(n);
  }
  co_return base::Result<void>{};
}

}  // namespace bridge::agent
