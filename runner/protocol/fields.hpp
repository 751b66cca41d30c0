#pragma once
// Strict conversion of the members of a backend command, in the JSON reader's wording.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/protocol/json_text.hpp"

namespace runner::protocol::fields {

template <class T>
using Read = std::expected<T, std::string>;

Read<std::string> string(const Node& n);
Read<bool> boolean(const Node& n);
Read<std::uint32_t> u32(const Node& n);
Read<std::uint64_t> u64(const Node& n);
Read<std::vector<std::string>> string_list(const Node& n);
// An object of strings; a repeated key keeps its last value.
Read<std::map<std::string, std::string>> string_map(const Node& n);
// A string naming one of `names`, or an object with exactly one such name whose value is null or
// an empty object; returns the index of the name.
Read<std::size_t> variant(const Node& n, std::span<const std::string_view> names);

// Walks the members of one record: each listed member is converted as it is met (by `convert`,
// given its index), a listed member met twice is refused, an unlisted one is skipped or refused.
class Walk {
 public:
  Walk(std::span<const std::string_view> names, bool refuse_unlisted)
      : names_(names), refuse_unlisted_(refuse_unlisted), seen_(names.size(), false) {}

  template <class Convert>
  Read<void> members(const std::vector<std::pair<std::string, Node>>& members, Convert&& convert) {
    for (const auto& [key, value] : members) {
      std::size_t index = find(key);
      if (index == names_.size()) {
        if (refuse_unlisted_) return std::unexpected(unknown(key));
        continue;
      }
      if (seen_[index]) return std::unexpected(duplicate(index));
      seen_[index] = true;
      Read<void> r = convert(index, value);
      if (!r) return r;
    }
    return {};
  }

  bool seen(std::size_t index) const { return seen_[index]; }
  // Fails with the missing-field text for the first listed index that was not seen.
  Read<void> require(std::initializer_list<std::size_t> indexes) const;

 private:
  std::size_t find(std::string_view key) const;
  std::string unknown(std::string_view key) const;
  std::string duplicate(std::size_t index) const;

  std::span<const std::string_view> names_;
  bool refuse_unlisted_;
  std::vector<bool> seen_;
};

}  // namespace runner::protocol::fields
