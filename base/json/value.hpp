#pragma once
// The one JSON document type of the system. Objects keep their members in read order (a repeated
// member keeps its first position and its last value) and numbers keep their written text, so a
// value read and written again is the same text minus insignificant whitespace.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace base::json {

class Value;

namespace detail {
struct ObjectAccess;

// Integer types a Value holds as a number; bool and the character types are left out so that
// `Value('x')` and `Value(true)` never turn into numbers by accident.
template <class T>
concept JsonInteger = std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool> &&
                      !std::same_as<std::remove_cv_t<T>, char> && !std::same_as<std::remove_cv_t<T>, wchar_t> &&
                      !std::same_as<std::remove_cv_t<T>, char8_t> && !std::same_as<std::remove_cv_t<T>, char16_t> &&
                      !std::same_as<std::remove_cv_t<T>, char32_t>;
}  // namespace detail

enum class Kind { Null, Bool, Number, String, Array, Object };

// A number as it was written ("1", "1.0", "1e0", "-0", "12345678901234567890123").
class Number {
 public:
  Number() : text_("0") {}
  // `text` must be a valid JSON number; from_text checks, the constructor trusts the caller.
  explicit Number(std::string text) : text_(std::move(text)) {}
  static std::optional<Number> from_text(std::string_view text);
  static Number from_int(std::int64_t v);
  static Number from_uint(std::uint64_t v);
  // Shortest round-trip text, as JSON.stringify writes it (-0 as "0"). Non-finite values have no
  // JSON form and throw std::domain_error; Value(double) turns them into null instead.
  static Number from_double(double v);
  template <detail::JsonInteger T>
  static Number from_integer(T v) {
    if constexpr (std::is_signed_v<T>) {
      return from_int(static_cast<std::int64_t>(v));
    } else {
      return from_uint(static_cast<std::uint64_t>(v));
    }
  }

  const std::string& text() const { return text_; }
  bool is_integer() const;  // no fraction and no exponent in the written text
  std::optional<std::int64_t> as_int() const;    // exact integers only ("1.0" and "1e0" count)
  std::optional<std::uint64_t> as_uint() const;  // exact non-negative integers only
  double as_double() const;

  friend bool operator==(const Number& a, const Number& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

using Array = std::vector<Value>;

// Members in insertion order with lookup by name.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  // Sets the value; an existing member keeps its position, a new one goes to the end.
  Value& set(std::string key, Value value);
  // Inserts at the front, or replaces in place when the member exists.
  Value& set_front(std::string key, Value value);
  // Inserts before the member `before` (at the end when it is absent), or replaces in place.
  Value& set_before(std::string_view before, std::string key, Value value);
  // Removes the member; returns its value.
  std::optional<Value> erase(std::string_view key);
  Value& operator[](std::string_view key);  // inserts null when absent

  const std::vector<Member>& members() const { return members_; }
  void reserve(std::size_t n) { members_.reserve(n); }

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend struct detail::ObjectAccess;
  std::vector<Member> members_;
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(Number n) : v_(std::move(n)) {}
  // Every integer type (int, long long, unsigned, std::size_t, ...) without ambiguity.
  template <detail::JsonInteger T>
  Value(T i) : v_(Number::from_integer(i)) {}
  Value(double d);  // non-finite values become null, as JSON.stringify writes them
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Pointers are null when the kind differs.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const Number* if_number() const { return std::get_if<Number>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Checked accessors: throw std::logic_error when the kind differs (an invariant, not input).
  bool as_bool() const;
  const Number& as_number() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Member lookup on an object; null when this is not an object or the member is absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace base::json
