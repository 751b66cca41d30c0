#include "runner/protocol/commands.hpp"

#include <array>

#include "runner/protocol/json_text.hpp"
#include "sdk/types/wording.hpp"

namespace runner::protocol {

namespace {

using base::json::Kind;
using Members = std::vector<std::pair<std::string, Node>>;
namespace words = sdk::types;
template <class T>
using Read = fields::Read<T>;

// A frame's own object is the first level; 128 levels refuse it.
constexpr std::size_t kMaxDepth = 128;

constexpr std::array<std::string_view, 14> kKindNames = {
    "assignment_file_transfer", "assignment_log_tail",  "runner_registered",     "heartbeat_ack",
    "inventory_request",        "assignment_create",    "assignment_start",      "assignment_stop",
    "assignment_delete",        "assignment_file_read", "assignment_file_write", "assignment_file_list",
    "assignment_file_delete",   "ping"};
constexpr std::array<std::string_view, 2> kSourceNames = {"stdout", "stderr"};
constexpr std::array<std::string_view, 2> kGenerationNames = {"current", "previous"};

template <class T, class F>
Read<void> assign(T& target, Read<F> value) {
  if (!value) return std::unexpected(value.error());
  target = std::move(*value);
  return {};
}

template <class R>
using Setter = Read<void> (*)(R&, const Node&);

template <class R, std::string R::*M>
Read<void> str(R& r, const Node& v) {
  return assign(r.*M, fields::string(v));
}
template <class R, std::optional<std::string> R::*M>
Read<void> opt_str(R& r, const Node& v) {
  if (v.kind == Kind::Null) return {};
  return assign(r.*M, fields::string(v));
}
template <class R, std::uint64_t R::*M>
Read<void> u64(R& r, const Node& v) {
  return assign(r.*M, fields::u64(v));
}
template <class R, std::uint32_t R::*M>
Read<void> u32(R& r, const Node& v) {
  return assign(r.*M, fields::u32(v));
}
template <class R, bool R::*M>
Read<void> flag(R& r, const Node& v) {
  return assign(r.*M, fields::boolean(v));
}
template <class R, class E, E R::*M, std::size_t N, const std::array<std::string_view, N>* Names>
Read<void> choice(R& r, const Node& v) {
  auto index = fields::variant(v, *Names);
  if (!index) return std::unexpected(index.error());
  r.*M = static_cast<E>(*index);
  return {};
}

template <class R, std::size_t N>
struct Shape {
  std::array<std::string_view, N> names;
  std::array<Setter<R>, N> set;
  std::array<bool, N> required;
  bool refuse_unlisted;
};

template <class R, std::size_t N>
Read<R> read_record(const Members& members, const Shape<R, N>& shape) {
  R record;
  fields::Walk walk(shape.names, shape.refuse_unlisted);
  auto ok = walk.members(members, [&](std::size_t i, const Node& v) { return shape.set[i](record, v); });
  if (!ok) return std::unexpected(ok.error());
  for (std::size_t i = 0; i < N; ++i) {
    if (shape.required[i] && !walk.seen(i)) return std::unexpected(words::missing_field(shape.names[i]));
  }
  return record;
}

// The three members every assignment command starts with.
#define IDS(R) &str<R, &R::command_id>, &str<R, &R::assignment_id>, &str<R, &R::agent_id>

using FT = AssignmentFileTransfer;
const Shape<FT, 9> kFileTransfer{
    {"command_id", "assignment_id", "agent_id", "transfer_id", "action", "path", "total", "offset", "content_base64"},
    {IDS(FT), &str<FT, &FT::transfer_id>, &str<FT, &FT::action>, &str<FT, &FT::path>, &u64<FT, &FT::total>,
     &u64<FT, &FT::offset>, &str<FT, &FT::content_base64>},
    {true, true, true, true, true, false, false, false, false},
    true};

using LT = AssignmentLogTail;
const Shape<LT, 7> kLogTail{
    {"command_id", "assignment_id", "agent_id", "source", "generation", "max_bytes", "max_lines"},
    {IDS(LT), &choice<LT, LogSource, &LT::source, 2, &kSourceNames>,
     &choice<LT, LogGeneration, &LT::generation, 2, &kGenerationNames>, &u64<LT, &LT::max_bytes>,
     &u64<LT, &LT::max_lines>},
    {true, true, true, true, true, true, true},
    true};

using RR = RunnerRegistered;
const Shape<RR, 3> kRegistered{
    {"request_capabilities", "runner_id", "runner_heartbeat_interval_s"},
    {&flag<RR, &RR::request_capabilities>, &str<RR, &RR::runner_id>, &u64<RR, &RR::runner_heartbeat_interval_s>},
    {false, true, true},
    false};

const Shape<HeartbeatAck, 1> kHeartbeatAck{{"at"}, {&str<HeartbeatAck, &HeartbeatAck::at>}, {true}, false};

const Shape<InventoryRequest, 1> kInventoryRequest{
    {"runner_id"}, {&str<InventoryRequest, &InventoryRequest::runner_id>}, {true}, false};

using AC = AssignmentCreate;
const Shape<AC, 5> kCreate{{"command_id", "assignment_id", "agent_id", "runtime", "workdir"},
                          {IDS(AC), &str<AC, &AC::runtime>, &opt_str<AC, &AC::workdir>},
                          {true, true, true, true, false},
                          true};

using AS = AssignmentStart;
Read<void> launch_config(AS& r, const Node& v) { return assign(r.launch_config, LaunchConfig::read(v)); }
const Shape<AS, 7> kStart{
    {"command_id", "assignment_id", "agent_id", "launch_epoch", "launch_config", "runtime_key", "acp_ws_url"},
    {IDS(AS), &u32<AS, &AS::launch_epoch>, &launch_config, &str<AS, &AS::runtime_key>, &str<AS, &AS::acp_ws_url>},
    {true, true, true, true, true, true, true},
    false};

template <class R>
const Shape<R, 3> kIdsOnly{{"command_id", "assignment_id", "agent_id"}, {IDS(R)}, {true, true, true}, true};

template <class R>
const Shape<R, 4> kPathOnly{
    {"command_id", "assignment_id", "agent_id", "path"}, {IDS(R), &str<R, &R::path>}, {true, true, true, true}, true};

using FR = AssignmentFileRead;
const Shape<FR, 5> kFileRead{{"command_id", "assignment_id", "agent_id", "path", "max_bytes"},
                            {IDS(FR), &str<FR, &FR::path>, &u64<FR, &FR::max_bytes>},
                            {true, true, true, true, false},
                            true};

using FW = AssignmentFileWrite;
const Shape<FW, 5> kFileWrite{{"command_id", "assignment_id", "agent_id", "path", "content_base64"},
                             {IDS(FW), &str<FW, &FW::path>, &str<FW, &FW::content_base64>},
                             {true, true, true, true, true},
                             true};

const Shape<Ping, 1> kPing{{"at"}, {&str<Ping, &Ping::at>}, {true}, false};

#undef IDS

template <class R, std::size_t N>
Read<BackendEvent> event_of(const Members& members, const Shape<R, N>& shape) {
  auto record = read_record(members, shape);
  if (!record) return std::unexpected(record.error());
  return BackendEvent{std::move(*record)};
}

Read<BackendEvent> read_kind(std::size_t kind, const Members& m) {
  switch (kind) {
    case 0: return event_of(m, kFileTransfer);
    case 1: return event_of(m, kLogTail);
    case 2: return event_of(m, kRegistered);
    case 3: return event_of(m, kHeartbeatAck);
    case 4: return event_of(m, kInventoryRequest);
    case 5: return event_of(m, kCreate);
    case 6: return event_of(m, kStart);
    case 7: return event_of(m, kIdsOnly<AssignmentStop>);
    case 8: return event_of(m, kIdsOnly<AssignmentDelete>);
    case 9: return event_of(m, kFileRead);
    case 10: return event_of(m, kFileWrite);
    case 11: return event_of(m, kPathOnly<AssignmentFileList>);
    case 12: return event_of(m, kPathOnly<AssignmentFileDelete>);
    default: return event_of(m, kPing);
  }
}

// Reads the frame's object, checking `event` as soon as it is read; returns the kind and the
// other members in order.
Read<std::pair<std::size_t, Members>> read_frame_object(JsonText& t) {
  t.skip_space();
  if (t.at_end()) return std::unexpected(t.error_after("EOF while parsing a value"));
  if (t.peek() != '{') {
    auto node = t.value();
    if (!node) return std::unexpected(node.error());
    return std::unexpected(
        t.error_after(words::invalid_type(node->describe(), "internally tagged enum BackendEvent")));
  }
  t.advance();
  std::optional<std::size_t> kind;
  Members members;
  t.skip_space();
  if (t.peek() == '}') {
    t.advance();
    return std::unexpected(t.error_after(words::missing_field("event")));
  }
  for (;;) {
    t.skip_space();
    if (t.at_end()) return std::unexpected(t.error_after("EOF while parsing an object"));
    if (t.peek() != '"') return std::unexpected(t.error_here("key must be a string"));
    auto key = t.string();
    if (!key) return std::unexpected(key.error());
    bool is_event = *key == "event";
    if (is_event && kind) return std::unexpected(t.error_after(words::duplicate_field("event")));
    t.skip_space();
    if (t.at_end()) return std::unexpected(t.error_after("EOF while parsing an object"));
    if (t.peek() != ':') return std::unexpected(t.error_here("expected `:`"));
    t.advance();
    auto value = t.value(1);
    if (!value) return std::unexpected(value.error());
    if (is_event) {
      if (value->kind != Kind::String) {
        return std::unexpected(t.error_after(words::invalid_type(value->describe(), "variant identifier")));
      }
      auto it = std::find(kKindNames.begin(), kKindNames.end(), value->text);
      if (it == kKindNames.end()) {
        return std::unexpected(t.error_after(words::unknown_variant(value->text, kKindNames)));
      }
      kind = static_cast<std::size_t>(it - kKindNames.begin());
    } else {
      members.emplace_back(std::move(*key), std::move(*value));
    }
    t.skip_space();
    if (t.at_end()) return std::unexpected(t.error_after("EOF while parsing an object"));
    char c = t.peek();
    if (c != '}' && c != ',') return std::unexpected(t.error_here("expected `,` or `}`"));
    t.advance();
    if (c == '}') break;
    t.skip_space();
    if (t.peek() == '}') return std::unexpected(t.error_here("trailing comma"));
  }
  if (!kind) return std::unexpected(t.error_after(words::missing_field("event")));
  return std::pair{*kind, std::move(members)};
}

}  // namespace

base::Result<BackendEvent> BackendEvent::parse(std::string_view text) {
  auto refuse = [](std::string cause) {
    return base::fail(std::string(kParseFrameError), base::Error(std::move(cause)));
  };
  JsonText t(text, kMaxDepth);
  auto frame = read_frame_object(t);
  if (!frame) return refuse(frame.error());
  auto event = read_kind(frame->first, frame->second);
  if (!event) return refuse(event.error());
  if (auto end = t.finish(); !end) return refuse(end.error());
  return std::move(*event);
}

std::pair<std::string_view, std::optional<std::string_view>> BackendEvent::diagnostic() const {
  std::string_view name = kKindNames[kind.index()];
  std::optional<std::string_view> command_id = std::visit(
      [](const auto& r) -> std::optional<std::string_view> {
        if constexpr (requires { r.command_id; }) {
          return std::string_view(r.command_id);
        } else {
          return std::nullopt;
        }
      },
      kind);
  return {name, command_id};
}

bool BackendEvent::is_assignment_command() const { return diagnostic().second.has_value(); }

base::Result<base::json::Value> AssignmentStart::serialize() const {
  base::json::Object o;
  o.set("command_id", command_id);
  o.set("assignment_id", assignment_id);
  o.set("agent_id", agent_id);
  o.set("launch_epoch", static_cast<std::uint64_t>(launch_epoch));
  o.set("launch_config", launch_config.to_value());
  o.set("runtime_key", runtime_key);
  o.set("acp_ws_url", acp_ws_url);
  return base::json::Value(std::move(o));
}

}  // namespace runner::protocol
