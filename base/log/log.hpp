#pragma once
// Structured logging: records with a target, a level, a message and named fields, filtered by
// target prefix and level, written one line each to stdout or stderr (never coloured).
//
//   base::log::info("vrell_acp::permission", "Permission settlement queued",
//                   {{"resolution", id}, {"reason", reason}, {"decision", base::log::display(d)}});
//
// Line layout: "2026-01-02T03:04:05.123456Z  INFO vrell_acp::permission: message name=value".
// Text fields print quoted with escapes (name="a b"), `display` values, numbers and bools plainly.
// The writer folds repeats of one warning or error: past five in a second they are counted, and
// the next line written for it carries `folded=N`, the identical records before it that were not
// written (captures get them all).

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.hpp"

namespace base::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);
// Case-insensitive "trace" … "error" (also "warning").
std::optional<Level> parse_level(std::string_view text);

// A value printed as is, without quotes (debug names such as "Ask", display texts of errors).
struct Display {
  std::string text;
  friend bool operator==(const Display&, const Display&) = default;
};
inline Display display(std::string text) { return Display{std::move(text)}; }

class Value {
 public:
  using Variant = std::variant<std::string, Display, std::int64_t, std::uint64_t, double, bool>;

  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(const std::string& text) : v_(text) {}
  Value(std::string&& text) : v_(std::move(text)) {}
  Value(Display d) : v_(std::move(d)) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n) : v_(static_cast<std::int64_t>(n)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  // An error prints its message (the outermost one) plainly.
  Value(const base::Error& e) : v_(Display{e.message()}) {}

  const Variant& get() const { return v_; }
  // The text as it appears after "name=".
  std::string render() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

struct Field {
  Field(std::string_view n, Value v) : name(n), value(std::move(v)) {}
  std::string name;
  Value value;
  friend bool operator==(const Field&, const Field&) = default;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::info;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of the first field with this name.
  const Value* field(std::string_view name) const;
};

// The record as one line, without the line feed.
std::string format_line(const Record& record);
// "YYYY-MM-DDTHH:MM:SS.ffffffZ" in UTC.
std::string format_timestamp(std::chrono::system_clock::time_point time);
// Text with debug quoting: "..." with \" \\ \n \r \t \0, \u{..} for other control characters and
// for invisible or direction-changing format characters; invalid UTF-8 becomes U+FFFD.
std::string quote(std::string_view text);

// Comma-separated directives, each `target=level` or a bare `level`. A record is enabled when its
// level is at or above the level of the directive with the longest target that is a prefix of
// the record's target (a bare level has the empty target); no matching directive: disabled.
// Among directives with the same target the last one wins.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  // The filter in the environment variable; the fallback when it is unset, blank or invalid.
  // The fallback itself must be valid.
  static Filter from_env(const char* variable, std::string_view fallback);

  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> directives_;
};

enum class Writer { stdout_stream, stderr_stream };

struct Options {
  const char* filter_variable = "VRELL_LOG";
  std::string default_filter;  // e.g. "vrell_acp=info"
  Writer writer = Writer::stderr_stream;
};

// Installs the process-wide writer. Once per process; a second call fails with
// "Unable to install global subscriber".
base::Result<void> try_init(const Options& options);
// As try_init; on failure writes "Unable to install global subscriber" to stderr and aborts.
void init(const Options& options);

// Whether a record at this target and level would reach the writer or a capture.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::error, target, message, fields);
}

// Replaces the clock that stamps records (tests); an empty function restores the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void set_clock(Clock clock);

// For tests: while alive, collects every record its filter enables (all by default), both as
// structured records and as formatted lines, whether or not init ran. Thread-safe.
class Capture {
 public:
  Capture();
  explicit Capture(Filter filter);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  std::vector<std::string> lines() const;
  // Records whose message equals this text.
  std::vector<Record> find(std::string_view message) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base::log
