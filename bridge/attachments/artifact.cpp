// The evidence dictionary's checks and summary.

#include "bridge/attachments/artifact.hpp"

#include <set>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "base/url/url.hpp"
#include "base/uuid/uuid.hpp"

namespace bridge::attachments {

using base::json::Object;
using base::json::Value;

namespace {

constexpr std::string_view kNotDictionary = "Expected a v1 evidence dictionary";
constexpr std::string_view kOnlyV1 = "Only v1 data with an optional title and reply interaction is supported";

// Compared as a double, so 1 and 1.0 are both version 1, while the string "1" is not a number and
// fails.
bool is_one(const Value& v) {
  const auto* number = v.if_number();
  return number && number->as_double() == 1.0;
}

bool blank(std::string_view text) { return base::text::trim(text).empty(); }

// The caller must have made sure that `interaction` is an object. Errors come in the order of the
// checks, and the first one ends the pass.
base::Result<void> check_options(const Value& interaction) {
  const Object& fields = interaction.as_object();
  const Value* kind = fields.find("kind");
  // Exactly two members, one of them `kind` and the other found below as `options`, leaves no room
  // for an unknown third.
  if (fields.size() != 2 || !kind || !kind->is_string() || kind->as_string() != "reply")
    return base::fail("Interaction requires only kind reply and options");
  const Value* options = fields.find("options");
  if (!options || !options->is_array()) return base::fail("Interaction requires reply options");
  const auto& list = options->as_array();
  if (list.empty() || list.size() > 8) return base::fail("Expected 1..=8 reply options");
  // The set holds views into the options' own strings, which stay unchanged during the loop.
  std::set<std::string_view> seen;
  for (const Value& option : list) {
    const Object* members = option.if_object();
    if (!members) return base::fail("Expected a reply option");
    if (members->size() != 2) return base::fail("Reply options require only nonblank string id and label");
    const Value* id = members->find("id");
    if (!id || !id->is_string()) return base::fail("Reply option ID must be a string");
    const Value* label = members->find("label");
    if (!label || !label->is_string()) return base::fail("Reply option label must be a string");
    if (blank(id->as_string()) || blank(label->as_string())) return base::fail("Reply option IDs and labels must be nonblank");
    // IDs are compared as written, without trimming: "a" and " a" count as two different IDs,
    // though a blank one was refused above.
    if (!seen.insert(id->as_string()).second) return base::fail("Duplicate reply option ID");
  }
  return {};
}

// The title when it is usable as a heading.
std::string heading(const Value& artifact) {
  // An unusable title is no error here: validation asks only that it be a string, and the summary
  // falls back to the fixed heading.
  const Value* title = artifact.find("title");
  if (!title || !title->is_string()) return "Published evidence";
  const std::string_view trimmed = base::text::trim(title->as_string());
  // The limit counts characters after trimming, not bytes, so 256 two-byte characters still fit in
  // their 512 bytes.
  const std::size_t chars = base::text::char_count(trimmed);
  if (chars < 1 || chars > 256) return "Published evidence";
  // C0 controls and DEL are single bytes; C1 controls are C2 80..C2 9F in UTF-8.
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const auto c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x20 || c == 0x7f) return "Published evidence";
    // After C2 a valid second byte is at least 80, so the upper bound alone decides: C2 85 is a
    // control and falls back, C2 A0 is a no-break space and passes.
    if (c == 0xc2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) <= 0x9f)
      return "Published evidence";
  }
  return std::string(trimmed);
}

}  // namespace

// The pointer returned leads into `artifact`, so it holds only while that value lives unchanged.
// The version is checked before the other members, so a wrong `v` is reported ahead of a missing
// `data`.
base::Result<const Object*> validated_artifact_fields(const Value& artifact) {
  const Object* fields = artifact.if_object();
  if (!fields) return base::fail(std::string(kNotDictionary));
  const Value* v = fields->find("v");
  if (!v || !is_one(*v)) return base::fail(std::string(kOnlyV1));
  for (const auto& [name, value] : *fields) {
    // One unknown member refuses the whole artifact, and names are case-sensitive: "Title" is not
    // "title".
    if (name != "v" && name != "data" && name != "title" && name != "interaction") return base::fail(std::string(kOnlyV1));
  }
  if (const Value* title = fields->find("title"); title && !title->is_string()) return base::fail(std::string(kOnlyV1));
  const Value* data = fields->find("data");
  if (!data || !data->is_object()) return base::fail(std::string(kNotDictionary));
  const Value* interaction = fields->find("interaction");
  // Only an absent interaction is optional; one that is present but null goes on to the object
  // check and fails.
  if (!interaction) return data->if_object();
  if (!interaction->is_object()) return base::fail("Expected an authored reply interaction");
  if (auto checked = check_options(*interaction); !checked) return std::unexpected(std::move(checked.error()));
  return data->if_object();
}

// `session` and `request_id` must be the texts sent in the request, since the receipt has to echo
// both exactly.
base::Result<std::string> checked_receipt(const Value& receipt, std::string_view session, std::string_view request_id) {
  auto string_is = [&](std::string_view name, std::string_view want) {
    const Value* v = receipt.find(name);
    return v && v->is_string() && v->as_string() == want;
  };
  const Value* rev = receipt.find("rev");
  // The integer test comes before as_int, so a fraction such as 1.5 is refused without being
  // converted.
  const bool rev_one = rev && rev->is_number() && rev->as_number().is_integer() && rev->as_number().as_int() == 1;
  if (!string_is("type", "artifactPublishResult") || !string_is("sessionId", session) ||
      !string_is("requestId", request_id) || !rev_one)
    return base::fail("Invalid publication receipt");
  const Value* artifact_id = receipt.find("artifactId");
  if (!artifact_id || !artifact_id->is_string()) return base::fail("Missing artifact ID");
  auto artifact = base::uuid::Uuid::parse(artifact_id->as_string());
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  const Value* uri = receipt.find("uri");
  if (!uri || !uri->is_string()) return base::fail("Missing revision link");
  auto link = base::url::Url::parse(uri->as_string());
  if (!link) return std::unexpected(std::move(link.error()));
  // Built from the parsed ID, so the link must carry the UUID as to_string writes it, whatever
  // spelling the receipt used. The closing 1 matches the `rev` required above.
  const std::string tail = fmt::format("/sessions/{}/artifacts/{}/revisions/1", session, artifact->to_string());
  const std::string& path = link->path();
  // Any prefix may stand before the tail, so a backend under "/base" passes, while a path ending
  // in "/revisions/10" does not. The size test must come first: for a shorter path the unsigned
  // subtraction would wrap and compare would throw.
  const bool path_ok = path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  if (link->scheme() != "https" || !link->has_host() || link->host().empty() || link->has_credentials() ||
      link->query() || link->fragment() || !path_ok)
    return base::fail("Invalid revision link");
  return link->href();
}

// Expects an artifact that passed validated_artifact_fields, together with the `data` object it
// returned.
std::string evidence_summary(const Value& artifact, const Object& data, std::string_view link) {
  // The count covers all members, including the arrays and objects skipped below: {"a": 1, "b":
  // []} reads "(2 fields). a: 1".
  std::string text = fmt::format("{} ({} fields).", heading(artifact), data.size());
  for (const auto& [name, value] : data) {
    if (value.is_array() || value.is_object()) continue;
    // Strings appear without quotes; numbers, booleans and null appear as their JSON text.
    const std::string shown = value.is_string() ? value.as_string() : base::json::write_compact(value);
    const std::string item = fmt::format("{}: {}", name, shown);
    text += ' ';
    // The limit of 100 characters is for name and value together, and applies to each member, not
    // to the whole summary.
    text += base::text::truncate_chars(item, 100);
  }
  // Presence is enough here, because validation lets an interaction through only as a well-formed
  // reply question.
  if (artifact.find("interaction")) text += " User input is pending for this question.";
  text += '\n';
  text += link;
  return text;
}

}  // namespace bridge::attachments
