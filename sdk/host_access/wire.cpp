// The agent's relay records, the reply normalisations and the exec frames.

#include "sdk/host_access/wire.hpp"

#include <array>

#include "sdk/host_access/records_read.hpp"

namespace sdk::host_access::wire {

using base::json::Object;
using base::json::Value;

std::string_view wire_name(ExecKind kind) { return kind == ExecKind::Exec ? "exec" : "exec_with_stdin"; }

Object write_lookup(const Lookup& lookup) {
  Object o;
  if (const auto* access = std::get_if<AccessLookup>(&lookup)) {
    o.set("request_id", access->request_id.to_string());
    o.set("name", access->name);
    o.set("operation", write_resource(access->operation));
  } else {
    const auto& exec = std::get<ExecLookup>(lookup);
    o.set("request_id", exec.request_id.to_string());
    o.set("exposure", exec.exposure.to_string());
    o.set("kind", wire_name(exec.kind));
  }
  return o;
}

ReadResult<LookupReply> read_lookup_reply(const Value& value) {
  static constexpr std::array<std::string_view, 2> kTypes{"approved", "unavailable"};
  static constexpr std::array<std::string_view, 2> kApproved{"type", "operation"};
  static constexpr std::array<std::string_view, 1> kUnavailable{"type"};
  auto o = read::object(value, "LookupReply");
  if (!o) return std::unexpected(o.error());
  auto type = read::tag(**o, "type", kTypes);
  if (!type) return std::unexpected(type.error());
  if (*type == "unavailable") {
    if (auto ok = read::only(**o, kUnavailable); !ok) return std::unexpected(ok.error());
    return LookupReply(Unavailable{});
  }
  if (auto ok = read::only(**o, kApproved); !ok) return std::unexpected(ok.error());
  const Value* operation = (*o)->find("operation");
  if (!operation) return std::unexpected(std::string("missing field `operation`"));
  auto resource = read_resource(*operation);
  if (!resource) return std::unexpected(resource.error());
  return LookupReply(Approved{std::move(*resource)});
}

void normalise_choice_reply(Value& reply) {
  auto* o = reply.if_object();
  if (!o) return;
  o->erase("type");
  if (const Value* exposure = o->find("exposure"); exposure && exposure->is_null()) o->erase("exposure");
}

void normalise_lookup_reply(Value& reply) {
  auto* operation = reply.find("operation");
  if (!operation || !operation->is_object()) return;
  const Value* kind = operation->find("kind");
  if (!kind || !kind->is_string() || kind->as_string() != "connect") return;
  const Value* local = operation->find("local_port");
  if (!local || local->is_null()) operation->as_object().erase("local_port");
}

std::string input_frame(base::encode::ByteView chunk) {
  std::string frame;
  frame.reserve(chunk.size() + 1);
  frame.push_back(kInputFrame);
  frame.append(base::encode::as_text(chunk));
  return frame;
}

std::expected<std::optional<ExecResult>, HostError> ExecOutput::take(std::string_view frame) {
  auto invalid = [] { return std::unexpected(HostError::transport("invalid frame or output limit exceeded")); };
  if (frame.empty()) return invalid();
  const char letter = frame.front();
  auto body = frame.substr(1);
  switch (letter) {
    case 'O':
    case 'E': {
      if (stdout_.size() + stderr_.size() + body.size() > kOutputLimit) return invalid();
      auto& out = letter == 'O' ? stdout_ : stderr_;
      out.insert(out.end(), body.begin(), body.end());
      return std::optional<ExecResult>();
    }
    case 'X': {
      if (body.size() != 4) return invalid();
      std::uint32_t raw = 0;
      for (char c : body) raw = (raw << 8) | static_cast<std::uint8_t>(c);
      return std::optional<ExecResult>(
          ExecCompleted{std::move(stdout_), std::move(stderr_), static_cast<std::int32_t>(raw)});
    }
    case 'Z': {
      if (body.size() != 1) return invalid();
      ExecFailure failure;
      switch (body.front()) {
        case 'L': failure = ExecFailure::LaunchFailed; break;
        case 'T': failure = ExecFailure::TimedOut; break;
        case 'S': failure = ExecFailure::Stopped; break;
        case 'U': failure = ExecFailure::Unknown; break;
        default: return std::unexpected(HostError::transport("invalid terminal frame"));
      }
      stdout_.clear();
      stderr_.clear();
      return std::optional<ExecResult>(failure);
    }
    default: return invalid();
  }
}

}  // namespace sdk::host_access::wire
