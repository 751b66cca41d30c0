/*
 * Turns a JSON Value into text in three layouts: compact, indented with a final line feed, and
 * compact with object members sorted by name. The text goes through a Sink placed on the output
 * string, which must be flushed last because bytes still in its buffer are not yet in the string.
 * The three recursive walkers share one quoting routine, and the indented and sorted ones leave
 * scalars to the compact one. A separate function returns a sorted copy of the value instead of
 * text.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/object_access.hpp"

namespace base::json {

namespace {

// For each byte: 0 when it stands for itself, else the letter after the backslash ('u' for
// \u00xx).
constexpr std::array<char, 256> kEscape = [] {
  // Zeroed first, so bytes from 0x80 up stand for themselves and UTF-8 sequences pass through
  // unchanged.
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  // These must follow the loop: they replace the 'u' it stored for the control characters that
  // have a short escape.
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Collects output in a stack buffer and hands it to the string in large pieces, so that single
// bytes cost no capacity check of the string's own and small documents are copied once. The
// writer calls flush() when done (not the destructor, which could throw while unwinding).
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s) {}
  // A copy's p_ and end_ would still point into the buffer of the Sink it was copied from.
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void put(char c) {
    if (p_ == end_) flush();
    *p_++ = c;
  }
  // A piece that does not fit is preceded by a flush, which keeps the output in order. With 100
  // bytes free, a piece of 2000 bytes then goes into the emptied buffer, while one of 3000, over
  // half of 4096, goes straight to the string.
  void put(const char* p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) {
      flush();
      if (n > sizeof buf_ / 2) {
        s_.append(p, n);
        return;
      }
    }
    std::memcpy(p_, p, n);
    p_ += n;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }
  void fill(std::size_t n, char c) {
    while (n > 0) {
      if (p_ == end_) flush();
      // Filling 5000 bytes from an empty buffer takes two rounds, 4096 and then 904.
      std::size_t k = std::min(n, static_cast<std::size_t>(end_ - p_));
      std::memset(p_, c, k);
      p_ += k;
      n -= k;
    }
  }

  void flush() {
    s_.append(buf_, static_cast<std::size_t>(p_ - buf_));
    p_ = buf_;
  }

 private:

  std::string& s_;
  char buf_[4096];
  // Bytes from buf_ up to p_ are waiting for a flush; p_ may equal end_, so a single-byte put
  // checks for room first.
  char* p_ = buf_;
  char* end_ = buf_ + sizeof buf_;
};

// Eight bytes at a time: true when any of them is a control character, '"' or '\\'.
inline bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting one sets the top bit of a zero byte, and ~x drops bytes that had it set already. A
  // borrow can wrongly mark a higher byte, but only above a real zero, so the yes-or-no answer
  // stays exact.
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // Same method for bytes under 0x20: 0x1f - 0x20 wraps to 0xff and is marked, while 0xc3 gives
  // 0xa3 but is masked out by ~w.
  std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

void append_quoted(std::string_view s, Sink& out) {
  out.put('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    // Plain bytes go out in one copy.
    const char* run = p;
    // On a hit p stays at the start of the word, and the byte loop below finds the exact position.
    // That loop also covers a tail shorter than eight bytes.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (word_needs_escape(w)) break;
      p += 8;
    }
    while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
    out.put(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      auto c = static_cast<unsigned char>(*p);
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.put(buf, sizeof buf);
    } else {
      char buf[2] = {'\\', e};
      out.put(buf, sizeof buf);
    }
    ++p;
  }
  out.put('"');
}

void compact(const Value& v, Sink& out) {
  switch (v.kind()) {
    case Kind::Null:
      out.put("null");
      return;
    case Kind::Bool:
      out.put(*v.if_bool() ? "true" : "false");
      return;
    case Kind::Number:
      out.put(v.if_number()->text());
      return;
    case Kind::String:
      append_quoted(*v.if_string(), out);
      return;
    case Kind::Array: {
      out.put('[');
      bool first = true;
      for (const Value& e : *v.if_array()) {
        if (!first) out.put(',');
        first = false;
        compact(e, out);
      }
      out.put(']');
      return;
    }
    case Kind::Object: {
      out.put('{');
      bool first = true;
      for (const auto& [k, e] : *v.if_object()) {
        if (!first) out.put(',');
        first = false;
        append_quoted(k, out);
        out.put(':');
        compact(e, out);
      }
      out.put('}');
      return;
    }
  }
}

void pretty(const Value& v, std::size_t indent, Sink& out) {
  switch (v.kind()) {
    case Kind::Array: {
      const Array& a = *v.if_array();
      if (a.empty()) {
        out.put("[]");
        return;
      }
      out.put("[\n");
      bool first = true;
      for (const Value& e : a) {
        if (!first) out.put(",\n");
        first = false;
        // The container indents its children, so a nested call starts writing at the current
        // column and uses its own indent only for the closing bracket.
        out.fill(indent + 2, ' ');
        pretty(e, indent + 2, out);
      }
      out.put('\n');
      out.fill(indent, ' ');
      out.put(']');
      return;
    }
    case Kind::Object: {
      const Object& o = *v.if_object();
      if (o.empty()) {
        out.put("{}");
        return;
      }
      out.put("{\n");
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) out.put(",\n");
        first = false;
        out.fill(indent + 2, ' ');
        append_quoted(k, out);
        out.put(": ");
        pretty(e, indent + 2, out);
      }
      out.put('\n');
      out.fill(indent, ' ');
      out.put('}');
      return;
    }
    default:
      compact(v, out);
  }
}

// Members in the byte order of their names (std::string compares as unsigned bytes).
std::vector<const Object::Member*> sorted_members(const Object& o) {
  // The pointers refer to members inside o, so they hold only while o lives and is not modified.
  std::vector<const Object::Member*> members;
  members.reserve(o.size());
  for (const auto& m : o) members.push_back(&m);
  // Upper case sorts before lower case: "B" (0x42) comes before "a" (0x61).
  std::sort(members.begin(), members.end(),
            [](const Object::Member* a, const Object::Member* b) { return a->first < b->first; });
  return members;
}

// Sorts pointers at each object level while writing, so the value is neither copied nor changed;
// arrays keep their order.
void canonical_text(const Value& v, Sink& out) {
  switch (v.kind()) {
    case Kind::Array: {
      out.put('[');
      bool first = true;
      for (const Value& e : *v.if_array()) {
        if (!first) out.put(',');
        first = false;
        canonical_text(e, out);
      }
      out.put(']');
      return;
    }
    case Kind::Object: {
      out.put('{');
      bool first = true;
      for (const Object::Member* m : sorted_members(*v.if_object())) {
        if (!first) out.put(',');
        first = false;
        append_quoted(m->first, out);
        out.put(':');
        canonical_text(m->second, out);
      }
      out.put('}');
      return;
    }
    default:
      compact(v, out);
  }
}

}  // namespace

// Appends to out, keeping what it already holds.
void quote(std::string_view s, std::string& out) {
  Sink sink(out);
  append_quoted(s, sink);
  sink.flush();
}

std::string quote(std::string_view s) {
  std::string out;
  quote(s, out);
  return out;
}

void write_compact(const Value& v, std::string& out) {
  Sink sink(out);
  compact(v, sink);
  sink.flush();
}

std::string write_compact(const Value& v) {
  std::string out;
  write_compact(v, out);
  return out;
}

std::string write_pretty(const Value& v) {
  std::string out;
  Sink sink(out);
  pretty(v, 0, sink);
  sink.put('\n');
  sink.flush();
  return out;
}

std::string write_canonical(const Value& v) {
  std::string out;
  Sink sink(out);
  canonical_text(v, sink);
  sink.flush();
  return out;
}

// Rebuilds containers from the inside out: each child is already sorted when it is added to its
// parent, and scalars are returned as plain copies.
Value canonical(const Value& v) {
  switch (v.kind()) {
    case Kind::Array: {
      Array a;
      a.reserve(v.if_array()->size());
      for (const Value& e : *v.if_array()) a.push_back(canonical(e));
      return a;
    }
    case Kind::Object: {
      Object o;
      auto& members = detail::ObjectAccess::members(o);
      members.reserve(v.if_object()->size());
      // Names are distinct already: append without lookups.
      for (const Object::Member* m : sorted_members(*v.if_object())) {
        members.emplace_back(m->first, canonical(m->second));
      }
      return o;
    }
    default:
      return v;
  }
}

}  // namespace base::json
