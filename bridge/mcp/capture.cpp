#include "bridge/mcp/capture.hpp"

#include <cmath>
#include <cstdlib>
#include <map>

#include "base/json/scanner.hpp"

namespace bridge::mcp {

using base::json::Kind;
using base::json::MemberSpan;
using base::json::Value;

namespace {

// The lenient readers of the request head nest no deeper than this.
constexpr std::size_t kHeadDepth = 128;

// The key of a member as the literal it was written as (quotes included).
std::string_view key_literal(const MemberSpan& member) {
  return std::string_view(member.key.data() - 1, member.key.size() + 2);
}

// `name` of params: {"name": ...} (other members skipped, `name` at most once) or ["..."].
std::optional<std::string> read_name(std::string_view params, Kind kind) {
  std::optional<std::string> name;
  if (kind == Kind::Array) {
    base::json::ElementWalk walk(params);
    auto first = walk.next();
    if (!first || first->front() != '"' || walk.next()) return std::nullopt;
    return base::json::decode_string(*first);
  }
  if (kind != Kind::Object) return std::nullopt;
  base::json::MemberWalk walk(params);
  while (auto member = walk.next()) {
    if (!member->key_is("name")) continue;
    if (name || member->kind != Kind::String) return std::nullopt;
    name = base::json::decode_string(member->value);
  }
  return name;
}

// Whether the checked body reads as a request head whose method is "tools/call" and whose params
// name "materialize_artifact".
bool is_artifact_call(const base::json::ScannedValue& top) {
  std::optional<std::string> method, name;
  if (top.kind == Kind::Array) {
    base::json::ElementWalk walk(top.text);
    auto first = walk.next();
    auto second = walk.next();
    if (!first || !second || walk.next() || first->front() != '"') return false;
    method = base::json::decode_string(*first);
    const Kind kind = second->front() == '{' ? Kind::Object : second->front() == '[' ? Kind::Array : Kind::Null;
    name = read_name(*second, kind);
  } else if (top.kind == Kind::Object) {
    bool method_seen = false, params_seen = false;
    for (const auto& member : top.members) {
      if (member.key_is("method")) {
        if (method_seen || member.kind != Kind::String) return false;
        method_seen = true;
        method = base::json::decode_string(member.value);
      } else if (member.key_is("params")) {
        if (params_seen) return false;
        params_seen = true;
        name = read_name(member.value, member.kind);
        if (!name) return false;
      }
    }
  }
  return method && name && *method == "tools/call" && *name == "materialize_artifact";
}

// The value of member `key` of a checked object (the last one when repeated).
std::optional<std::string_view> member_of(std::string_view object, std::string_view key) {
  std::optional<std::string_view> found;
  base::json::MemberWalk walk(object);
  while (auto member = walk.next())
    if (member->key_is(key)) found = member->value;
  return found;
}

std::optional<Value> decode_checked(std::string_view text, std::size_t depth) {
  switch (text.front()) {
    case '[': {
      if (depth > kArtifactDepth) return std::nullopt;
      base::json::Array out;
      base::json::ElementWalk walk(text);
      while (auto element = walk.next()) {
        auto value = decode_checked(*element, depth + 1);
        if (!value) return std::nullopt;
        out.push_back(std::move(*value));
      }
      return Value(std::move(out));
    }
    case '{': {
      if (depth > kArtifactDepth) return std::nullopt;
      std::map<std::string, std::string_view> sorted;  // byte order of the names
      base::json::MemberWalk walk(text);
      while (auto member = walk.next())
        if (!sorted.emplace(base::json::decode_string(key_literal(*member)), member->value).second) return std::nullopt;
      base::json::Object out;
      out.reserve(sorted.size());
      for (const auto& [name, raw] : sorted) {
        auto value = decode_checked(raw, depth + 1);
        if (!value) return std::nullopt;
        out.set(name, std::move(*value));
      }
      return Value(std::move(out));
    }
    case '"':
      return Value(base::json::decode_string(text));
    case 't':
      return Value(true);
    case 'f':
      return Value(false);
    case 'n':
      return Value();
    default: {
      const std::string digits(text);
      if (!std::isfinite(std::strtod(digits.c_str(), nullptr))) return std::nullopt;
      return Value(base::json::Number(digits));
    }
  }
}

}  // namespace

std::optional<Value> decode_artifact(std::string_view raw, std::size_t depth) {
  base::json::Scanner scanner(base::json::ParseOptions{.max_depth = kHeadDepth});
  if (!scanner.accepts(raw)) return std::nullopt;
  constexpr std::string_view kBlank = " \t\n\r";
  const auto first = raw.find_first_not_of(kBlank);
  const auto last = raw.find_last_not_of(kBlank);
  return decode_checked(raw.substr(first, last - first + 1), depth);
}

std::expected<std::optional<Capture>, CaptureRefused> capture(std::string_view body) {
  base::json::Scanner scanner(base::json::ParseOptions{.max_depth = kHeadDepth});
  if (!scanner.accepts(body) || !is_artifact_call(scanner.top())) return std::optional<Capture>();
  const auto refused = std::unexpected(CaptureRefused{});
  if (scanner.top().kind != Kind::Object) return refused;
  auto params = scanner.top().find("params");
  if (!params || params->kind != Kind::Object) return refused;
  auto arguments = member_of(params->value, "arguments");
  if (!arguments || arguments->front() != '{') return refused;
  auto artifact = member_of(*arguments, "artifact");
  if (!artifact) return refused;
  if (artifact->size() > kArtifactLimit) return refused;
  auto value = decode_checked(*artifact, 1);
  if (!value) return refused;
  const auto begin = static_cast<std::size_t>(artifact->data() - body.data());
  return std::optional<Capture>(
      Capture{begin, begin + artifact->size(), std::make_shared<const Value>(std::move(*value))});
}

}  // namespace bridge::mcp
