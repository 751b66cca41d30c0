#include "runner/protocol/fields.hpp"

#include "sdk/types/wording.hpp"

namespace runner::protocol::fields {

namespace {

using base::json::Kind;
namespace words = sdk::types;

template <class T>
Read<T> type_error(const Node& n, std::string_view expected) {
  return std::unexpected(words::invalid_type(n.describe(), expected));
}

Read<std::uint64_t> unsigned_in(const Node& n, std::uint64_t max, std::string_view expected) {
  if (n.kind != Kind::Number) return type_error<std::uint64_t>(n, expected);
  auto c = words::classify(base::json::Number(n.text));
  switch (c.kind) {
    case words::NumberClass::Kind::Unsigned:
      if (c.u <= max) return c.u;
      return std::unexpected(words::invalid_value(n.describe(), expected));
    case words::NumberClass::Kind::Signed:
      return std::unexpected(words::invalid_value(n.describe(), expected));
    case words::NumberClass::Kind::Float:
      break;
  }
  return type_error<std::uint64_t>(n, expected);
}

}  // namespace

Read<std::string> string(const Node& n) {
  if (n.kind != Kind::String) return type_error<std::string>(n, "a string");
  return n.text;
}

Read<bool> boolean(const Node& n) {
  if (n.kind != Kind::Bool) return type_error<bool>(n, "a boolean");
  return n.boolean;
}

Read<std::uint32_t> u32(const Node& n) {
  auto v = unsigned_in(n, UINT32_MAX, "u32");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

Read<std::uint64_t> u64(const Node& n) { return unsigned_in(n, UINT64_MAX, "u64"); }

Read<std::vector<std::string>> string_list(const Node& n) {
  if (n.kind != Kind::Array) return type_error<std::vector<std::string>>(n, "a sequence");
  std::vector<std::string> out;
  out.reserve(n.items.size());
  for (const Node& item : n.items) {
    auto s = string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Read<std::map<std::string, std::string>> string_map(const Node& n) {
  if (n.kind != Kind::Object) return type_error<std::map<std::string, std::string>>(n, "a map");
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : n.members) {
    auto s = string(value);
    if (!s) return std::unexpected(s.error());
    out[key] = std::move(*s);
  }
  return out;
}

Read<std::size_t> variant(const Node& n, std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name) -> Read<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(words::unknown_variant(name, names));
  };
  if (n.kind == Kind::String) return lookup(n.text);
  if (n.kind != Kind::Object) return type_error<std::size_t>(n, "string or map");
  if (n.members.size() != 1) return std::unexpected(words::invalid_value("map", "map with a single key"));
  const auto& [name, value] = n.members.front();
  auto index = lookup(name);
  if (!index) return index;
  bool unit = value.kind == Kind::Null || (value.kind == Kind::Object && value.members.empty());
  if (!unit) return type_error<std::size_t>(value, "unit");
  return index;
}

Read<void> Walk::require(std::initializer_list<std::size_t> indexes) const {
  for (std::size_t i : indexes)
    if (!seen_[i]) return std::unexpected(words::missing_field(names_[i]));
  return {};
}

std::size_t Walk::find(std::string_view key) const {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == key) return i;
  return names_.size();
}

std::string Walk::unknown(std::string_view key) const { return words::unknown_field(key, names_); }
std::string Walk::duplicate(std::size_t index) const { return words::duplicate_field(names_[index]); }

}  // namespace runner::protocol::fields
