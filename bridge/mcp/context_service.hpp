#pragma once
// The agent's context from the backend's persona resolver: the effective SOUL and USER texts and
// the persona view, with local override files in debug mode.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/context/env.hpp"
#include "sdk/config/secret.hpp"

namespace bridge::mcp {

enum class ContextQuery { Soul, User, Persona };

// The tool name, used as the label of log lines and override reads.
std::string_view context_label(ContextQuery query);

inline constexpr std::uint64_t kContextFileCap = 262144;

class ContextService {
 public:
  // Never fails: a failed base derivation is kept and reported by every call.
  static ContextService from_env(const context::Lookup& lookup, std::string_view key);

  // The validated persona resolution.
  boost::asio::awaitable<base::Result<base::json::Value>> fetch() const;
  // A JSON string for Soul and User, the persona view for Persona.
  boost::asio::awaitable<base::Result<base::json::Value>> read(ContextQuery query, bool debug) const;
  // The text of one override file of the context directory, or nothing.
  std::optional<std::string> local_override(std::string_view file, std::string_view label) const;

  const std::optional<std::filesystem::path>& directory() const { return directory_; }

 private:
  sdk::config::SecretString key_;
  std::optional<std::filesystem::path> directory_;
  base::Result<std::string> base_ = base::fail("no agents base");
};

}  // namespace bridge::mcp
