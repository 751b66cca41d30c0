#pragma once
// An ordered header list: names keep their case and order as given; lookup ignores ASCII case.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::net {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> list) : list_(list) {}

  void add(std::string name, std::string value) { list_.push_back({std::move(name), std::move(value)}); }
  // Replaces every header of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  bool operator==(const Headers&) const = default;

 private:
  std::vector<Header> list_;
};

bool iequals(std::string_view a, std::string_view b);

// A header value may hold no control byte but tab (CR and LF above all: they would split the
// header). Bytes of 128 and above are allowed.
bool valid_header_value(std::string_view value);
// A header name is an HTTP token.
bool valid_header_name(std::string_view name);

}  // namespace base::net
