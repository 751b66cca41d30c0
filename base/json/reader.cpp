// The reader: Boost.JSON's tokenizer feeding our document type. The handler collects finished
// values on a stack and folds them into arrays and objects when a container closes, so that
// every container is allocated once at its final size.

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/object_access.hpp"

namespace base::json {

namespace {

// Handler-raised faults, told apart after the tokenizer stops.
enum class Fault { None, Duplicate };

// The handler's stacks, kept per thread between parses. The reader calls no outside code, so a
// parse never runs inside another on the same thread.
struct Scratch {
  std::vector<Value> values;
  std::vector<std::string> keys;
  std::string buffer;

  // Memory held after an unusually large document is given back.
  void trim() {
    constexpr std::size_t kKeep = 1024;
    values.clear();
    keys.clear();
    buffer.clear();
    if (values.capacity() > kKeep) std::vector<Value>().swap(values);
    if (keys.capacity() > kKeep) std::vector<std::string>().swap(keys);
    if (buffer.capacity() > kKeep * 64) std::string().swap(buffer);
  }
};

struct Handler {
  explicit Handler(Scratch& s) : values(s.values), keys(s.keys), buffer(s.buffer) {}

  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool reject_duplicates = false;
  Fault fault = Fault::None;
  std::string duplicate;

  // Borrowed per-thread scratch (see Scratch), so that small frames allocate only their own nodes.
  std::vector<Value>& values;
  std::vector<std::string>& keys;
  std::string& buffer;  // string, key or number text split across input pieces (only one is open at a time)

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    Array a;
    a.reserve(n);
    auto first = values.end() - static_cast<std::ptrdiff_t>(n);
    for (auto it = first; it != values.end(); ++it) a.push_back(std::move(*it));
    values.erase(first, values.end());
    values.emplace_back(std::move(a));
    return true;
  }

  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::json::error_code& ec) {
    Object o;
    auto& members = detail::ObjectAccess::members(o);
    members.reserve(n);
    auto vfirst = values.end() - static_cast<std::ptrdiff_t>(n);
    auto kfirst = keys.end() - static_cast<std::ptrdiff_t>(n);
    bool ok = n <= 16 ? fold_small(members, kfirst, vfirst, n) : fold_large(members, kfirst, vfirst, n);
    if (!ok) {
      fault = Fault::Duplicate;
      ec = boost::json::error::syntax;
      return false;
    }
    values.erase(vfirst, values.end());
    keys.erase(kfirst, keys.end());
    values.emplace_back(std::move(o));
    return true;
  }

  // A repeated name keeps its first position and takes the later value.
  bool fold_small(std::vector<Object::Member>& members, std::vector<std::string>::iterator k,
                  std::vector<Value>::iterator v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, ++k, ++v) {
      Object::Member* existing = nullptr;
      for (auto& m : members) {
        if (m.first == *k) {
          existing = &m;
          break;
        }
      }
      if (existing) {
        if (!repeat(*k)) return false;
        existing->second = std::move(*v);
      } else {
        members.emplace_back(std::move(*k), std::move(*v));
      }
    }
    return true;
  }

  bool fold_large(std::vector<Object::Member>& members, std::vector<std::string>::iterator k,
                  std::vector<Value>::iterator v, std::size_t n) {
    // Indexes the names in the key stack, which stays put until the fold is done.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(n);
    for (std::size_t i = 0; i < n; ++i, ++k, ++v) {
      auto [it, fresh] = index.try_emplace(std::string_view(*k), members.size());
      if (fresh) {
        members.emplace_back(std::string(*k), std::move(*v));
      } else {
        if (!repeat(*k)) return false;
        members[it->second].second = std::move(*v);
      }
    }
    return true;
  }

  bool repeat(const std::string& key) {
    if (!reject_duplicates) return true;
    duplicate = key;
    return false;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    buffer.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    values.emplace_back(take(s));
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    buffer.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    keys.emplace_back(take(s));
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    buffer.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
  bool on_double(double, boost::json::string_view s, boost::json::error_code&) { return number(s); }
  bool number(boost::json::string_view s) {
    values.emplace_back(Number(take(s)));
    return true;
  }

  bool on_bool(bool b, boost::json::error_code&) {
    values.emplace_back(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    values.emplace_back(nullptr);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  std::string take(boost::json::string_view last) {
    if (buffer.empty()) return std::string(last.data(), last.size());
    buffer.append(last.data(), last.size());
    std::string out = std::move(buffer);
    buffer.clear();
    return out;
  }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when the text ends in an escape \uD800 to \uDBFF, which must be followed by a low half.
bool after_leading_surrogate(std::string_view t) {
  if (t.size() < 6) return false;
  std::string_view e = t.substr(t.size() - 6);
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return e[0] == '\\' && e[1] == 'u' && (e[2] == 'd' || e[2] == 'D') &&
         std::string_view("89abAB").find(e[3]) != std::string_view::npos && hex(e[4]) && hex(e[5]);
}

std::string describe(const boost::json::error_code& ec) {
  namespace e = boost::json;
  if (ec == e::error::extra_data) return "trailing characters";
  if (ec == e::error::incomplete) return "EOF while parsing a value";
  if (ec == e::error::exponent_overflow) return "number out of range";
  if (ec == e::error::too_deep) return "recursion limit exceeded";
  if (ec == e::error::illegal_leading_surrogate || ec == e::error::illegal_trailing_surrogate) {
    return "lone surrogate in hex escape";
  }
  if (ec == e::error::expected_hex_digit) return "invalid escape";
  return ec.message();
}

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  boost::json::parse_options opt;
  opt.max_depth = options.max_depth;
  thread_local Scratch scratch;
  struct Trim {
    Scratch& s;
    ~Trim() { s.trim(); }
  } trim{scratch};
  boost::json::basic_parser<Handler> parser(opt, scratch);
  parser.handler().reject_duplicates = options.reject_duplicates;

  boost::json::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  std::string what;
  if (ec) {
    if (parser.handler().fault == Fault::Duplicate) {
      what = "duplicate field `" + parser.handler().duplicate + "`";
    } else if (ec == boost::json::error::syntax) {
      // The tokenizer says "syntax" for invalid UTF-8 as for any other unexpected byte.
      if (used >= text.size()) {
        what = "EOF while parsing a value";
      } else if (static_cast<unsigned char>(text[used]) >= 0x80) {
        what = "invalid UTF-8";
      } else if (static_cast<unsigned char>(text[used]) < 0x20 && !is_blank(text[used])) {
        what = "control character in string";
      } else if (after_leading_surrogate(text.substr(0, used))) {
        what = "lone surrogate in hex escape";
      } else {
        what = "syntax error";
      }
    } else {
      what = describe(ec);
    }
  } else if (used < text.size()) {
    what = "trailing characters";
  } else {
    return std::move(parser.handler().values.back());
  }

  // Lines and columns count from 1; the column counts bytes from the start of the line.
  std::size_t at = std::min(used, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = at - line_start + 1;
  ParseError err;
  err.line = line;
  err.column = column;
  err.message = what + " at line " + std::to_string(line) + " column " + std::to_string(column);
  return std::unexpected(std::move(err));
}

}  // namespace base::json
