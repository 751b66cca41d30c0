#include "bridge/mcp/capture.hpp"

#include <cmath>
#include <cstdlib>
#include <map>

#include "base/json/spans.hpp"

namespace bridge::mcp {

namespace spans = base::json::spans;
using base::json::Value;

namespace {

// The lenient readers of the request head nest no deeper than this.
constexpr std::size_t kHeadDepth = 128;

// `name` of params: {"name": ...} (other members skipped, `name` at most once) or ["..."].
std::optional<std::string> read_name(std::string_view text, spans::Span span) {
  if (text[span.begin] == '[') {
    auto items = spans::elements(text, span.begin, kHeadDepth);
    if (!items || items->size() != 1) return std::nullopt;
    return spans::unescape((*items)[0].in(text));
  }
  auto fields = spans::members(text, span.begin, kHeadDepth);
  if (!fields) return std::nullopt;
  std::optional<std::string> name;
  for (const auto& field : *fields) {
    if (field.name != "name") continue;
    if (name) return std::nullopt;
    name = spans::unescape(field.value.in(text));
    if (!name) return std::nullopt;
  }
  return name;
}

// Whether the body reads as a request head whose method is "tools/call" and whose params name
// "materialize_artifact".
bool is_artifact_call(std::string_view body) {
  auto doc = spans::document(body, kHeadDepth);
  if (!doc) return false;
  std::optional<std::string> method, name;
  if (body[doc->begin] == '[') {
    auto items = spans::elements(body, doc->begin, kHeadDepth);
    if (!items || items->size() != 2) return false;
    method = spans::unescape((*items)[0].in(body));
    if (!method) return false;
    name = read_name(body, (*items)[1]);
  } else {
    auto fields = spans::members(body, doc->begin, kHeadDepth);
    if (!fields) return false;
    bool method_seen = false, params_seen = false;
    for (const auto& field : *fields) {
      if (field.name == "method") {
        if (method_seen) return false;
        method_seen = true;
        method = spans::unescape(field.value.in(body));
        if (!method) return false;
      } else if (field.name == "params") {
        if (params_seen) return false;
        params_seen = true;
        name = read_name(body, field.value);
        if (!name) return false;
      }
    }
  }
  return method && name && *method == "tools/call" && *name == "materialize_artifact";
}

// The raw value of member `key` of the object at `span` (the last one when repeated).
std::optional<spans::Span> member(std::string_view text, spans::Span span, std::string_view key) {
  auto fields = spans::members(text, span.begin, kHeadDepth);
  if (!fields) return std::nullopt;
  std::optional<spans::Span> found;
  for (const auto& field : *fields)
    if (field.name == key) found = field.value;
  return found;
}

std::optional<Value> decode_at(std::string_view text, spans::Span span, std::size_t depth);

std::optional<Value> decode_scalar(std::string_view raw) {
  switch (raw.front()) {
    case '"': {
      auto text = spans::unescape(raw);
      if (!text) return std::nullopt;
      return Value(std::move(*text));
    }
    case 't':
      return Value(true);
    case 'f':
      return Value(false);
    case 'n':
      return Value();
    default: {
      const std::string digits(raw);
      const double value = std::strtod(digits.c_str(), nullptr);
      if (!std::isfinite(value)) return std::nullopt;
      return Value(base::json::Number(digits));
    }
  }
}

std::optional<Value> decode_at(std::string_view text, spans::Span span, std::size_t depth) {
  const char first = text[span.begin];
  if (first == '[') {
    if (depth > kArtifactDepth) return std::nullopt;
    auto items = spans::elements(text, span.begin, kArtifactDepth + 2 - depth);
    if (!items) return std::nullopt;
    base::json::Array out;
    out.reserve(items->size());
    for (const auto& item : *items) {
      auto value = decode_at(text, item, depth + 1);
      if (!value) return std::nullopt;
      out.push_back(std::move(*value));
    }
    return Value(std::move(out));
  }
  if (first == '{') {
    if (depth > kArtifactDepth) return std::nullopt;
    auto fields = spans::members(text, span.begin, kArtifactDepth + 2 - depth);
    if (!fields) return std::nullopt;
    std::map<std::string, spans::Span> sorted;  // byte order of the names
    for (auto& field : *fields)
      if (!sorted.emplace(std::move(field.name), field.value).second) return std::nullopt;
    base::json::Object out;
    out.reserve(sorted.size());
    for (const auto& [name, value_span] : sorted) {
      auto value = decode_at(text, value_span, depth + 1);
      if (!value) return std::nullopt;
      out.set(name, std::move(*value));
    }
    return Value(std::move(out));
  }
  return decode_scalar(span.in(text));
}

}  // namespace

std::optional<Value> decode_artifact(std::string_view raw, std::size_t depth) {
  // A scalar at any depth; containers within the level bound (checked again on the way down).
  auto doc = spans::document(raw, kArtifactDepth + 1);
  if (!doc || doc->begin != 0 || doc->end != raw.size()) return std::nullopt;
  return decode_at(raw, *doc, depth);
}

std::expected<std::optional<Capture>, CaptureRefused> capture(std::string_view body) {
  if (!is_artifact_call(body)) return std::optional<Capture>();
  const spans::Span whole{spans::skip_space(body, 0), body.size()};
  if (body[whole.begin] != '{') return std::unexpected(CaptureRefused{});
  auto params = member(body, whole, "params");
  if (!params || body[params->begin] != '{') return std::unexpected(CaptureRefused{});
  auto arguments = member(body, *params, "arguments");
  if (!arguments || body[arguments->begin] != '{') return std::unexpected(CaptureRefused{});
  auto artifact = member(body, *arguments, "artifact");
  if (!artifact) return std::unexpected(CaptureRefused{});
  if (artifact->end - artifact->begin > kArtifactLimit) return std::unexpected(CaptureRefused{});
  auto value = decode_artifact(artifact->in(body), 1);
  if (!value) return std::unexpected(CaptureRefused{});
  return std::optional<Capture>(
      Capture{artifact->begin, artifact->end, std::make_shared<const Value>(std::move(*value))});
}

}  // namespace bridge::mcp
