#include "bridge/mcp/context_service.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/net/http_client.hpp"
#include "bridge/context/agents_base.hpp"
#include "bridge/context/overrides.hpp"

namespace bridge::mcp {

namespace asio = boost::asio;
using base::json::Value;

namespace {

void backend_fresh(std::string_view label) {
  base::log::info(context::kLogTarget, fmt::format("{} {} source=backend-fresh", context::kLogPrefix, label));
}

bool valid_resolution(const Value& value) {
  const auto* object = value.if_object();
  if (!object) return false;
  const Value* agent = object->find("agent_id");
  const Value* soul = object->find("soul");
  const Value* user = object->find("user");
  const Value* persona = object->find("persona");
  if (!agent || !agent->is_string() || !soul || !soul->is_string() || !user || !user->is_object()) return false;
  const Value* profile = user->find("profile");
  if (!profile || !profile->is_string()) return false;
  return !persona || persona->is_null() || persona->is_object();
}

}  // namespace

std::string_view context_label(ContextQuery query) {
  switch (query) {
    case ContextQuery::Soul:
      return "vrell_soul";
    case ContextQuery::User:
      return "vrell_user";
    case ContextQuery::Persona:
      break;
  }
  return "vrell_persona_resolve";
}

ContextService ContextService::from_env(const context::Lookup& lookup, std::string_view key) {
  ContextService service;
  service.directory_ = context::resolve_dir(lookup);
  service.base_ = context::agents_base(lookup);
  service.key_ = sdk::config::SecretString(key);
  return service;
}

asio::awaitable<base::Result<Value>> ContextService::fetch() const {
  if (!base_) co_return base::fail(base_.error().message());
  base::net::HttpRequest request;
  request.url = *base_ + "/personas/resolve";
  request.headers.add("Authorization", "Bearer " + std::string(key_.expose()));
  base::net::HttpOptions options;
  options.timeout = std::chrono::seconds(30);
  options.max_redirects = 0;
  options.proxy_from_environment = false;
  auto reply = co_await base::net::fetch(std::move(request), options);
  if (!reply) {
    if (reply.error().kind == base::net::NetErrorKind::BodyTooLarge) co_return base::fail("Invalid persona resolution JSON");
    co_return base::fail("Persona resolution read failed");
  }
  if (reply->status < 200 || reply->status > 299)
    co_return base::fail(fmt::format("Persona resolution HTTP {}", reply->status));
  auto parsed = base::json::parse(reply->body);
  if (!parsed) co_return base::fail("Invalid persona resolution JSON");
  if (!valid_resolution(*parsed)) co_return base::fail("Invalid persona resolution payload");
  co_return std::move(*parsed);
}

std::optional<std::string> ContextService::local_override(std::string_view file, std::string_view label) const {
  if (!directory_) return std::nullopt;
  return context::read_override(*directory_ / std::string(file), kContextFileCap, label);
}

asio::awaitable<base::Result<Value>> ContextService::read(ContextQuery query, bool debug) const {
  auto fetched = co_await fetch();
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  const auto& resolution = fetched->as_object();
  const std::string& soul = resolution.find("soul")->as_string();
  const Value& user = *resolution.find("user");
  const std::string& profile = user.find("profile")->as_string();
  const Value* persona = resolution.find("persona");
  const bool selected = persona && persona->is_object();
  const std::string_view soul_file = selected ? "PERSONA.md" : "SOUL.md";
  const std::string_view label = context_label(query);

  auto effective = [&](std::string_view file, const std::string& backend) -> Value {
    if (debug) {
      if (auto text = local_override(file, label)) return Value(std::move(*text));
    }
    backend_fresh(label);
    return Value(backend);
  };

  switch (query) {
    case ContextQuery::Soul:
      co_return effective(soul_file, soul);
    case ContextQuery::User:
      co_return effective("USER.md", profile);
    case ContextQuery::Persona:
      break;
  }
  base::json::Object view;
  view.set("agent_id", *resolution.find("agent_id"));
  view.set("user", user);
  std::optional<std::string> soul_override = debug ? local_override(soul_file, label) : std::nullopt;
  const bool soul_local = soul_override.has_value();
  view.set("soul", soul_local ? Value(std::move(*soul_override)) : Value(soul));
  view.set("persona", persona ? *persona : Value());
  std::optional<std::string> user_override = debug ? local_override("USER.md", label) : std::nullopt;
  const bool user_local = user_override.has_value();
  view["user"].as_object().set("profile", user_local ? Value(std::move(*user_override)) : Value(profile));
  if (!(soul_local && user_local)) backend_fresh(label);
  co_return Value(std::move(view));
}

}  // namespace bridge::mcp
