#include "sdk/runners/runners.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "sdk/types/wording.hpp"

namespace sdk::runners {

namespace {

using base::json::Value;
namespace words = sdk::types;
template <class T>
using Read = std::expected<T, std::string>;

Read<std::string> text(const Value& v) {
  if (const auto* s = v.if_string()) return *s;
  return std::unexpected(words::invalid_type(words::describe(v), "a string"));
}

Read<std::vector<std::string>> text_list(const Value& v) {
  const auto* a = v.if_array();
  if (!a) return std::unexpected(words::invalid_type(words::describe(v), "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : *a) {
    auto s = text(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Members of a record, all required, read in document order (object) or declared order (array).
template <std::size_t N, class Set>
Read<void> read_members(const Value& v, std::string_view record, const std::array<std::string_view, N>& names,
                        Set&& set) {
  if (const auto* o = v.if_object()) {
    std::array<bool, N> seen{};
    for (const auto& [key, value] : *o) {
      for (std::size_t i = 0; i < N; ++i) {
        if (names[i] != key) continue;
        seen[i] = true;
        if (auto r = set(i, value); !r) return r;
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i]) return std::unexpected(words::missing_field(names[i]));
    return {};
  }
  if (const auto* a = v.if_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= a->size()) {
        return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", a->size(), record, N));
      }
      if (auto r = set(i, (*a)[i]); !r) return r;
    }
    if (a->size() > N) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", a->size()));
    return {};
  }
  return std::unexpected(words::invalid_type(words::describe(v), fmt::format("struct {}", record)));
}

template <class T>
Read<void> assign(T& target, Read<T> value) {
  if (!value) return std::unexpected(value.error());
  target = std::move(*value);
  return {};
}

Read<RunnerPlatform> read_platform(const Value& v) {
  RunnerPlatform p;
  constexpr std::array<std::string_view, 2> kNames = {"os", "arch"};
  auto r = read_members(v, "RunnerPlatform", kNames,
                        [&](std::size_t i, const Value& m) { return assign(i == 0 ? p.os : p.arch, text(m)); });
  if (!r) return std::unexpected(r.error());
  return p;
}

}  // namespace

base::json::Value RunnerRegisterRequest::to_value() const {
  base::json::Object o;
  if (runner_id) o.set("runner_id", *runner_id);
  o.set("name", name);
  base::json::Array t;
  for (const auto& tag : tags) t.emplace_back(tag);
  o.set("tags", std::move(t));
  o.set("version", version);
  base::json::Object p;
  p.set("os", platform.os);
  p.set("arch", platform.arch);
  o.set("platform", std::move(p));
  return o;
}

std::expected<Runner, std::string> read_runner(std::string_view body) {
  base::json::ParseOptions options;
  options.max_depth = 128;
  options.reject_duplicates = true;
  auto value = base::json::parse(body, options);
  if (!value) return std::unexpected(value.error().message);
  Runner runner;
  constexpr std::array<std::string_view, 6> kNames = {"runner_id", "owner_user_id", "name", "tags", "version",
                                                      "platform"};
  auto r = read_members(*value, "Runner", kNames, [&](std::size_t i, const Value& m) -> Read<void> {
    switch (i) {
      case 0: return assign(runner.runner_id, text(m));
      case 1: return assign(runner.owner_user_id, text(m));
      case 2: return assign(runner.name, text(m));
      case 3: return assign(runner.tags, text_list(m));
      case 4: return assign(runner.version, text(m));
      default: return assign(runner.platform, read_platform(m));
    }
  });
  if (!r) return std::unexpected(r.error());
  return runner;
}

boost::asio::awaitable<std::expected<Runner, client::QuellanError>> RunnersClient::register_runner(
    const RunnerRegisterRequest& request) const {
  base::net::HttpRequest http;
  http.method = "POST";
  http.url = client::endpoint(client_.agents_api_base().href(), "runners");
  http.headers.add("Authorization", fmt::format("Bearer {}", client_.credential()));
  http.headers.add("Content-Type", "application/json");
  http.body = base::json::write_compact(request.to_value());
  auto send = client_.http_clients().async->send_async(std::move(http));
  auto response = co_await std::move(send);
  if (!response) {
    if (response.error().kind == base::net::NetErrorKind::BodyTooLarge) {
      co_return std::unexpected(client::QuellanError::invalid_response(response.error().message));
    }
    co_return std::unexpected(client::QuellanError::transport(response.error().message));
  }
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(client::QuellanError::http_status(response->status));
  }
  auto runner = read_runner(response->body);
  if (!runner) {
    co_return std::unexpected(client::QuellanError::invalid_response("error decoding response body: " + runner.error()));
  }
  co_return std::move(*runner);
}

}  // namespace sdk::runners
