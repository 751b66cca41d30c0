#include "bridge/capabilities/filesystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "bridge/frame/frame.hpp"

namespace bridge::capabilities::filesystem {

using base::json::Object;
using base::json::Value;

namespace {

// Outcome of one blocking step: the value or the I/O error text.
template <class T>
using Io = std::expected<T, std::string>;

std::string os_text(int err) { return base::Error::from_errno(err).message(); }

// A read's answer carries the text in one frame.
constexpr std::uint64_t kMaxReadBytes = frame::kMaxFrameBytes;

// Runs a blocking step on the pool; a failure of the job itself becomes "background task failed".
template <class T, class F>
boost::asio::awaitable<Io<T>> blocking(F fn) {
  try {
    auto op = base::async::spawn_blocking(std::move(fn));
    Io<T> out = co_await std::move(op);
    co_return out;
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::unexpected(std::string("background task failed"));
  } catch (...) {
    co_return std::unexpected(std::string("background task failed"));
  }
}

// Only regular files are served: a named pipe or a device could block the serving task forever
// (and with it the child's input) or act on being opened. A final symbolic link is looked through
// before anything is opened; the open itself never blocks and the opened file is checked again.
std::optional<std::string> non_regular(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? std::nullopt : std::optional(os_text(errno));
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return std::string("is a directory, not a regular file");
  return std::string("not a regular file");
}

// The kernel's views of processes, the system and devices are not served: /proc/self/environ is
// the bridge's own environment, secrets included, which its agent children are never given.
constexpr std::string_view kSystemRefusal = "Files under /proc, /sys and /dev are not served";

bool system_path(std::string_view canonical) {
  for (std::string_view system : {"/proc", "/sys", "/dev"}) {
    if (canonical.starts_with(system) && (canonical.size() == system.size() || canonical[system.size()] == '/'))
      return true;
  }
  return false;
}

// Where the opened descriptor's file lies: a link swapped in between the check of the path and
// the open is caught here.
bool opened_in_system_tree(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) return true;
  return system_path(std::string_view(target, static_cast<std::size_t>(n)));
}

Io<std::string> read_all(const std::string& requested) {
  // Judged as written, then with every symbolic link in it resolved (a link the system cannot
  // follow to a file, as /dev/fd/0 onto a pipe, is refused by its own name or fails here).
  if (system_path(std::filesystem::path(requested).lexically_normal().native()))
    return std::unexpected(std::string(kSystemRefusal));
  char resolved[PATH_MAX];
  if (::realpath(requested.c_str(), resolved) == nullptr) return std::unexpected(os_text(errno));
  const std::string path(resolved);
  if (system_path(path)) return std::unexpected(std::string(kSystemRefusal));
  if (auto refused = non_regular(path)) return std::unexpected(*refused);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_text(errno));
  if (opened_in_system_tree(fd)) {
    ::close(fd);
    return std::unexpected(std::string(kSystemRefusal));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  // The answer must fit in one frame.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) {
    ::close(fd);
    return std::unexpected(fmt::format("file is larger than {} bytes", kMaxReadBytes));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_text(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxReadBytes) {
      ::close(fd);
      return std::unexpected(fmt::format("file is larger than {} bytes", kMaxReadBytes));
    }
  }
  ::close(fd);
  if (!base::text::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

// The error text, or nothing on success. The content replaces the file whole (a crash leaves the
// old or the new text, never half of it); a final symbolic link is followed to the file it names,
// an existing file keeps its permissions and a new one gets 0666 less the umask.
// The path with every symbolic link that exists resolved, the rest taken as written; nothing when
// it lies under /proc, /sys or /dev.
Io<std::filesystem::path> outside_system_tree(const std::string& path) {
  if (system_path(std::filesystem::path(path).lexically_normal().native())) return std::unexpected(std::string(kSystemRefusal));
  std::error_code ec;
  std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::unexpected(base::Error::from_code(ec).message());
  if (system_path(target.native())) return std::unexpected(std::string(kSystemRefusal));
  return target;
}

std::optional<std::string> write_all(const std::string& path, const std::string& content) {
  // Judged again now that the parents exist: a link may have been put in the way meanwhile.
  auto checked = outside_system_tree(path);
  if (!checked) return checked.error();
  const std::filesystem::path target = std::move(*checked);
  if (auto refused = non_regular(target.string())) return refused;
  base::fs::AtomicWriteOptions options;
  options.mode = 0666 & ~process_umask();
  options.keep_existing_mode = true;
  auto written = base::fs::write_atomic(target, content, options);
  if (!written) {
    const base::Error& error = written.error();
    return error.cause() ? error.cause()->message() : error.message();
  }
  return std::nullopt;
}

std::optional<std::string> make_parents(const std::string& parent) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return base::Error::from_code(ec).message();
  return std::nullopt;
}

// Runs a blocking step that yields an error text or nothing.
template <class F>
boost::asio::awaitable<std::optional<std::string>> blocking_step(F fn) {
  try {
    auto op = base::async::spawn_blocking(std::move(fn));
    std::optional<std::string> out = co_await std::move(op);
    co_return out;
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::string("background task failed");
  } catch (...) {
    co_return std::string("background task failed");
  }
}

// An unsigned integer written without fraction or exponent; anything else counts as absent.
std::optional<std::uint64_t> plain_uint(const Value& params, std::string_view name) {
  const Value* v = params.find(name);
  const auto* number = v ? v->if_number() : nullptr;
  if (!number || !number->is_integer()) return std::nullopt;
  return number->as_uint();
}

}  // namespace

CallResult<std::string> param_str(const Value& params, std::string_view name) {
  const Value* v = params.find(name);
  if (v && v->is_string()) return v->as_string();
  return std::unexpected(CallError{kInvalidParams, fmt::format("missing string param {}", name)});
}

std::string slice_lines(std::string_view text, std::optional<std::uint64_t> line, std::optional<std::uint64_t> limit) {
  if (!line && !limit) return std::string(text);
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(from));
      break;
    }
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  const std::uint64_t n = lines.size();
  std::uint64_t start = (line && *line >= 1) ? *line - 1 : 0;
  std::uint64_t end = n;
  if (limit) {
    const std::uint64_t sum =
        start > std::numeric_limits<std::uint64_t>::max() - *limit ? std::numeric_limits<std::uint64_t>::max()
                                                                   : start + *limit;
    end = std::min(n, sum);
  }
  start = std::min(start, end);
  std::string out;
  for (std::uint64_t i = start; i < end; ++i) {
    if (i != start) out += '\n';
    out += lines[static_cast<std::size_t>(i)];
  }
  return out;
}

boost::asio::awaitable<CallResult<std::string>> absolute_path(std::string path, bool create_parents) {
  if (path.empty() || path.front() != '/') {
    co_return std::unexpected(CallError{kInvalidParams, "File path must be absolute"});
  }
  if (create_parents) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (!parent.empty()) {
      auto op = blocking_step([parent] { return make_parents(parent); });
      auto failed = co_await std::move(op);
      if (failed) co_return std::unexpected(CallError{kInternalError, "create parent dir: " + *failed});
    }
  }
  co_return path;
}

namespace {

// A read's checked parameters: the absolute path and the optional line window.
struct ReadRequest {
  std::string path;
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> limit;
};

boost::asio::awaitable<CallResult<ReadRequest>> read_request(std::optional<Value> params) {
  if (!params) co_return std::unexpected(CallError{kInvalidParams, "missing params"});
  auto path = param_str(*params, "path");
  if (!path) co_return std::unexpected(path.error());
  const auto line = plain_uint(*params, "line");
  const auto limit = plain_uint(*params, "limit");
  auto check = absolute_path(std::move(*path), false);
  auto checked = co_await std::move(check);
  if (!checked) co_return std::unexpected(checked.error());
  co_return ReadRequest{std::move(*checked), line, limit};
}

}  // namespace

boost::asio::awaitable<CallResult<Value>> read_text_file(std::optional<Value> params) {
  auto asked = read_request(std::move(params));
  auto request = co_await std::move(asked);
  if (!request) co_return std::unexpected(request.error());
  auto op = blocking<std::string>([p = request->path] { return read_all(p); });
  auto text = co_await std::move(op);
  if (!text) co_return std::unexpected(CallError{kInternalError, "read: " + text.error()});
  co_return Value(Object{{"content", Value(slice_lines(*text, request->line, request->limit))}});
}

boost::asio::awaitable<CallResult<std::string>> read_text_answer(std::optional<Value> params, std::string lead,
                                                                 std::string tail) {
  auto asked = read_request(std::move(params));
  auto request = co_await std::move(asked);
  if (!request) co_return std::unexpected(request.error());
  // The file's text and its encoding both stay on the blocking pool: an answer of tens of
  // megabytes costs no async thread its time, and the text is gone once it is encoded.
  auto op = blocking<std::string>([p = std::move(request->path), line = request->line, limit = request->limit, lead = std::move(lead), tail = std::move(tail)]() mutable
                                  -> Io<std::string> {
    auto text = read_all(p);
    if (!text) return std::unexpected(std::move(text.error()));
    if (line || limit) *text = slice_lines(*text, line, limit);
    std::string out = std::move(lead);
    out.reserve(out.size() + text->size() + text->size() / 8 + 16 + tail.size());
    out += R"({"content":)";
    base::json::quote(*text, out);
    out += '}';
    out += tail;
    return out;
  });
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(CallError{kInternalError, "read: " + answer.error()});
  co_return std::move(*answer);
}

boost::asio::awaitable<CallResult<Value>> write_text_file(std::optional<Value> params) {
  if (!params) co_return std::unexpected(CallError{kInvalidParams, "missing params"});
  auto path = param_str(*params, "path");
  if (!path) co_return std::unexpected(path.error());
  auto content = param_str(*params, "content");
  if (!content) co_return std::unexpected(content.error());
  auto check = absolute_path(std::move(*path), false);
  auto checked = co_await std::move(check);
  if (!checked) co_return std::unexpected(checked.error());
  // Refused before any parent directory is made.
  auto judge = blocking_step([p = *checked]() -> std::optional<std::string> {
    auto outside = outside_system_tree(p);
    if (!outside) return outside.error();
    return std::nullopt;
  });
  auto refused = co_await std::move(judge);
  if (refused) co_return std::unexpected(CallError{kInternalError, "write: " + *refused});
  auto make = absolute_path(std::move(*checked), true);
  checked = co_await std::move(make);
  if (!checked) co_return std::unexpected(checked.error());
  auto op = blocking_step([p = *checked, c = std::move(*content)] { return write_all(p, c); });
  auto failed = co_await std::move(op);
  if (failed) co_return std::unexpected(CallError{kInternalError, "write: " + *failed});
  co_return Value(Object{});
}

boost::asio::awaitable<CallResult<Value>> handle_request(std::string method, std::optional<Value> params) {
  if (method == "fs/read_text_file") {
    auto op = read_text_file(std::move(params));
    auto out = co_await std::move(op);
    co_return out;
  }
  if (method == "fs/write_text_file") {
    auto op = write_text_file(std::move(params));
    auto out = co_await std::move(op);
    co_return out;
  }
  co_return std::unexpected(CallError{kInvalidParams, fmt::format("pod does not terminate method {}", method)});
}

}  // namespace bridge::capabilities::filesystem
