/*
 * Turns parsed JSON into typed records and writes the API key request back to JSON. Reading is
 * driven by constant tables: read_struct walks the rows of one record, and each row's setter reads
 * a single value and stores it through assign. Setters for nested records call read_struct again
 * with their own table, directly or through list_of. The first error travels up unchanged as the
 * result of the outermost read, so a caller gets a complete record or a message, never a partly
 * filled record. Row order in the tables carries meaning, because records may also arrive as
 * arrays.
 */
#include "sdk/types/records.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "sdk/types/wording.hpp"

namespace sdk::types {

namespace {

using base::json::Kind;
using base::json::Value;
template <class T>
using Read = ReadResult<T>;

// A name's position is its enum value: the setters cast the index to AgentKind and wire_name casts
// it back, so this list and the enum must keep the same order. "pi" at index 11, for example, has
// to be the enumerator with value 11.
constexpr std::array<std::string_view, 12> kAgentKinds = {"generic",    "openclaw", "hermes-agent", "openclaw_acp",
                                                          "hermes_acp", "mirel-agent", "opencode",   "codex",
                                                          "claude-code", "goose",   "kimi-code",    "pi"};
// Also indexed by enum value. Kept apart from kSlotSizes, which has no "tavrik", so that a slot of
// that size is refused.
constexpr std::array<std::string_view, 4> kRequestedSizes = {"small", "medium", "large", "tavrik"};
constexpr std::array<std::string_view, 3> kSlotSizes = {"small", "medium", "large"};

template <class T>
std::unexpected<std::string> type_error(const Value& v, std::string_view expected) {
  return std::unexpected(invalid_type(describe(v), expected));
}

// F may differ from T, which lets a reader that yields a std::string fill an
// optional<std::string>. On error the target is left untouched.
template <class T, class F>
Read<void> assign(T& target, Read<F> value) {
  if (!value) return std::unexpected(value.error());
  target = std::move(*value);
  return {};
}

// Member kinds.

Read<std::string> text(const Value& v) {
  if (const auto* s = v.if_string()) return *s;
  return type_error<std::string>(v, "a string");
}

// No conversion from numbers or strings: 1 is refused, not taken as true.
Read<bool> flag(const Value& v) {
  if (const auto* b = v.if_bool()) return *b;
  return type_error<bool>(v, "a boolean");
}

// Tells two kinds of refusal apart. A number that classifies as a float is the wrong type, even
// 3.0 or 3e0, and so is 18446744073709551616, which no longer fits 64 bits. A negative or too
// large integer has the right type but a bad value: with max 4294967295, the input 4294967296 is
// reported as an invalid value.
Read<std::uint64_t> unsigned_in(const Value& v, std::uint64_t max, std::string_view expected) {
  const auto* n = v.if_number();
  if (!n) return type_error<std::uint64_t>(v, expected);
  NumberClass c = classify(*n);
  if (c.kind == NumberClass::Kind::Float) return type_error<std::uint64_t>(v, expected);
  // Signed is tested first, so c.u is compared with the limit only for numbers that are neither
  // float nor signed.
  if (c.kind == NumberClass::Kind::Signed || c.u > max) {
    return std::unexpected(invalid_value(describe(v), expected));
  }
  return c.u;
}

Read<std::uint32_t> count(const Value& v) {
  auto r = unsigned_in(v, UINT32_MAX, "u32");
  if (!r) return std::unexpected(r.error());
  // The cast cannot cut anything off, because the value was already held to UINT32_MAX.
  return static_cast<std::uint32_t>(*r);
}

Read<std::uint64_t> large_count(const Value& v) { return unsigned_in(v, UINT64_MAX, "u64"); }

// One element that is not a string refuses the whole list, with the message about that element.
Read<std::vector<std::string>> text_list(const Value& v) {
  const auto* a = v.if_array();
  if (!a) return type_error<std::vector<std::string>>(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const Value& item : *a) {
    auto s = text(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Null is refused like any other non-object; it does not stand for an empty map. Values are kept
// as raw JSON without looking inside.
Read<ValueMap> value_map(const Value& v) {
  const auto* o = v.if_object();
  if (!o) return type_error<ValueMap>(v, "a map");
  ValueMap out;
  for (const auto& [k, value] : *o) out[k] = value;
  return out;
}

// Accepts a name in two forms, "pi" or {"pi":null}, and both give its index in names. The
// comparison is exact, so "Codex" does not match "codex".
template <std::size_t N>
Read<std::size_t> variant(const Value& v, const std::array<std::string_view, N>& names) {
  auto lookup = [&](const std::string& name) -> Read<std::size_t> {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == name) return i;
    return std::unexpected(unknown_variant(name, names));
  };
  if (const auto* s = v.if_string()) return lookup(*s);
  const auto* o = v.if_object();
  if (!o) return type_error<std::size_t>(v, "string or map");
  // Refuses the empty object too, which is what makes the front() below valid.
  if (o->size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
  const auto& [name, inner] = o->members().front();
  // The name is looked up before the inner value is checked, so {"x":1} is reported as an unknown
  // variant and {"pi":1} as a value that should be unit.
  auto index = lookup(name);
  if (!index) return index;
  if (!inner.is_null()) return type_error<std::size_t>(inner, "unit");
  return index;
}

// Has no error to return: whatever is not a number, or a string holding exactly one decimal
// number, becomes nullopt. The text is scanned by hand first because strtod alone would also take
// "inf", "nan", hexadecimal and the leading part of "12abc".
std::optional<double> lenient_number(const Value& v) {
  if (const auto* n = v.if_number()) return n->as_double();
  const auto* s = v.if_string();
  if (!s) return std::nullopt;
  std::string t(base::text::trim(*s));
  // sign? (digits ('.' digits?)? | '.' digits) (('e'|'E') sign? digits)?
  std::size_t i = 0;
  // Moves i past a run of digits and tells whether there was at least one.
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  bool whole = digits();
  bool fraction = false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    fraction = digits();
  }
  // One side of the point is enough, so "5." and ".5" pass, while an empty string, "+" and "." do
  // not.
  if (!whole && !fraction) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return std::nullopt;
  }
  // Anything left after the number refuses the text, including a space in the middle.
  if (i != t.size()) return std::nullopt;
  // The syntax is already settled here, so strtod only converts. A value beyond the range of
  // double, such as 1e999, comes back as infinity and not as absent.
  return std::strtod(t.c_str(), nullptr);
}

// Records.

enum class Presence { Required, Default, Optional };

template <class R>
struct Field {
  std::string_view name;
  // Decides about missing and null. Required fails when the member is missing; Default keeps the
  // record's initial value when it is missing but hands null to the setter, which may refuse it;
  // Optional takes missing and null alike.
  Presence presence;
  // A plain function pointer, so setters cannot capture anything; what they need is fixed by
  // template arguments or by the function itself.
  Read<void> (*set)(R&, const Value&);
  // A second key accepted for the same field. Error messages use name whichever key was sent.
  std::string_view alias = {};
};

// Reads a record from an object, matched by key, or from an array, matched by row position. It
// fills a default-built R, which is dropped on any error.
template <class R, std::size_t N>
Read<R> read_struct(const Value& v, std::string_view record, const std::array<Field<R>, N>& fields) {
  R r;
  auto apply = [&](std::size_t i, const Value& value) -> Read<void> {
    if (fields[i].presence == Presence::Optional && value.is_null()) return {};
    return fields[i].set(r, value);
  };
  if (const auto* o = v.if_object()) {
    // Marks rows, not keys, so two names of one field collide: in {"used":1,"occupied":2} the
    // second key lands on the same row and gives "duplicate field `used`".
    std::array<bool, N> seen{};
    for (const auto& [key, value] : *o) {
      std::size_t i = 0;
      while (i < N && fields[i].name != key && (fields[i].alias.empty() || fields[i].alias != key)) ++i;
      // Unknown members are skipped without being checked, so documents with additional members
      // can still be read.
      if (i == N) continue;
      if (seen[i]) return std::unexpected(duplicate_field(fields[i].name));
      seen[i] = true;
      if (auto ok = apply(i, value); !ok) return std::unexpected(ok.error());
    }
    // Runs only after the whole object was walked, since keys may come in any order. A bad value
    // is therefore reported ahead of a missing member.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required) return std::unexpected(missing_field(fields[i].name));
    }
    return r;
  }
  if (const auto* a = v.if_array()) {
    // Row i takes element i. An array may end early if no required row is left: ["s",null,"p"] for
    // a slot stops before size at position 3 and gives "invalid length 3, expected struct
    // AgentSlot with 7 elements".
    for (std::size_t i = 0; i < N; ++i) {
      if (i < a->size()) {
        if (auto ok = apply(i, (*a)[i]); !ok) return std::unexpected(ok.error());
      } else if (fields[i].presence == Presence::Required) {
        return std::unexpected(
            fmt::format("invalid length {}, expected struct {} with {} elements", a->size(), record, N));
      }
    }
    // Checked last, so a faulty element among the first N is reported before the excess length.
    if (a->size() > N) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", a->size()));
    return r;
  }
  return type_error<R>(v, fmt::format("struct {}", record));
}

// The member is a template argument, so every instantiation is a function of its own with the
// signature that Field::set wants.
template <class R, std::string R::*M>
Read<void> set_text(R& r, const Value& v) {
  return assign(r.*M, text(v));
}
// The text reader refuses null, so rows using this setter are marked Optional to have read_struct
// drop null beforehand.
template <class R, std::optional<std::string> R::*M>
Read<void> set_opt_text(R& r, const Value& v) {
  return assign(r.*M, text(v));
}
template <class R, std::vector<std::string> R::*M>
Read<void> set_list(R& r, const Value& v) {
  return assign(r.*M, text_list(v));
}
template <class R, std::uint32_t R::*M>
Read<void> set_count(R& r, const Value& v) {
  return assign(r.*M, count(v));
}
template <class R, std::uint64_t R::*M>
Read<void> set_large(R& r, const Value& v) {
  return assign(r.*M, large_count(v));
}
template <class R, bool R::*M>
Read<void> set_flag(R& r, const Value& v) {
  return assign(r.*M, flag(v));
}
// Cannot fail; an unreadable value stores nullopt.
template <class R, std::optional<double> R::*M>
Read<void> set_lenient(R& r, const Value& v) {
  r.*M = lenient_number(v);
  return {};
}

using MS = DeploymentMetaStatus;
// The order is also the array form: ["ready",null,"ns"] fills status, skips cluster_id and fills
// namespace.
const std::array<Field<MS>, 7> kMetaStatus = {{
    {"status", Presence::Default, &set_text<MS, &MS::status>},
    {"cluster_id", Presence::Optional, &set_opt_text<MS, &MS::cluster_id>},
    {"namespace", Presence::Optional, &set_opt_text<MS, &MS::namespace_>},
    {"observed_state", Presence::Optional, &set_opt_text<MS, &MS::observed_state>},
    {"reason", Presence::Optional, &set_opt_text<MS, &MS::reason>},
    {"message", Presence::Optional, &set_opt_text<MS, &MS::message>},
    {"observed_at", Presence::Optional, &set_opt_text<MS, &MS::observed_at>},
}};

// Does not go through read_struct, because unknown members must be kept in extra instead of
// skipped. For the same reason there is no array form: an array has no keys to file the extras
// under.
Read<DeploymentMeta> read_meta(const Value& v) {
  const auto* o = v.if_object();
  if (!o) return type_error<DeploymentMeta>(v, "struct DeploymentMeta");
  DeploymentMeta meta;
  for (const auto& [key, value] : *o) {
    if (key == "status") {
      // Null means no status. Without this line read_struct would refuse it and fail the whole
      // deployment.
      if (value.is_null()) continue;
      auto status = read_struct(value, "DeploymentMetaStatus", kMetaStatus);
      if (!status) return std::unexpected(status.error());
      meta.status = std::move(*status);
    } else {
      meta.extra[key] = value;
    }
  }
  return meta;
}

using RT = RunnerTargetSpec;
const std::array<Field<RT>, 2> kRunnerTarget = {{
    {"tags", Presence::Default, &set_list<RT, &RT::tags>},
    {"runner_id", Presence::Optional, &set_opt_text<RT, &RT::runner_id>},
}};

using D = Deployment;
// The cast relies on kAgentKinds listing the names in enum order.
Read<void> set_runtime(D& d, const Value& v) {
  auto i = variant(v, kAgentKinds);
  if (!i) return std::unexpected(i.error());
  d.runtime = static_cast<AgentKind>(*i);
  return {};
}
Read<void> set_requested_size(D& d, const Value& v) {
  auto i = variant(v, kRequestedSizes);
  if (!i) return std::unexpected(i.error());
  d.requested_size = static_cast<RequestedSize>(*i);
  return {};
}
Read<void> set_meta(D& d, const Value& v) { return assign(d.meta, read_meta(v)); }
Read<void> set_runner(D& d, const Value& v) { return assign(d.runner, read_struct(v, "RunnerTargetSpec", kRunnerTarget)); }
Read<void> set_launch_config(D& d, const Value& v) {
  auto map = value_map(v);
  if (!map) return std::unexpected(map.error());
  // Secrets never stay in a record that callers may log or show.
  map->erase("secrets");
  map->erase("registry_auth");
  // The record receives the map only after both keys are gone, so it does not hold the unfiltered
  // version even for a moment.
  d.launch_config = std::move(*map);
  return {};
}

// New rows belong at the end, since an insertion shifts every later position of the array form.
// The size must equal the number of rows: a spare one would be a Required row with an empty name
// and a null setter, and would make each object fail as incomplete. The size also appears in the
// message about short arrays.
const std::array<Field<D>, 21> kDeployment = {{
    {"id", Presence::Required, &set_text<D, &D::id>},
    {"name", Presence::Default, &set_text<D, &D::name>},
    {"handle", Presence::Optional, &set_opt_text<D, &D::handle>},
    {"avatar_url", Presence::Optional, &set_opt_text<D, &D::avatar_url>},
    {"runtime", Presence::Optional, &set_runtime},
    {"state", Presence::Default, &set_text<D, &D::state>},
    {"cluster_id", Presence::Optional, &set_opt_text<D, &D::cluster_id>},
    {"meta", Presence::Default, &set_meta},
    {"hostname", Presence::Optional, &set_opt_text<D, &D::hostname>},
    {"tags", Presence::Default, &set_list<D, &D::tags>},
    {"requested_size", Presence::Optional, &set_requested_size},
    {"slot_type", Presence::Optional, &set_opt_text<D, &D::slot_type>},
    {"archived_at", Presence::Optional, &set_opt_text<D, &D::archived_at>},
    {"archive_prefix", Presence::Optional, &set_opt_text<D, &D::archive_prefix>},
    {"deleted_at", Presence::Optional, &set_opt_text<D, &D::deleted_at>},
    {"disconnected_at", Presence::Optional, &set_opt_text<D, &D::disconnected_at>},
    {"agent_slot_id", Presence::Optional, &set_opt_text<D, &D::agent_slot_id>},
    {"runner", Presence::Optional, &set_runner},
    {"secret_names", Presence::Default, &set_list<D, &D::secret_names>},
    {"launch_epoch", Presence::Default, &set_large<D, &D::launch_epoch>},
    {"launch_config", Presence::Default, &set_launch_config},
}};

using S = AgentSlot;
Read<void> set_slot_size(S& s, const Value& v) {
  auto i = variant(v, kSlotSizes);
  if (!i) return std::unexpected(i.error());
  s.size = static_cast<SlotSize>(*i);
  return {};
}
// Size is the only required row, and as the fourth one it makes an array of four elements the
// shortest that is accepted.
const std::array<Field<S>, 7> kAgentSlot = {{
    {"id", Presence::Default, &set_text<S, &S::id>},
    {"entitlement_id", Presence::Optional, &set_opt_text<S, &S::entitlement_id>},
    {"plan_id", Presence::Default, &set_text<S, &S::plan_id>},
    {"size", Presence::Required, &set_slot_size},
    {"agent_id", Presence::Optional, &set_opt_text<S, &S::agent_id>},
    {"occupied", Presence::Default, &set_flag<S, &S::occupied>},
    {"expires_at", Presence::Optional, &set_opt_text<S, &S::expires_at>},
}};

using I = AgentSlotInventory;
// The backend's count of used slots may arrive as used or as occupied; both fill the same member.
const std::array<Field<I>, 3> kInventory = {{
    {"granted", Presence::Default, &set_count<I, &I::granted>},
    {"used", Presence::Default, &set_count<I, &I::used>, "occupied"},
    {"available", Presence::Default, &set_count<I, &I::available>},
}};

// Reads an array of records that share one table. A single faulty item refuses the whole list, so
// callers never get a shortened one.
template <class T, std::size_t N>
Read<std::vector<T>> list_of(const Value& v, std::string_view record, const std::array<Field<T>, N>& fields) {
  const auto* a = v.if_array();
  if (!a) return type_error<std::vector<T>>(v, "a sequence");
  std::vector<T> out;
  out.reserve(a->size());
  for (const Value& item : *a) {
    auto r = read_struct(item, record, fields);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

using C = AgentCapacity;
Read<void> set_items(C& c, const Value& v) { return assign(c.items, list_of(v, "Deployment", kDeployment)); }
Read<void> set_agent_slots(C& c, const Value& v) { return assign(c.agent_slots, list_of(v, "AgentSlot", kAgentSlot)); }
Read<void> set_slots(C& c, const Value& v) {
  const auto* o = v.if_object();
  if (!o) return type_error<void>(v, "a map");
  // Collected in a local map and moved over at the end, so c.slots changes only when every entry
  // was read.
  std::map<std::string, AgentSlotInventory> slots;
  for (const auto& [key, value] : *o) {
    auto inv = read_struct(value, "AgentSlotInventory", kInventory);
    if (!inv) return std::unexpected(inv.error());
    slots[key] = *inv;
  }
  c.slots = std::move(slots);
  return {};
}

// No row is required, so {} reads as a default AgentCapacity. In the array form [[],7] means no
// items and total_agents 7.
const std::array<Field<C>, 7> kCapacity = {{
    {"items", Presence::Default, &set_items},
    {"total_agents", Presence::Default, &set_count<C, &C::total_agents>},
    {"max_agents_per_account", Presence::Default, &set_count<C, &C::max_agents_per_account>},
    {"running_agents", Presence::Default, &set_count<C, &C::running_agents>},
    {"slots", Presence::Default, &set_slots},
    {"agent_slots", Presence::Default, &set_agent_slots},
    {"pooled_tpd", Presence::Default, &set_large<C, &C::pooled_tpd>},
}};

using K = ApiKey;
// The three times alone use the lenient setter; the other rows stay strict. With no required row,
// a key can be read from any subset of its members.
const std::array<Field<K>, 11> kApiKey = {{
    {"key_id", Presence::Default, &set_text<K, &K::key_id>},
    {"name", Presence::Default, &set_text<K, &K::name>},
    {"tags", Presence::Default, &set_list<K, &K::tags>},
    {"api_key", Presence::Optional, &set_opt_text<K, &K::api_key>},
    {"api_key_preview", Presence::Optional, &set_opt_text<K, &K::api_key_preview>},
    {"last4", Presence::Optional, &set_opt_text<K, &K::last4>},
    {"capabilities", Presence::Default, &set_list<K, &K::capabilities>},
    {"is_active", Presence::Default, &set_flag<K, &K::is_active>},
    {"created_at", Presence::Optional, &set_lenient<K, &K::created_at>},
    {"expires_at", Presence::Optional, &set_lenient<K, &K::expires_at>},
    {"last_used_at", Presence::Optional, &set_lenient<K, &K::last_used_at>},
}};

}  // namespace

// The reverse of the lookup in variant. The array index is not range-checked, so v must be a
// declared enumerator.
std::string_view wire_name(AgentKind v) { return kAgentKinds[static_cast<std::size_t>(v)]; }
std::string_view wire_name(RequestedSize v) { return kRequestedSizes[static_cast<std::size_t>(v)]; }
std::string_view wire_name(SlotSize v) { return kSlotSizes[static_cast<std::size_t>(v)]; }

// Members are set in a fixed order, and what the caller left empty is omitted, so a request with
// only a name is written as {"name":"n"}.
base::json::Value CreateApiKeyRequest::to_value() const {
  base::json::Object o;
  o.set("name", name);
  if (!tags.empty()) {
    base::json::Array a;
    for (const auto& t : tags) a.emplace_back(t);
    o.set("tags", std::move(a));
  }
  if (duration) o.set("duration", *duration);
  if (expires_at) o.set("expires_at", *expires_at);
  return o;
}

// There are no filters to write, and the result is still an object, not null.
base::json::Value DeploymentListFilters::to_value() const { return base::json::Object{}; }

ReadResult<AgentCapacity> read_agent_capacity(const base::json::Value& value) {
  return read_struct(value, "AgentCapacity", kCapacity);
}

ReadResult<ApiKey> read_api_key(const base::json::Value& value) { return read_struct(value, "ApiKey", kApiKey); }

}  // namespace sdk::types
