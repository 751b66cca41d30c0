// The option step of a relay conversation's set-up: the relay launch's model, effort level and
// native mode applied to the new session through the options the agent advertises.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/json/json.hpp"
#include "bridge/chat/acp.hpp"

namespace bridge::chat {

namespace {

namespace asio = boost::asio;
using base::json::Object;
using base::json::Value;

// Accepts null so that the result of a find can be passed in unchecked; a missing or non-string
// field simply does not match.
bool string_equal(const Value* v, std::string_view text) { return v && v->is_string() && v->as_string() == text; }

// An options array offering `value`, directly or one level of grouping down.
bool offers(const Value& entry, std::string_view value) {
  const Value* options = entry.find("options");
  if (!options || !options->is_array()) return false;
  for (const Value& option : options->as_array()) {
    if (string_equal(option.find("value"), value)) return true;
    const Value* group = option.find("options");
    if (!group || !group->is_array()) continue;
    for (const Value& inner : group->as_array())
      if (string_equal(inner.find("value"), value)) return true;
  }
  return false;
}

// The returned pointer refers into `created` and is valid only as long as it. For "mode" an entry
// must also offer the value, since a null here lets configure try the session's native modes
// instead; for other ids the value is not checked.
const Value* find_option(const Value& created, std::string_view id, std::string_view value) {
  const Value* options = created.find("configOptions");
  if (!options || !options->is_array() || options->as_array().empty()) return nullptr;
  const auto& entries = options->as_array();
  if (id == "mode") {
    for (const Value& entry : entries) {
      const bool named = string_equal(entry.find("category"), "mode") || string_equal(entry.find("id"), "mode");
      if (named && offers(entry, value)) return &entry;
    }
    return nullptr;
  }
  // Two passes, so a category match anywhere beats an id match: for "model", an entry with id
  // "model" in first place loses to a later one whose category is "model".
  for (const Value& entry : entries)
    if (string_equal(entry.find("category"), id)) return &entry;
  for (const Value& entry : entries)
    if (string_equal(entry.find("id"), id)) return &entry;
  return nullptr;
}

bool mode_available(const Value& created, std::string_view value) {
  const Value* modes = created.find("modes");
  const Value* available = modes ? modes->find("availableModes") : nullptr;
  if (!available || !available->is_array()) return false;
  for (const Value& mode : available->as_array())
    if (string_equal(mode.find("id"), value)) return true;
  return false;
}

}  // namespace

// Applies the options in order, one request at a time, and stops at the first failure; options
// already set stay set. `created` is read again after each await, so the caller must keep it alive
// until the coroutine ends.
asio::awaitable<Result<void>> Client::configure(std::string native, OptionPairs options, const Value& created) {
  for (auto& [id, requested] : options) {
    if (!requested) continue;
    if (const Value* option = find_option(created, id, *requested)) {
      // The agent already has this value, so no request is sent: "high" requested with a
      // currentValue of "high" moves on to the next option.
      if (string_equal(option->find("currentValue"), *requested)) continue;
      const Value* config_id = option->find("id");
      Value params = Object{{"sessionId", native}, {"configId", config_id ? *config_id : Value()}, {"value", *requested}};
      auto set = co_await call("session/set_config_option", std::move(params));
      if (!set) co_return std::unexpected(std::move(set.error()));
      continue;
    }
    // Reached only when no config option matched; mode alone has this second route, through the
    // modes listed at session creation.
    if (id == "mode" && mode_available(created, *requested)) {
      Value params = Object{{"sessionId", native}, {"modeId", *requested}};
      auto set = co_await call("session/set_mode", std::move(params));
      if (!set) co_return std::unexpected(std::move(set.error()));
      continue;
    }
    // A requested value with nowhere to go fails the set-up rather than leaving the session on
    // another setting unnoticed.
    co_return fail(AcpError::configuration(id));
  }
  co_return Result<void>{};
}

}  // namespace bridge::chat
