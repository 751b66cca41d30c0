#include "bridge/context/env.hpp"

#include <cstdlib>

#include "base/text/text.hpp"

namespace bridge::context {

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  std::string text(value);
  if (!base::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

Lookup process_env() {
  return [](std::string_view name) { return env_var(name); };
}

std::optional<std::string> env_nonblank(std::string_view name) {
  auto value = env_var(name);
  if (!value) return std::nullopt;
  auto trimmed = base::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace bridge::context
