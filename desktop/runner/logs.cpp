// Reading and rendering the runner's lifecycle log.
#include "desktop/runner/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "base/json/json.hpp"

namespace desktop::runner {
namespace {

using base::json::Value;

constexpr std::size_t kWindow = 65'536;
constexpr std::size_t kMaxEntries = 200;
constexpr std::size_t kMaxLine = 4'096;
constexpr std::string_view kDot = " \xC2\xB7 ";  // " · "

struct Record {
  std::string at, event;
  std::optional<std::uint64_t> attempt, backoff_ms, close_code;
  std::optional<std::string> agent_id, state;
  std::optional<std::int64_t> exit_code, signal;
};

// An unsigned member within `max`, or none for absent/null; false when it is of another type.
bool read_unsigned(const Value* v, std::uint64_t max, std::optional<std::uint64_t>& out) {
  if (!v || v->is_null()) return true;
  const auto* n = v->if_number();
  if (!n || !n->is_integer()) return false;
  auto u = n->as_uint();
  if (!u || *u > max) return false;
  out = *u;
  return true;
}

bool read_i32(const Value* v, std::optional<std::int64_t>& out) {
  if (!v || v->is_null()) return true;
  const auto* n = v->if_number();
  if (!n || !n->is_integer()) return false;
  auto i = n->as_int();
  if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max()) return false;
  out = *i;
  return true;
}

bool read_text(const Value* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

std::optional<Record> parse_record(std::string_view line) {
  base::json::ParseOptions options;
  options.reject_duplicates = true;
  auto parsed = base::json::parse(line, options);
  if (!parsed) return std::nullopt;
  static constexpr std::string_view kNames[] = {"at",    "event",    "attempt",   "backoff_ms", "close_code",
                                                "agent_id", "state", "exit_code", "signal"};
  const Value* fields[9] = {};
  if (const auto* object = parsed->if_object()) {
    for (int i = 0; i < 9; ++i) fields[i] = object->find(kNames[i]);
  } else if (const auto* array = parsed->if_array()) {
    if (array->size() != 9) return std::nullopt;
    for (int i = 0; i < 9; ++i) fields[i] = &(*array)[i];
  } else {
    return std::nullopt;
  }
  Record r;
  if (!fields[0] || !fields[0]->is_string() || !fields[1] || !fields[1]->is_string()) return std::nullopt;
  r.at = fields[0]->as_string();
  r.event = fields[1]->as_string();
  if (!read_unsigned(fields[2], std::numeric_limits<std::uint32_t>::max(), r.attempt) ||
      !read_unsigned(fields[3], std::numeric_limits<std::uint64_t>::max(), r.backoff_ms) ||
      !read_unsigned(fields[4], std::numeric_limits<std::uint16_t>::max(), r.close_code) ||
      !read_text(fields[5], r.agent_id) || !read_text(fields[6], r.state) || !read_i32(fields[7], r.exit_code) ||
      !read_i32(fields[8], r.signal))
    return std::nullopt;
  return r;
}

bool at_ok(std::string_view at) {
  static constexpr std::string_view kShape = "DDDD-DD-DDTDD:DD:DDZ";
  if (at.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < at.size(); ++i) {
    if (kShape[i] == 'D' ? !(at[i] >= '0' && at[i] <= '9') : at[i] != kShape[i]) return false;
  }
  return true;
}

bool uuid_any_case(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

const char* label(const Record& r) {
  static constexpr std::pair<std::string_view, const char*> kEvents[] = {
      {"connect_attempt", "Connecting to runner control"},
      {"registered", "Registered with runner control"},
      {"connect_failed_transport", "Connection failed: transport error"},
      {"connect_failed_timeout", "Connection failed: timeout"},
      {"connect_failed_protocol", "Connection failed: protocol error"},
      {"disconnected", "Runner control disconnected"},
      {"reconnect_wait", "Waiting to reconnect"},
      {"operator_stop", "Runner stop requested"},
      {"stdin_eof", "App control pipe closed; runner stopping"},
      {"teardown_complete", "Assignment shutdown complete"},
      {"teardown_failed", "Assignment shutdown failed"},
      {"teardown_timeout", "Assignment shutdown timed out"},
      {"docker_unavailable", "Docker unavailable"},
      {"docker_setup_failed", "Docker setup failed"},
  };
  static constexpr std::pair<std::string_view, const char*> kStates[] = {
      {"pending", "Assignment pending"}, {"starting", "Assignment starting"},
      {"starting_failed", "Assignment start failed"}, {"running", "Assignment running"},
      {"stopping", "Assignment stopping"}, {"stopped", "Assignment stopped"},
      {"exited", "Assignment exited"}, {"failed", "Assignment failed"},
  };
  if (r.event == "assignment_state") {
    if (!r.state) return nullptr;
    for (const auto& [name, text] : kStates)
      if (*r.state == name) return text;
    return nullptr;
  }
  for (const auto& [name, text] : kEvents)
    if (r.event == name) return text;
  return nullptr;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Value empty_logs() {
  return base::json::Object{{"entries", base::json::Array{}}, {"skipped", 0}, {"limited", false}, {"unavailable", nullptr}};
}

}  // namespace

std::optional<RenderedLine> render_log_line(std::string_view line) {
  auto record = parse_record(line);
  if (!record || !at_ok(record->at)) return std::nullopt;
  const char* text = label(*record);
  if (!text) return std::nullopt;
  std::string message = text;
  auto suffix = [&](std::string_view word, const std::string& value) {
    message += kDot;
    message += word;
    message += ' ';
    message += value;
  };
  if (record->agent_id && uuid_any_case(*record->agent_id)) suffix("agent", *record->agent_id);
  if (record->attempt && *record->attempt != 0) suffix("attempt", std::to_string(*record->attempt));
  if (record->backoff_ms && *record->backoff_ms != 0) suffix("backoff", std::to_string(*record->backoff_ms) + " ms");
  if (record->close_code) suffix("close", std::to_string(*record->close_code));
  if (record->exit_code) suffix("exit", std::to_string(*record->exit_code));
  if (record->signal) suffix("signal", std::to_string(*record->signal));
  return RenderedLine{record->at, std::move(message)};
}

std::expected<Value, int> read_runner_logs(const std::filesystem::path& settings_dir) {
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Fd dir(::open(settings_dir.c_str(), kDirFlags));
  if (dir.get() < 0) {
    if (errno == ENOENT) return empty_logs();
    return std::unexpected(errno);
  }
  Fd state(::openat(dir.get(), "state", kDirFlags));
  if (state.get() < 0) {
    if (errno == ENOENT) return empty_logs();
    return std::unexpected(errno);
  }
  // Non-blocking: a FIFO in the log's place neither hangs the open nor passes the checks below.
  Fd log(::openat(state.get(), "lifecycle.log", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (log.get() < 0) {
    if (errno == ENOENT) return empty_logs();
    return std::unexpected(errno);
  }
  struct stat st {};
  if (::fstat(log.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_nlink != 1 || st.st_uid != ::geteuid())
    return std::unexpected(EACCES);

  auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t offset = size > kWindow ? size - kWindow : 0;
  std::string bytes(static_cast<std::size_t>(size - offset), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(log.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);

  std::string_view view = bytes;
  bool limited = size > kWindow;
  if (limited) {
    auto nl = view.find('\n');
    view = nl == std::string_view::npos ? std::string_view() : view.substr(nl + 1);
  }
  auto last = view.rfind('\n');
  view = last == std::string_view::npos ? std::string_view() : view.substr(0, last + 1);

  base::json::Array entries;
  std::uint64_t skipped = 0;
  // Lines from the last to the first; `view` ends with a newline when not empty.
  std::size_t end = view.size();
  while (end > 0) {
    std::size_t line_end = end - 1;  // its newline
    std::size_t previous = line_end == 0 ? std::string_view::npos : view.rfind('\n', line_end - 1);
    std::size_t start = previous == std::string_view::npos ? 0 : previous + 1;
    std::string_view line = view.substr(start, line_end - start);
    end = start;
    if (entries.size() >= kMaxEntries) {
      limited = true;
      break;
    }
    if (line.size() > kMaxLine) {
      ++skipped;
      continue;
    }
    auto rendered = render_log_line(line);
    if (!rendered) {
      ++skipped;
      continue;
    }
    entries.emplace_back(base::json::Object{{"at", std::move(rendered->at)}, {"message", std::move(rendered->message)}});
  }
  return Value(base::json::Object{
      {"entries", std::move(entries)}, {"skipped", skipped}, {"limited", limited}, {"unavailable", nullptr}});
}

}  // namespace desktop::runner
