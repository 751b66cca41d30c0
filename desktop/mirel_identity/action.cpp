/*
 * Turns a JSON value into an Action, or into a text naming the first thing found wrong. The table
 * kVariants drives both accepted forms: it ties each kind to an ordered list of fields, which the
 * sequence form reads by position and the record form by name. Both store their values through
 * set_field. An Action refused halfway is destroyed on return, which wipes a key already stored in
 * it.
 */
#include "desktop/mirel_identity/action.hpp"

#include <array>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"

namespace desktop::mirel_identity {

namespace json = base::json;

// Copies and moved-from objects pass through here too. Declaring a destructor stops the compiler
// from adding moves by itself, so the header defaults them; without them a move would fall back to
// copying the key.
Action::~Action() { base::encode::secure_wipe(nsec); }

namespace {

enum class Field { Nsec, Context, Ticket, Scope, Name, Relay, Original, Launch, Index };

// The span owns nothing: it must refer to a list that lives as long as the table, as the arrays
// below do.
struct Variant {
  std::string_view kind;
  Action::Kind value;
  std::span<const Field> fields;
};

// The order within each list is the order of the sequence form. With kRequest, ["request", "t",
// "s", 2, "r"] puts 2 in index and "r" in relay, so reordering a list changes the accepted input.
constexpr Field kImport[] = {Field::Nsec};
constexpr Field kBegin[] = {Field::Context};
constexpr Field kScoped[] = {Field::Ticket, Field::Scope};
constexpr Field kPrepare[] = {Field::Ticket, Field::Scope, Field::Name, Field::Relay, Field::Original};
constexpr Field kApplied[] = {Field::Ticket, Field::Scope, Field::Launch};
constexpr Field kRequest[] = {Field::Ticket, Field::Scope, Field::Index, Field::Relay};

// A new row needs the array size raised with it. Error texts list the kinds in this order.
const std::array<Variant, 11> kVariants = {{
    {"status", Action::Kind::Status, {}},
    {"import", Action::Kind::Import, kImport},
    {"remove", Action::Kind::Remove, {}},
    {"begin", Action::Kind::Begin, kBegin},
    {"invalidate", Action::Kind::Invalidate, {}},
    {"agent", Action::Kind::Agent, kScoped},
    {"prepare", Action::Kind::Prepare, kPrepare},
    {"applied", Action::Kind::Applied, kApplied},
    {"disabling", Action::Kind::Disabling, kScoped},
    {"request", Action::Kind::Request, kRequest},
    {"finish", Action::Kind::Finish, kScoped},
}};

// These texts are matched against the record's member names as well as printed in errors, so
// changing one changes the input format.
std::string_view field_name(Field f) {
  switch (f) {
    case Field::Nsec: return "nsec";
    case Field::Context: return "context";
    case Field::Ticket: return "ticket";
    case Field::Scope: return "scope";
    case Field::Name: return "name";
    case Field::Relay: return "relay";
    case Field::Original: return "original";
    case Field::Launch: return "launch";
    case Field::Index: return "index";
  }
  return "";
}

// No names give "there are no fields", one gives "expected `nsec`", two give "expected one of
// `ticket`, `scope`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  std::string out = names.size() == 1 ? "expected " : "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return out;
}

std::string variants_list() {
  std::array<std::string_view, kVariants.size()> names;
  for (std::size_t i = 0; i < kVariants.size(); ++i) names[i] = kVariants[i].kind;
  return one_of(names);
}

// Scalars are shown with their value, arrays and objects only by their shape.
std::string unexpected_text(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return fmt::format("boolean `{}`", *v.if_bool());
    case json::Kind::Number: {
      const auto& n = *v.if_number();
      if (n.as_int() && n.is_integer()) return fmt::format("integer `{}`", n.text());
      return fmt::format("floating point `{}`", n.text());
    }
    case json::Kind::String: return fmt::format("string {}", json::quote(*v.if_string()));
    case json::Kind::Array: return "sequence";
    case json::Kind::Object: return "map";
  }
  return "value";
}

// Checks the JSON type and stores the value. original and launch take a value of any kind, null
// included, index takes an unsigned integer and the rest take strings. Whether a string is empty
// or well formed is not judged here.
std::expected<void, std::string> set_field(Action& action, Field f, const json::Value& v) {
  if (f == Field::Original || f == Field::Launch) {
    (f == Field::Original ? action.original : action.launch) = v;
    return {};
  }
  if (f == Field::Index) {
    const auto* n = v.if_number();
    const auto u = n && n->is_integer() ? n->as_uint() : std::nullopt;
    if (!u) {
      // An integer outside the range is an invalid value, so -1 gives "invalid value: integer
      // `-1`, expected u64"; a string or a fraction is an invalid type.
      if (n && n->is_integer() && !n->text().starts_with('-'))
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", n->text()));
      return std::unexpected(fmt::format("invalid {}: {}, expected u64",
                                         n && n->is_integer() && n->text().starts_with('-') ? "value" : "type",
                                         unexpected_text(v)));
    }
    action.index = *u;
    return {};
  }
  const auto* s = v.if_string();
  if (s == nullptr) return std::unexpected(fmt::format("invalid type: {}, expected a string", unexpected_text(v)));
  std::string* target = nullptr;
  // The three fields that are not strings have returned above, so one of the six cases sets target
  // before it is written through.
  switch (f) {
    case Field::Nsec: target = &action.nsec; break;
    case Field::Context: target = &action.context; break;
    case Field::Ticket: target = &action.ticket; break;
    case Field::Scope: target = &action.scope; break;
    case Field::Name: target = &action.name; break;
    case Field::Relay: target = &action.relay; break;
    default: break;
  }
  *target = *s;
  return {};
}

const Variant* find_variant(std::string_view kind) {
  for (const auto& v : kVariants)
    if (v.kind == kind) return &v;
  return nullptr;
}

}  // namespace

std::expected<Action, std::string> decode_action(const json::Value& value) {
  Action action;
  if (const auto* array = value.if_array()) {
    if (array->empty()) return std::unexpected("invalid length 0, expected variant identifier");
    const auto* kind = (*array)[0].if_string();
    if (kind == nullptr)
      return std::unexpected(fmt::format("invalid type: {}, expected variant identifier", unexpected_text((*array)[0])));
    const Variant* variant = find_variant(*kind);
    if (variant == nullptr) return std::unexpected(fmt::format("unknown variant `{}`, {}", *kind, variants_list()));
    action.kind = variant->value;
    // The kind is not counted here: ["agent", "t"] gives 1 against two fields and is refused. The
    // message for too many elements counts the whole array instead, so ["status", 1] reports
    // length 2.
    const std::size_t given = array->size() - 1;
    if (given < variant->fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct variant Action::{} with {} elements",
                                         given, variant->kind, variant->fields.size()));
    if (given > variant->fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", array->size()));
    for (std::size_t i = 0; i < variant->fields.size(); ++i)
      if (auto r = set_field(action, variant->fields[i], (*array)[i + 1]); !r) return std::unexpected(r.error());
    return action;
  }
  const auto* object = value.if_object();
  if (object == nullptr)
    return std::unexpected(fmt::format("invalid type: {}, expected internally tagged enum Action", unexpected_text(value)));
  // Looked up before the other members, wherever it stands in the record, because the set of
  // allowed fields depends on it.
  const auto* kind_value = object->find("kind");
  if (kind_value == nullptr) return std::unexpected("missing field `kind`");
  const auto* kind = kind_value->if_string();
  if (kind == nullptr)
    return std::unexpected(fmt::format("invalid type: {}, expected variant identifier", unexpected_text(*kind_value)));
  const Variant* variant = find_variant(*kind);
  if (variant == nullptr) return std::unexpected(fmt::format("unknown variant `{}`, {}", *kind, variants_list()));
  action.kind = variant->value;
  std::vector<std::string_view> names;
  for (Field f : variant->fields) names.push_back(field_name(f));
  // Runs parallel to names and the variant's fields, and tells an absent field from one given as
  // null or empty text.
  std::vector<bool> seen(variant->fields.size(), false);
  // A value can reach decode_action without passing through decode_action_text, so repeats are
  // checked here as well.
  bool kind_seen = false;
  for (const auto& [name, member] : object->members()) {
    if (name == "kind") {
      if (kind_seen) return std::unexpected("duplicate field `kind`");
      kind_seen = true;
      continue;
    }
    std::size_t i = 0;
    while (i < variant->fields.size() && names[i] != name) ++i;
    // For example {"kind": "status", "note": 1} ends here with "unknown field `note`, there are no
    // fields".
    if (i == variant->fields.size()) return std::unexpected(fmt::format("unknown field `{}`, {}", name, one_of(names)));
    if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", name));
    seen[i] = true;
    if (auto r = set_field(action, variant->fields[i], member); !r) return std::unexpected(r.error());
  }
  // Absent fields are reported in list order: if ticket and scope are both absent, the message
  // names ticket.
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", names[i]));
  return action;
}

std::expected<Action, std::string> decode_action_text(std::string_view text) {
  json::ParseOptions options;
  // The loop in decode_action looks at top-level members; this option also covers objects nested
  // inside original or launch.
  options.reject_duplicates = true;
  auto value = json::parse(text, options);
  if (!value) return std::unexpected(value.error().message);
  return decode_action(*value);
}

}  // namespace desktop::mirel_identity
