// The one-pass checker. One loop with an explicit stack of open containers, so that depth costs a
// byte per level rather than a stack frame; strings are skipped a run of plain bytes at a time.

#include "base/json/scanner.hpp"

#include <array>
#include <atomic>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace base::json {

namespace {

// Byte classes inside a string literal.
enum : std::uint8_t { kPlain = 0, kStop = 1, kHigh = 2 };

constexpr std::array<std::uint8_t, 256> make_string_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kStop;
  t['"'] = kStop;
  t['\\'] = kStop;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}
constexpr auto kStringTable = make_string_table();

// The bytes that follow a backslash in a two-byte escape.
constexpr std::array<bool, 256> make_short_escapes() {
  std::array<bool, 256> t{};
  for (unsigned char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) t[c] = true;
  return t;
}
constexpr auto kShortEscape = make_short_escapes();

inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using Byte = const unsigned char*;

inline void skip_blank(Byte& p, Byte end) {
  // Compact text has no blanks: one compare answers for any byte above the space.
  while (p != end && *p <= ' ' && is_blank(*p)) ++p;
}

// Past blanks in a container's text whose last byte is not a blank, so that no bound is needed.
// Compact text has none: the run itself is taken out of line, so that the common test is all
// that stays in the loops.
[[gnu::noinline, gnu::cold]] Byte past_inner_blanks(Byte p) {
  while (is_blank(*p)) ++p;
  return p;
}
inline void skip_inner_blank(Byte& p) {
  if (__builtin_expect(*p <= ' ', 0)) p = past_inner_blanks(p);
}
// Whether the byte at `p`, or past blanks the first byte after them, is `c`; `p` is left on it. The
// byte expected is tested first, so that compact text never tests for a blank.
inline bool at_inner(Byte& p, unsigned char c) {
  if (__builtin_expect(*p == c, 1)) return true;
  p = past_inner_blanks(p);
  return *p == c;
}

// One UTF-8 sequence starting at a byte >= 0x80 (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF). Advances past it.
inline bool utf8_sequence(Byte& p, Byte end) {
  unsigned char c = *p;
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  std::size_t left = static_cast<std::size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) {
    if (left < 2 || !cont(p[1])) return false;
    p += 2;
    return true;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(p[1]) || !cont(p[2])) return false;
    if (c == 0xE0 && p[1] < 0xA0) return false;
    if (c == 0xED && p[1] > 0x9F) return false;
    p += 3;
    return true;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return false;
    if (c == 0xF0 && p[1] < 0x90) return false;
    if (c == 0xF4 && p[1] > 0x8F) return false;
    p += 4;
    return true;
  }
  return false;
}

inline bool hex4(Byte p, Byte end, unsigned& out) {
  if (end - p < 4) return false;
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hex_value(p[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<unsigned>(d);
  }
  out = v;
  return true;
}

// The bytes of a string literal that need a look: the quote, the backslash, control characters
// and bytes at or above 0x80. A signed compare with 0x20 takes the last two in one step.
#if defined(__SSE2__)
inline __m128i stop_bytes16(__m128i v) {
  const __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  __m128i low = _mm_set1_epi8(0x20);
#if defined(__x86_64__) || defined(__i386__)
  // One compare; written plainly, the compiler turns it into three.
  asm("pcmpgtb %1, %0" : "+x"(low) : "x"(v));
#else
  low = _mm_cmpgt_epi8(low, v);
#endif
  return _mm_or_si128(stop, low);
}

inline unsigned stops16(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(stop_bytes16(v))); }

#if defined(__x86_64__) || defined(__i386__)
#define VRELL_SCANNER_AVX2 1
#endif
#endif

// Past the bytes of checked string text up to the next quote or backslash.
inline Byte skip_to_quote_or_escape(Byte p, Byte end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p != end && *p != '"' && *p != '\\') ++p;
  return p;
}

// Past one item of a string literal that needed a look, `p` on its first byte: a multibyte
// character or an escape. Null when the item is refused (a control character, a bad sequence).
inline Byte string_item(Byte p, Byte end, bool& escaped) {
  const unsigned char c = *p;
  if (c >= 0x80) return utf8_sequence(p, end) ? p : nullptr;
  if (c != '\\') return nullptr;  // a control character
  escaped = true;
  if (++p == end) return nullptr;
  switch (*p) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return p + 1;
    case 'u':
      break;
    default:
      return nullptr;
  }
  unsigned u1 = 0;
  if (!hex4(p + 1, end, u1)) return nullptr;
  p += 5;
  if (u1 >= 0xD800 && u1 <= 0xDFFF) {
    if (u1 > 0xDBFF) return nullptr;  // a trailing half alone
    unsigned u2 = 0;
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !hex4(p + 2, end, u2)) return nullptr;
    if (u2 < 0xDC00 || u2 > 0xDFFF) return nullptr;
    p += 6;
  }
  return p;
}

// The stops of [p, p + width) for fewer than 64 bytes: sixteen at a time, then the tail in one
// look at the sixteen bytes that end the text, when the literal (from `open`) holds that many.
// Else the tail's first stop alone, taken a byte at a time.
inline std::uint64_t stops_short(Byte& p, Byte end, Byte open, std::size_t& width) {
#if defined(__SSE2__)
  if (end - p >= 16) {
    width = 16;
    return stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  if (end - open >= 16) {
    width = static_cast<std::size_t>(end - p);
    if (width == 0) return 0;
    return stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16))) >> (16 - width);
  }
#else
  (void)open;
#endif
  while (p != end && kStringTable[*p] == kPlain) ++p;
  width = p == end ? 0 : 1;
  return width;
}

#if defined(__SSE2__)
struct Sse2Blocks {
  std::uint64_t stops64(Byte p) const {
    return static_cast<std::uint64_t>(stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))) |
           static_cast<std::uint64_t>(stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)))) << 16 |
           static_cast<std::uint64_t>(stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)))) << 32 |
           static_cast<std::uint64_t>(stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)))) << 48;
  }
};
#if defined(VRELL_SCANNER_AVX2)
// The compare operands live in registers for the whole literal, not rebuilt for each block.
struct Avx2Blocks {
  __m256i quote, backslash, space;
  __attribute__((target("avx2"))) Avx2Blocks()
      : quote(_mm256_set1_epi8('"')), backslash(_mm256_set1_epi8('\\')), space(_mm256_set1_epi8(0x20)) {
    // Opaque to the compiler, which would otherwise build them again inside the loop.
    asm("" : "+x"(quote), "+x"(backslash), "+x"(space));
  }
  __attribute__((target("avx2"))) __m256i stop_bytes(__m256i v) const {
    const __m256i stop = _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash));
    // Signed, below the space: the control characters and every byte from 0x80, in one compare
    // (written plainly, the compiler makes it two).
    __m256i low;
    asm("vpcmpgtb %1, %2, %0" : "=x"(low) : "x"(v), "x"(space));
    return _mm256_or_si256(stop, low);
  }
  __attribute__((target("avx2"))) std::uint64_t stops64(Byte p) const {
    const __m256i a = stop_bytes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    const __m256i b = stop_bytes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(a))) |
           static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(b))) << 32;
  }
};
#endif
#endif

// Past a string literal's closing quote (null when the literal is refused), and whether it holds
// an escape: returned in two registers.
struct StringEnd {
  Byte end = nullptr;
  bool escaped = false;
};

// The rest of a string literal from the first byte that needed a look: escapes, multibyte
// characters, the end. Returns past the closing quote, or null when the literal is refused.
// Prose breaks its lines with escapes every few dozen bytes: one look gives the stops of a whole
// block, and each item taken only clears its own bits, so the block is not looked at again.
template <typename Blocks>
inline StringEnd string_rest_blocks(Byte p, Byte end, Byte open) {
  const Blocks blocks;
  bool escaped = false;
  for (;;) {
    std::size_t width;
    std::uint64_t mask;
    if (end - p >= 64) {
      width = 64;
      mask = blocks.stops64(p);
    } else if (end - open >= 64) {
      // The tail in one look at the block that ends the text.
      width = static_cast<std::size_t>(end - p);
      if (width == 0) return {};
      mask = blocks.stops64(end - 64) >> (64 - width);
    } else {
      mask = stops_short(p, end, open, width);
    }
    if (mask == 0) {
      if (width == 0) return {};  // the text ended inside the literal
      p += width;
      continue;
    }
    // Each stop of the block in turn; an item may run past the block's end. Prose breaks its
    // lines with two-byte escapes, taken here with one look at a table.
    for (;;) {
      Byte q = p + __builtin_ctzll(mask);
      if (*q == '"') return {q + 1, escaped};
      if (*q == '\\' && end - q > 1 && kShortEscape[q[1]]) {
        escaped = true;
        q += 2;
      } else {
        q = string_item(q, end, escaped);
        if (q == nullptr) return {};
      }
      const auto taken = static_cast<std::size_t>(q - p);
      if (taken >= width) {
        p = q;
        break;
      }
      mask &= ~std::uint64_t{0} << taken;
      if (mask == 0) {
        p += width;
        break;
      }
    }
  }
}

#if defined(__SSE2__)
__attribute__((noinline)) StringEnd string_rest_sse2(Byte p, Byte end, Byte open) {
  return string_rest_blocks<Sse2Blocks>(p, end, open);
}
#if defined(VRELL_SCANNER_AVX2)
__attribute__((noinline, flatten, target("avx2"))) StringEnd string_rest_avx2(Byte p, Byte end, Byte open) {
  return string_rest_blocks<Avx2Blocks>(p, end, open);
}
#endif

// Chosen at the first call, which then replaces itself, so that later calls cost no check and no
// static initialiser has to run first.
using StringRest = StringEnd (*)(Byte, Byte, Byte);
StringEnd resolve_string_rest(Byte p, Byte end, Byte open);
constinit std::atomic<StringRest> chosen_string_rest{resolve_string_rest};

StringEnd resolve_string_rest(Byte p, Byte end, Byte open) {
  StringRest chosen = string_rest_sse2;
#if defined(VRELL_SCANNER_AVX2)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) chosen = string_rest_avx2;
#endif
  chosen_string_rest.store(chosen, std::memory_order_relaxed);
  return chosen(p, end, open);
}

inline StringEnd string_rest(Byte p, Byte end, Byte open) {
  return chosen_string_rest.load(std::memory_order_relaxed)(p, end, open);
}
#else
struct ByteBlocks {
  std::uint64_t stops64(Byte p) const {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < 64; ++i)
      if (kStringTable[p[i]] != kPlain) mask |= std::uint64_t{1} << i;
    return mask;
  }
};
__attribute__((noinline)) StringEnd string_rest(Byte p, Byte end, Byte open) {
  return string_rest_blocks<ByteBlocks>(p, end, open);
}
#endif

// Past a string literal whose opening quote is at `p`, or null when it is refused. Keys and short
// values end within sixteen bytes, which one look answers here; the rest (prose, escapes,
// multibyte characters) goes on out of line, a block at a time.
inline Byte string_end(Byte p, Byte end, bool& escaped) {
  escaped = false;
  Byte q = p + 1;
#if defined(__SSE2__)
  if (end - q >= 16) {
    const unsigned mask = stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
    if (mask != 0) {
      q += __builtin_ctz(mask);
      if (*q == '"') return q + 1;
    } else if (end - q >= 32) {
      // A name or a word a little longer: one more look before the block loop's call.
      q += 16;
      const unsigned more = stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
      if (more != 0) {
        q += __builtin_ctz(more);
        if (*q == '"') return q + 1;
      } else {
        q += 16;
      }
    } else {
      q += 16;
    }
  } else {
    while (q != end && kStringTable[*q] == kPlain) ++q;
    if (q != end && *q == '"') return q + 1;
  }
#else
  while (q != end && kStringTable[*q] == kPlain) ++q;
  if (q != end && *q == '"') return q + 1;
#endif
  const StringEnd rest = string_rest(q, end, p);
  escaped = rest.escaped;
  return rest.end;
}

// A number; `p` is on its first byte. The reader refuses a number whose decimal exponent, after
// shifting by the digits it holds, leaves 32 bits; that happens only for exponents near the limit,
// which the reader itself then decides.
inline Byte number_end(Byte p, Byte end) {
  Byte start = p;
  if (*p == '-') ++p;
  if (p == end || !is_digit(*p)) return nullptr;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && is_digit(*p)) ++p;
  }
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    while (p != end && is_digit(*p)) ++p;
  }
  if (p == end || (*p != 'e' && *p != 'E')) return p;
  ++p;
  if (p != end && (*p == '+' || *p == '-')) ++p;
  if (p == end || !is_digit(*p)) return nullptr;
  std::uint64_t exp = 0;
  while (p != end && is_digit(*p)) {
    exp = exp * 10 + static_cast<unsigned>(*p - '0');
    if (exp > INT_MAX) return nullptr;
    ++p;
  }
  auto digits = static_cast<std::uint64_t>(p - start);
  if (exp + digits + 1 < static_cast<std::uint64_t>(INT_MAX)) return p;
  std::string_view text(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  return parse(text).has_value() ? p : nullptr;
}

inline Byte literal_end(Byte p, Byte end, const char* word, std::size_t n) {
  if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return nullptr;
  return p + n;
}

// Past a string, number or literal starting at `p` (null when refused); its kind and, for a
// string, whether it holds an escape.
inline Byte scalar_end(Byte p, Byte end, Kind& kind, bool& escaped) {
  escaped = false;
  switch (*p) {
    case '"':
      kind = Kind::String;
      return string_end(p, end, escaped);
    case 't':
      kind = Kind::Bool;
      return literal_end(p, end, "true", 4);
    case 'f':
      kind = Kind::Bool;
      return literal_end(p, end, "false", 5);
    case 'n':
      kind = Kind::Null;
      return literal_end(p, end, "null", 4);
    default:
      kind = Kind::Number;
      if (*p != '-' && !is_digit(*p)) return nullptr;
      return number_end(p, end);
  }
}

// Skips one checked value without recursion.
Byte skip_value(Byte p, Byte end) {
  std::size_t depth = 0;
  do {
    unsigned char c = *p;
    if (c == '"') {
      ++p;
      for (;;) {
        p = skip_to_quote_or_escape(p, end);
        if (p == end || *p == '"') break;
        p = end - p > 2 ? p + 2 : end;
      }
      if (p != end) ++p;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++p;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
      ++p;
    } else if (c == ',' || c == ':' || is_blank(c)) {
      ++p;
    } else {
      while (p != end && *p != ',' && *p != '}' && *p != ']' && !is_blank(*p)) ++p;
    }
  } while (depth > 0 && p != end);
  return p;
}

// The kind of the checked value whose first byte is `c`: one load, as every recorded member asks.
constexpr std::array<Kind, 256> make_kind_table() {
  std::array<Kind, 256> t{};
  for (auto& kind : t) kind = Kind::Number;
  t['{'] = Kind::Object;
  t['['] = Kind::Array;
  t['"'] = Kind::String;
  t['t'] = Kind::Bool;
  t['f'] = Kind::Bool;
  t['n'] = Kind::Null;
  return t;
}
constexpr auto kKindTable = make_kind_table();

inline Kind kind_of(unsigned char c) { return kKindTable[c]; }

std::string_view view(Byte from, Byte to) {
  return {reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from)};
}

// What a recorded object's members go to: the top-level object's and an entry's to members_, a
// nested object's to nested_ with the object's first byte.
enum class Into { Top, Entry, Nested };

}  // namespace

struct Scanner::Walk {
  Scanner& scanner;
  // Without the blanks that end it, the text of a container ends with a closing brace or
  // bracket. Then no token but a closing one can take the last byte, and no run of blanks can
  // reach the end: past any other token at least one byte is left, which spares a bound check
  // before each look. Only past a closing token may the end have come.
  Byte end;
  std::size_t max_depth;
  std::size_t nested_levels;
  // The last string value met, from its opening quote to past its closing one.
  Byte last_string = nullptr;
  Byte last_string_end = nullptr;

  // Past an object or array at `p` whose values are not recorded, checked without recursion;
  // `depth` containers are open around it. Null when refused; may be the end.
  Byte skip(Byte p, std::size_t depth) {
    // The enclosing containers' kinds; the open one's stays in a register.
    char* const stack = scanner.stack_.data();
    std::size_t open = 0;
    bool object = false;
    bool escaped;
    Kind kind;
    unsigned char c;
  value:
    if (*p == '{') {
      if (depth + open >= max_depth) return nullptr;
      stack[open++] = object;
      object = true;
      ++p;
      if (*p == '"') goto key;
      p = past_inner_blanks(p);
      if (*p == '}') {
        ++p;
        goto close;
      }
      goto key;
    }
    if (*p == '[') {
      if (depth + open >= max_depth) return nullptr;
      stack[open++] = object;
      object = false;
      ++p;
      skip_inner_blank(p);
      if (*p == ']') {
        ++p;
        goto close;
      }
      goto value;
    }
    if (__builtin_expect(*p <= ' ', 0) && is_blank(*p)) {
      p = past_inner_blanks(p);
      goto value;
    }
    if (*p == '"') {
      last_string = p;
      p = string_end(p, end, escaped);
      if (p == nullptr) return nullptr;
      last_string_end = p;
    } else {
      p = scalar_end(p, end, kind, escaped);
      if (p == nullptr) return nullptr;
    }
  next:
    // A comma or the open container's closer; blanks are looked for only when neither is there.
    c = *p++;
    if (c == ',') {
      if (object) goto key;
      goto value;
    }
    if (c != (object ? '}' : ']')) {
      if (!is_blank(c)) return nullptr;
      p = past_inner_blanks(p);
      goto next;
    }
  close:
    object = stack[--open];
    if (open == 0) return p;
    if (p == end) return nullptr;
    goto next;
  key:
    if (!at_inner(p, '"')) return nullptr;
    p = string_end(p, end, escaped);
    if (p == nullptr) return nullptr;
    if (!at_inner(p, ':')) return nullptr;
    ++p;
    goto value;
  }

  // Past a recorded object whose opening brace is at `open`, with `depth` containers open
  // counting it; `level` is its place in the chain of nested objects (the top-level object's 1).
  template <Into into>
  Byte object(Byte open, std::size_t depth, std::size_t level) {
    Byte p = open + 1;
    if (*p != '"') {
      skip_inner_blank(p);
      if (*p == '}') return p + 1;
      if (*p != '"') return nullptr;
    }
    for (;;) {
      // On the key's opening quote.
      const Byte k = p;
      bool key_escaped;
      p = string_end(p, end, key_escaped);
      if (p == nullptr) return nullptr;
      const std::string_view key = view(k + 1, p - 1);
      if (!at_inner(p, ':')) return nullptr;
      ++p;
      Byte start;
      Kind kind;
      bool escaped = false;
    value:
      start = p;
      if (*p == '"') {
        kind = Kind::String;
        p = string_end(p, end, escaped);
        if (p == nullptr) return nullptr;
        last_string = start;
        last_string_end = p;
      } else if (*p == '{' || *p == '[') {
        if (*p == '{') {
          kind = Kind::Object;
          if (into != Into::Entry && level < nested_levels) {
            if (depth >= max_depth) return nullptr;
            p = object<Into::Nested>(p, depth + 1, level + 1);
          } else {
            p = skip(p, depth);
          }
        } else {
          kind = Kind::Array;
          p = skip(p, depth);
        }
        if (p == nullptr || p == end) return nullptr;
      } else {
        if (__builtin_expect(*p <= ' ', 0) && is_blank(*p)) {
          p = past_inner_blanks(p);
          goto value;
        }
        p = scalar_end(p, end, kind, escaped);
        if (p == nullptr) return nullptr;
      }
      // Built whole in place: a default member first written over costs a store a field.
      const MemberSpan member{key, view(start, p), kind, key_escaped, escaped};
      if constexpr (into == Into::Nested) {
        scanner.nested_.push_back(NestedMember{reinterpret_cast<const char*>(open), member});
      } else {
        scanner.members_.push_back(member);
      }
      // A comma or the closing brace; blanks are looked for only when neither is there.
      unsigned char c = *p++;
      if (__builtin_expect(c != ',', 0)) {
        if (c == '}') return p;
        if (!is_blank(c)) return nullptr;
        p = past_inner_blanks(p);
        c = *p++;
        if (c == '}') return p;
        if (c != ',') return nullptr;
      }
      if (!at_inner(p, '"')) return nullptr;
    }
  }

  // Past the top-level array whose opening bracket is at `open`, each entry recorded.
  Byte array(Byte open) {
    Byte p = open + 1;
    skip_inner_blank(p);
    if (*p == ']') return p + 1;
    for (;;) {
      const Byte start = p;
      const std::size_t first = scanner.members_.size();
      Kind kind;
      bool escaped;
      if (*p == '{' || *p == '[') {
        if (*p == '{') {
          kind = Kind::Object;
          if (max_depth <= 1) return nullptr;
          p = object<Into::Entry>(p, 2, 0);
        } else {
          kind = Kind::Array;
          p = skip(p, 1);
        }
        if (p == nullptr || p == end) return nullptr;
      } else {
        p = scalar_end(p, end, kind, escaped);
        if (p == nullptr) return nullptr;
        if (kind == Kind::String) {
          last_string = start;
          last_string_end = p;
        }
      }
      scanner.entries_.push_back(ScannedValue{kind, view(start, p), {}});
      scanner.entry_members_.emplace_back(first, scanner.members_.size() - first);
      skip_inner_blank(p);
      const unsigned char c = *p++;
      if (c == ']') return p;
      if (c != ',') return nullptr;
      skip_inner_blank(p);
    }
  }
};

bool Scanner::run(std::string_view text) {
  if (shaped_ && same_shape(text)) return true;
  shaped_ = false;
  Byte p = reinterpret_cast<Byte>(text.data());
  Byte end = p + text.size();
  members_.clear();
  entries_.clear();
  entry_members_.clear();
  nested_.clear();
  top_ = {};

  skip_blank(p, end);
  if (p == end) return false;
  Byte const top_start = p;
  if (*p != '{' && *p != '[') {
    bool escaped;
    p = scalar_end(p, end, top_.kind, escaped);
    if (p == nullptr) return false;
    top_.text = view(top_start, p);
    skip_blank(p, end);
    return p == end;
  }
  while (is_blank(end[-1])) --end;
  if ((end[-1] != '}' && end[-1] != ']') || max_depth_ == 0) return false;
  if (stack_.size() < max_depth_) stack_.resize(max_depth_);
  Walk walk{*this, end, max_depth_, nested_levels_};
  if (*p == '{') {
    p = walk.object<Into::Top>(p, 1, 1);
    if (p != end) return false;
    top_.kind = Kind::Object;
    top_.text = view(top_start, p);
    top_.members = members_;
    remember_shape(text, walk.last_string, walk.last_string_end);
    return true;
  }
  p = walk.array(p);
  if (p != end) return false;
  top_.kind = Kind::Array;
  top_.text = view(top_start, p);
  // Member spans point into members_, which has stopped growing.
  std::span<const MemberSpan> all(members_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto [first, count] = entry_members_[i];
    entries_[i].members = all.subspan(first, count);
  }
  remember_shape(text, walk.last_string, walk.last_string_end);
  return true;
}

namespace {

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// A head and tail longer than this are not kept: a frame's envelope is far shorter, and a text
// mostly made of other values gains little.
constexpr std::size_t kMaxShape = 1024;

}  // namespace

void Scanner::remember_shape(std::string_view text, const unsigned char* open, const unsigned char* past) {
  if (open == nullptr) return;
  const char* const data = text.data();
  const auto head = static_cast<std::size_t>(reinterpret_cast<const char*>(open) + 1 - data);
  const auto tail = static_cast<std::size_t>(data + text.size() - (reinterpret_cast<const char*>(past) - 1));
  if (head + tail > kMaxShape) return;
  head_.assign(data, head);
  tail_.assign(data + text.size() - tail, tail);
  recorded_ = address(data);
  body_ = text.size() - head - tail;
  shaped_ = true;
}

// The text is the last one accepted in full but for the body of that text's last string value:
// accepted if that body ends the string exactly where the kept tail begins (JSON reads what
// follows a string the same whatever the string held), and the records are those of the last
// text, moved to this one. The spans are moved as addresses: the last text may be gone.
bool Scanner::same_shape(std::string_view text) {
  const std::size_t head = head_.size();
  const std::size_t tail = tail_.size();
  if (text.size() < head + tail) return false;
  const char* const data = text.data();
  const char* const close = data + text.size() - tail;
  if (std::memcmp(data, head_.data(), head) != 0 || std::memcmp(close, tail_.data(), tail) != 0) return false;
  bool escaped;
  const Byte past = string_end(reinterpret_cast<Byte>(data + head - 1), reinterpret_cast<Byte>(data + text.size()), escaped);
  if (past != reinterpret_cast<Byte>(close) + 1) return false;

  const std::size_t body = text.size() - head - tail;
  // Unsigned arithmetic wraps, so that a shift or growth below zero needs no sign.
  const std::uintptr_t split = recorded_ + head;  // the last text's body began here
  const std::uintptr_t shift = address(data) - recorded_;
  const std::uintptr_t grow = body - body_;
  auto moved = [&](std::uintptr_t at) { return at + shift + (at >= split ? grow : 0); };
  auto move_view = [&](std::string_view& v) {
    const std::uintptr_t from = address(v.data());
    const std::uintptr_t to = moved(from + v.size());
    const std::uintptr_t start = moved(from);
    v = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(to - start));
  };
  auto move_member = [&](MemberSpan& m) {
    // The string itself, when recorded, holds an escape or not by its new body.
    if (address(m.value.data()) == split - 1) m.value_escaped = escaped;
    m.key = std::string_view(reinterpret_cast<const char*>(moved(address(m.key.data()))), m.key.size());
    move_view(m.value);
  };
  for (MemberSpan& m : members_) move_member(m);
  for (NestedMember& n : nested_) {
    n.parent = reinterpret_cast<const char*>(moved(address(n.parent)));
    move_member(n.member);
  }
  for (ScannedValue& entry : entries_) move_view(entry.text);
  move_view(top_.text);
  recorded_ = address(data);
  body_ = body;
  return true;
}

bool Scanner::accepts(std::string_view text) {
  if (run(text)) return true;
  shaped_ = false;
  members_.clear();
  entries_.clear();
  nested_.clear();
  top_ = {};
  return false;
}

std::expected<void, ParseError> Scanner::scan(std::string_view text) {
  if (accepts(text)) return {};
  // The reader names the fault; a failing frame is rare enough to read twice.
  ParseOptions options;
  options.max_depth = max_depth_;
  auto parsed = parse(text, options);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  ParseError err;
  err.message = "syntax error";
  return std::unexpected(std::move(err));
}

const MemberSpan* ScannedValue::find(std::string_view name) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key_is(name)) return &*it;
  }
  return nullptr;
}

bool MemberSpan::decoded_value_is(std::string_view expected) const { return decode_string(value) == expected; }

std::string_view MemberSpan::decoded_text(std::string& scratch) const {
  scratch = decode_string(value);
  return scratch;
}

std::string MemberSpan::decoded_key() const {
  if (!key_escaped) return std::string(key);
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted.push_back('"');
  quoted.append(key);
  quoted.push_back('"');
  return decode_string(quoted);
}

namespace {

void append_utf8(unsigned cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

unsigned hex4_checked(const char* p) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 4) | static_cast<unsigned>(hex_value(static_cast<unsigned char>(p[i])));
  return v;
}

}  // namespace

std::string decode_string(std::string_view literal) {
  std::string_view body = literal.substr(1, literal.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    char e = body[++i];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        unsigned cp = hex4_checked(body.data() + i + 1);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low = hex4_checked(body.data() + i + 3);
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(cp, out);
        break;
      }
      default:
        out.push_back(e);  // '"', '\\', '/'
    }
  }
  return out;
}

bool string_equals(std::string_view literal, std::string_view expected) {
  if (literal.size() < 2) return false;
  std::string_view body = literal.substr(1, literal.size() - 2);
  // An escape only shortens the text it stands for: the sizes alone settle most comparisons
  // (routing compares every frame's names with a few fixed ones), with no look for a backslash.
  if (body.size() < expected.size()) return false;
  if (body.size() == expected.size()) return body == expected && body.find('\\') == std::string_view::npos;
  if (body.find('\\') == std::string_view::npos) return false;
  return decode_string(literal) == expected;
}

MemberWalk::MemberWalk(std::string_view object_text)
    : p_(object_text.data()), end_(object_text.data() + object_text.size()) {
  // Past the opening brace.
  if (p_ != end_) ++p_;
}

std::optional<MemberSpan> MemberWalk::next() {
  Byte p = reinterpret_cast<Byte>(p_);
  Byte const end = reinterpret_cast<Byte>(end_);
  skip_blank(p, end);
  if (p != end && *p == ',') {
    ++p;
    skip_blank(p, end);
  }
  if (p == end || *p != '"') {
    p_ = end_;
    return std::nullopt;
  }
  MemberSpan m;
  Byte k = p;
  Byte key_end = skip_value(p, end);
  m.key = view(k + 1, key_end - 1);
  m.key_escaped = m.key.find('\\') != std::string_view::npos;
  p = key_end;
  skip_blank(p, end);
  ++p;  // ':'
  skip_blank(p, end);
  Byte v = p;
  p = skip_value(p, end);
  m.value = view(v, p);
  m.kind = kind_of(*v);
  m.value_escaped = m.kind == Kind::String && m.value.find('\\') != std::string_view::npos;
  p_ = reinterpret_cast<const char*>(p);
  return m;
}

ElementWalk::ElementWalk(std::string_view array_text)
    : p_(array_text.data()), end_(array_text.data() + array_text.size()) {
  // Past the opening bracket.
  if (p_ != end_) ++p_;
}

std::optional<std::string_view> ElementWalk::next() {
  Byte p = reinterpret_cast<Byte>(p_);
  Byte const end = reinterpret_cast<Byte>(end_);
  skip_blank(p, end);
  if (p != end && *p == ',') {
    ++p;
    skip_blank(p, end);
  }
  if (p == end || *p == ']') {
    p_ = end_;
    return std::nullopt;
  }
  Byte v = p;
  p = skip_value(p, end);
  p_ = reinterpret_cast<const char*>(p);
  return view(v, p);
}

std::size_t value_length(std::string_view text) {
  if (text.empty()) return 0;
  Byte p = reinterpret_cast<Byte>(text.data());
  return static_cast<std::size_t>(skip_value(p, p + text.size()) - p);
}

}  // namespace base::json
