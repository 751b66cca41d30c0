#pragma once
// Environment lookups. A variable that is unset or whose value is not valid UTF-8 counts as
// absent. Functions that take a Lookup can be driven by a table in tests.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::context {

using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, read at each call.
std::optional<std::string> env_var(std::string_view name);
Lookup process_env();

// The value trimmed of Unicode white space; absent when unset, not UTF-8 or blank.
std::optional<std::string> env_nonblank(std::string_view name);

}  // namespace bridge::context
