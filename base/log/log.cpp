#include "base/log/log.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

namespace base::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "?";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  return std::nullopt;
}

namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`, or returns -1 and
// advances one byte for an invalid sequence.
long decode_utf8(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int len;
  long cp;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07;
  } else {
    ++i;
    return -1;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xc0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  const long min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return -1;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// Characters that are invisible or reorder text on a terminal: controls and the format
// characters that hide or flip text (soft hyphen, zero-width and bidirectional marks, BOM).
bool escaped_code_point(long cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206f) ||
         cp == 0xfeff;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t begin = i;
    const long cp = decode_utf8(text, i);
    switch (cp) {
      case -1: out += "\xEF\xBF\xBD"; continue;  // invalid UTF-8 shows as U+FFFD
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (escaped_code_point(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text.substr(begin, i - begin));
    }
  }
  out += '"';
  return out;
}

namespace {
std::string render_double(double d) {
  std::string s = fmt::format("{}", d);
  // Whole numbers keep a fractional part so a float never reads as an integer.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string Value::render() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return quote(v);
        } else if constexpr (std::is_same_v<T, Display>) {
          return v.text;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return render_double(v);
        } else {
          return fmt::format("{}", v);
        }
      },
      v_);
}

const Value* Record::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto secs = micros / 1000000;
  auto frac = micros % 1000000;
  if (frac < 0) {  // before the epoch: floor, not truncate
    frac += 1000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string format_line(const Record& record) {
  std::string out = format_timestamp(record.time);
  out += fmt::format(" {:>5} ", level_name(record.level));
  out += record.target;
  out += ": ";
  out += record.message;
  for (const auto& f : record.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value.render();
  }
  return out;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      Directive d;
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        d.level = *level;
      } else {
        std::string_view target = part.substr(0, eq);
        auto level = parse_level(part.substr(eq + 1));
        if (target.empty() || !level) return std::nullopt;
        for (char c : target)
          if (std::isspace(static_cast<unsigned char>(c)) || c == '=') return std::nullopt;
        d.target = std::string(target);
        d.level = *level;
      }
      filter.directives_.push_back(std::move(d));
      any = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!any) return std::nullopt;
  return filter;
}

Filter Filter::from_env(const char* variable, std::string_view fallback) {
  if (const char* value = std::getenv(variable)) {
    if (auto f = parse(value)) return *f;
  }
  auto f = parse(fallback);
  return f ? *f : Filter{};
}

bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && level >= best->level;
}

struct Capture::State {
  Filter filter;
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {

// Repeats of one warning or error (same level, target, message and fields) within a window are
// written up to a small burst (a retry logged a few times in a row keeps every line); the rest are
// counted. The first repeat after the window is written with `folded=N`, the N repeats before it
// that went unwritten; when none comes, the next record written after the window brings the last
// repeat late, with the count of those before it.
constexpr auto kFoldWindow = std::chrono::seconds(1);
constexpr std::uint64_t kFoldBurst = 5;
// Distinct records followed at once; past it new ones are written unfolded.
constexpr std::size_t kFoldKeys = 1024;

struct Fold {
  std::chrono::steady_clock::time_point start;
  std::uint64_t written = 1;  // in this window
  std::uint64_t folded = 0;
  Record last;  // the record the count belongs to, for a late summary
};

struct Dispatcher {
  std::mutex mutex;  // guards everything below except the atomics
  std::shared_ptr<spdlog::logger> logger;
  std::optional<Filter> filter;
  std::vector<std::shared_ptr<Capture::State>> captures;
  Clock clock;
  std::atomic<bool> active{false};  // a writer or a capture exists
  std::unordered_map<std::string, Fold> folds;
  // When the oldest window of `folds` ends: nothing to look at before then.
  std::chrono::steady_clock::time_point next_sweep = std::chrono::steady_clock::time_point::max();
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher;  // never destroyed: records may come during exit
  return *d;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

void update_active(Dispatcher& d) { d.active.store(d.logger != nullptr || !d.captures.empty()); }

std::string fold_key(const Record& record) {
  std::string key = fmt::format("{}\n{}\n{}", static_cast<int>(record.level), record.target, record.message);
  for (const auto& f : record.fields) {
    key += '\n';
    key += f.name;
    key += '=';
    key += f.value.render();
  }
  return key;
}

// Whether `record` is written: false while it repeats within its window. `folded` is set to the
// count the written record carries; `summaries` gets the counts of other windows that ended
// without a repeat to carry them (each with its `folded` field).
bool fold(Dispatcher& d, const Record& record, std::vector<Record>& summaries, std::optional<std::uint64_t>& folded) {
  const auto now = std::chrono::steady_clock::now();
  const bool foldable = record.level >= Level::warn;
  std::string key = foldable ? fold_key(record) : std::string();
  std::lock_guard lock(d.mutex);
  if (now >= d.next_sweep) {
    d.next_sweep = std::chrono::steady_clock::time_point::max();
    for (auto it = d.folds.begin(); it != d.folds.end();) {
      if (now - it->second.start < kFoldWindow || (foldable && it->first == key)) {
        d.next_sweep = std::min(d.next_sweep, it->second.start + kFoldWindow);
        ++it;
        continue;
      }
      if (it->second.folded > 0) {
        // The last repeat, late, standing for the ones before it.
        Record summary = std::move(it->second.last);
        if (it->second.folded > 1) summary.fields.emplace_back("folded", it->second.folded - 1);
        summaries.push_back(std::move(summary));
      }
      it = d.folds.erase(it);
    }
  }
  if (!foldable) return true;
  auto it = d.folds.find(key);
  if (it == d.folds.end()) {
    if (d.folds.size() < kFoldKeys) {
      d.folds.emplace(std::move(key), Fold{now, 1, 0, {}});
      d.next_sweep = std::min(d.next_sweep, now + kFoldWindow);
    }
    return true;
  }
  if (now - it->second.start < kFoldWindow) {
    if (it->second.written < kFoldBurst) {
      ++it->second.written;
      return true;
    }
    ++it->second.folded;
    it->second.last = record;
    return false;
  }
  if (it->second.folded > 0) folded = it->second.folded;
  it->second = Fold{now, 1, 0, {}};
  d.next_sweep = std::min(d.next_sweep, now + kFoldWindow);
  return true;
}

template <class Fields>
void dispatch(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  Dispatcher& d = dispatcher();
  if (!d.active.load(std::memory_order_relaxed)) return;
  std::shared_ptr<spdlog::logger> logger;
  std::vector<std::shared_ptr<Capture::State>> captures;
  Clock clock;
  {
    std::lock_guard lock(d.mutex);
    if (d.logger && d.filter && d.filter->enabled(target, level)) logger = d.logger;
    for (const auto& c : d.captures)
      if (c->filter.enabled(target, level)) captures.push_back(c);
    clock = d.clock;
  }
  if (!logger && captures.empty()) return;
  Record record;
  record.time = clock ? clock() : std::chrono::system_clock::now();
  record.level = level;
  record.target = std::string(target);
  record.message = std::string(message);
  record.fields.assign(fields.begin(), fields.end());
  if (logger) {
    std::vector<Record> summaries;
    std::optional<std::uint64_t> folded;
    if (!fold(d, record, summaries, folded)) logger = nullptr;
    for (const auto& summary : summaries) {
      std::string line = format_line(summary);
      d.logger->log(to_spdlog(summary.level), spdlog::string_view_t(line.data(), line.size()));
    }
    if (logger) {
      std::string line = format_line(record);
      if (folded) line += fmt::format(" folded={}", *folded);
      logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
    }
  }
  for (const auto& c : captures) {
    std::lock_guard lock(c->mutex);
    c->records.push_back(record);
  }
}

}  // namespace

base::Result<void> try_init(const Options& options) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  if (d.logger) return base::fail("Unable to install global subscriber");
  spdlog::sink_ptr sink;
  if (options.writer == Writer::stdout_stream) {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  } else {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  }
  auto logger = std::make_shared<spdlog::logger>("vrell", std::move(sink));
  logger->set_pattern("%v");  // the line is formatted here, with our own layout
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);  // a line is visible as soon as it is written
  d.filter = Filter::from_env(options.filter_variable, options.default_filter);
  d.logger = std::move(logger);
  update_active(d);
  return {};
}

void init(const Options& options) {
  if (!try_init(options)) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }
}

bool enabled(Level level, std::string_view target) {
  Dispatcher& d = dispatcher();
  if (!d.active.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(d.mutex);
  if (d.logger && d.filter && d.filter->enabled(target, level)) return true;
  return std::any_of(d.captures.begin(), d.captures.end(),
                     [&](const auto& c) { return c->filter.enabled(target, level); });
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  dispatch(level, target, message, fields);
}

void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  dispatch(level, target, message, fields);
}

void set_clock(Clock clock) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  d.clock = std::move(clock);
}

Capture::Capture() : Capture(*Filter::parse("trace")) {}

Capture::Capture(Filter filter) : state_(std::make_shared<State>()) {
  state_->filter = std::move(filter);
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  d.captures.push_back(state_);
  update_active(d);
}

Capture::~Capture() {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  std::erase(d.captures, state_);
  update_active(d);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<std::string> Capture::lines() const {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(format_line(r));
  return out;
}

std::vector<Record> Capture::find(std::string_view message) const {
  std::vector<Record> out;
  for (auto& r : records())
    if (r.message == message) out.push_back(std::move(r));
  return out;
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace base::log
