/*
 * Numbers stay as text and are interpreted on demand: exact_integer works on the decimal digits
 * for as_int and as_uint, while as_double parses the text as floating point. The factories go the
 * other way and produce the text. Object is a plain vector searched from the front, and its
 * setters look for the key before inserting, which keeps names unique. The pointers and references
 * it hands out point into that vector, so a later insertion or removal can invalidate them.
 * Value's checked accessors build on the if_ pointers and throw on a mismatch, whereas its find
 * returns null.
 */
#include "base/json/value.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace base::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parts of a number text that has already been checked against the JSON grammar.
struct Decimal {
  bool negative = false;
  std::string_view integer;   // digits before the point
  std::string_view fraction;  // digits after the point, may be empty
  bool exponent_negative = false;
  std::string_view exponent;  // digits of the exponent, may be empty
};

// Slices without validating, and the parts are views, so the text must outlive the result.
// "-12.50e+3" gives negative, "12", "50" and "3".
Decimal split(std::string_view t) {
  Decimal d;
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::size_t start = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  d.integer = t.substr(start, i - start);
  if (i < t.size() && t[i] == '.') {
    start = ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
    d.fraction = t.substr(start, i - start);
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      d.exponent_negative = t[i] == '-';
      ++i;
    }
    d.exponent = t.substr(i);
  }
  return d;
}

// The exact integer magnitude of the number, or nothing when it has a fractional part or does not
// fit in 64 bits. Works on the decimal digits so that "1e0", "1.0" and "10e-1" count as 1.
std::optional<std::pair<bool, std::uint64_t>> exact_integer(std::string_view text) {
  Decimal d = split(text);
  std::string digits;
  digits.reserve(d.integer.size() + d.fraction.size());
  // With the point dropped, the value is these digits times ten to the power of the exponent minus
  // the fraction's length.
  digits.append(d.integer).append(d.fraction);
  std::size_t first = digits.find_first_not_of('0');
  // Zero is settled here whatever its exponent; the sign is kept, so "-0" gives true and 0.
  if (first == std::string::npos) return std::pair{d.negative, std::uint64_t{0}};
  // Without leading zeros the digit count reflects the magnitude, which the length test below
  // relies on.
  digits.erase(0, first);

  // Exponent saturated well above anything that can still give a 64-bit integer.
  constexpr long long kCap = 1'000'000;
  long long exp = 0;
  for (char c : d.exponent) {
    exp = exp * 10 + (c - '0');
    // Stopping at the cap keeps a very long exponent from overflowing `exp`.
    if (exp > kCap) {
      exp = kCap;
      break;
    }
  }
  if (d.exponent_negative) exp = -exp;
  exp -= static_cast<long long>(d.fraction.size());

  // Each trailing zero cancels one negative power of ten. "1.50e1" starts as "150" with -1 and
  // becomes "15" with 0, so it counts as 15; "1.5" stays at -1 and is refused.
  while (exp < 0 && !digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exp;
  }
  if (exp < 0) return std::nullopt;
  // The largest 64-bit value has 20 digits. This also bounds the loop that appends zeros, so
  // "1e1000000" costs nothing.
  if (static_cast<long long>(digits.size()) + exp > 20) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto push = [&](unsigned digit) {
    // Rearranged from v * 10 + digit <= kMax so that the test itself cannot overflow.
    if (v > (kMax - digit) / 10) return false;
    v = v * 10 + digit;
    return true;
  };
  for (char c : digits) {
    if (!push(static_cast<unsigned>(c - '0'))) return std::nullopt;
  }
  for (long long k = 0; k < exp; ++k) {
    if (!push(0)) return std::nullopt;
  }
  return std::pair{d.negative, v};
}

}  // namespace

std::optional<Number> Number::from_text(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size()) return std::nullopt;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < t.size() && is_digit(t[i])) ++i;
  } else {
    return std::nullopt;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == start) return std::nullopt;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == start) return std::nullopt;
  }
  // Anything left over is a fault. This is what refuses "01", because a leading zero ends the
  // integer part at once.
  if (i != t.size()) return std::nullopt;
  return Number(std::string(t));
}

Number Number::from_int(std::int64_t v) {
  // The longest result, the minimum with its sign, takes 20 characters, so the conversion cannot
  // run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Number(std::string(buf, r.ptr));
}

Number Number::from_uint(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Number(std::string(buf, r.ptr));
}

// The ECMAScript Number::toString layout over the shortest round-trip digits.
Number Number::from_double(double v) {
  if (!std::isfinite(v)) throw std::domain_error("non-finite number has no JSON form");
  if (v == 0) return Number("0");
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  // An `e` beyond index 1 means there is a point at index 1 to leave out: "1.5e+02" gives the
  // digits "15", "1e+02" just "1".
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exp10 = 0;
  // from_chars accepts a minus but not a plus, so only the plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  int k = static_cast<int>(digits.size());
  // For 150 the digits are "15" and exp10 is 2, so k is 2 and n is 3: the first branch adds one
  // zero. For 1.5, n is 1 and the point goes inside the digits.
  int n = exp10 + 1;  // position of the decimal point relative to the digits

  std::string out;
  if (negative) out.push_back('-');
  if (k <= n && n <= 21) {
    out.append(digits).append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n)).push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.000001 has n = -5 and gets five zeros after the point; 0.0000001 has n = -6 and falls
    // through to "1e-7".
    out.append("0.").append(static_cast<std::size_t>(-n), '0').append(digits);
  } else {
    out.push_back(digits[0]);
    if (k > 1) out.append(".").append(digits, 1);
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    out.append(std::to_string(n - 1 < 0 ? -(n - 1) : n - 1));
  }
  return Number(std::move(out));
}

// Judges the spelling, not the value: "1e2" is false here although as_int returns 100 for it.
bool Number::is_integer() const { return text_.find_first_of(".eE") == std::string::npos; }

std::optional<std::int64_t> Number::as_int() const {
  auto r = exact_integer(text_);
  if (!r) return std::nullopt;
  auto [negative, mag] = *r;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (mag > kMax) return std::nullopt;
    return static_cast<std::int64_t>(mag);
  }
  // The negative side reaches one further than the positive. That extra magnitude, 2^63, does not
  // fit in int64_t before negation, so the minimum is returned directly.
  if (mag > kMax + 1) return std::nullopt;
  if (mag == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(mag);
}

std::optional<std::uint64_t> Number::as_uint() const {
  auto r = exact_integer(text_);
  if (!r) return std::nullopt;
  auto [negative, mag] = *r;
  // A negative zero still counts as 0.
  if (negative && mag != 0) return std::nullopt;
  return mag;
}

double Number::as_double() const {
  double v = 0;
  const char* first = text_.data();
  const char* last = first + text_.size();
  auto r = std::from_chars(first, last, v);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow and underflow; tell them apart by the exponent.
    Decimal d = split(text_);
    bool huge = !d.exponent_negative || d.exponent.empty();
    double mag = huge ? std::numeric_limits<double>::infinity() : 0.0;
    return d.negative ? -mag : mag;
  }
  return v;
}

// Members -------------------------------------------------------------------------------------

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  // Going through set makes a repeated name overwrite the earlier member, so the reserved size is
  // an upper bound.
  for (const auto& m : members) set(m.first, m.second);
}

Value* Object::find(std::string_view key) {
  for (auto& m : members_) {
    if (m.first.size() == key.size() && m.first == key) return &m.second;
  }
  return nullptr;
}

// Shares the loop above; the cast is sound because that function modifies nothing.
const Value* Object::find(std::string_view key) const { return const_cast<Object*>(this)->find(key); }

Value& Object::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return *v;
  }
  members_.emplace_back(std::move(key), std::move(value));
  return members_.back().second;
}

Value& Object::set_front(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return *v;
  }
  return members_.emplace(members_.begin(), std::move(key), std::move(value))->second;
}

Value& Object::set_before(std::string_view before, std::string key, Value value) {
  // An existing member is updated where it stands, and `before` is then ignored, even if the
  // member comes after it.
  if (Value* v = find(key)) {
    *v = std::move(value);
    return *v;
  }
  auto at = members_.begin();
  while (at != members_.end() && at->first != before) ++at;
  return members_.emplace(at, std::move(key), std::move(value))->second;
}

std::optional<Value> Object::erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      // Moved out first, because erasing shifts the later members down over this slot.
      Value v = std::move(it->second);
      members_.erase(it);
      return v;
    }
  }
  return std::nullopt;
}

Value& Object::operator[](std::string_view key) {
  // Even a plain read of an absent name adds a member; use find to look without changing the
  // object.
  if (Value* v = find(key)) return *v;
  members_.emplace_back(std::string(key), Value());
  return members_.back().second;
}

// Values --------------------------------------------------------------------------------------

Value::Value(double d) {
  // `v_` starts as null and stays so for infinities and NaN, which from_double would refuse by
  // throwing.
  if (std::isfinite(d)) v_ = Number::from_double(d);
}

namespace {
// Being noreturn lets the accessors below end without a return statement.
[[noreturn]] void wrong_kind(const char* wanted) {
  throw std::logic_error(std::string("JSON value is not ") + wanted);
}
}  // namespace

bool Value::as_bool() const {
  if (auto p = if_bool()) return *p;
  wrong_kind("a boolean");
}
const Number& Value::as_number() const {
  if (auto p = if_number()) return *p;
  wrong_kind("a number");
}
const std::string& Value::as_string() const {
  if (auto p = if_string()) return *p;
  wrong_kind("a string");
}
std::string& Value::as_string() {
  if (auto p = if_string()) return *p;
  wrong_kind("a string");
}
const Array& Value::as_array() const {
  if (auto p = if_array()) return *p;
  wrong_kind("an array");
}
Array& Value::as_array() {
  if (auto p = if_array()) return *p;
  wrong_kind("an array");
}
const Object& Value::as_object() const {
  if (auto p = if_object()) return *p;
  wrong_kind("an object");
}
Object& Value::as_object() {
  if (auto p = if_object()) return *p;
  wrong_kind("an object");
}

// Null covers both a non-object and an absent member, while a member that holds JSON null gives a
// valid pointer.
const Value* Value::find(std::string_view key) const {
  auto o = if_object();
  return o ? o->find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
  auto o = if_object();
  return o ? o->find(key) : nullptr;
}

}  // namespace base::json
