#pragma once
// Records only the relay exchanges with an agent (claims and their replies), the normalisations the
// agent applies to relay replies before reading them, and the exec data frames.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/encode/encode.hpp"
#include "base/json/value.hpp"
#include "base/uuid/uuid.hpp"
#include "sdk/host_access/host_access.hpp"

namespace sdk::host_access::wire {

// Whether an exec claim brings standard input (also when it is empty).
enum class ExecKind { Exec, ExecWithStdin };
std::string_view wire_name(ExecKind kind);

// Claims a host's operation by name: {request_id, name, operation}.
struct AccessLookup {
  base::uuid::Uuid request_id;
  std::string name;
  Resource operation;
  friend bool operator==(const AccessLookup&, const AccessLookup&) = default;
};

// Claims an approved exposure: {request_id, exposure, kind}.
struct ExecLookup {
  base::uuid::Uuid request_id;
  base::uuid::Uuid exposure;
  ExecKind kind = ExecKind::Exec;
  friend bool operator==(const ExecLookup&, const ExecLookup&) = default;
};

using Lookup = std::variant<AccessLookup, ExecLookup>;
base::json::Object write_lookup(const Lookup& lookup);

// The relay's answer to a lookup: the operation the owner approved, or unavailable.
struct Approved {
  Resource operation;
  friend bool operator==(const Approved&, const Approved&) = default;
};
struct Unavailable {
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
using LookupReply = std::variant<Approved, Unavailable>;
ReadResult<LookupReply> read_lookup_reply(const base::json::Value& value);

// A choice reply loses its `type`, and its `exposure` when that is null, before it is read as a
// HostChoice.
void normalise_choice_reply(base::json::Value& reply);
// A lookup reply whose operation is a connect loses a null `local_port` before it is read.
void normalise_lookup_reply(base::json::Value& reply);

// Exec data frames.
inline constexpr std::size_t kInputChunk = 32'768;
inline constexpr std::size_t kOutputLimit = 262'144;
inline constexpr char kInputFrame = 'I';
inline constexpr char kEndOfInput = 'F';

// 'I' and the next bytes of input (at most kInputChunk).
std::string input_frame(base::encode::ByteView chunk);

// Reads the host's frames of one exec: output until the final frame, which gives the result.
class ExecOutput {
 public:
  // Nothing while output goes on; the result at the final frame; an error for a frame that is
  // malformed or would pass the output limit.
  std::expected<std::optional<ExecResult>, HostError> take(std::string_view frame);

 private:
  base::encode::Bytes stdout_;
  base::encode::Bytes stderr_;
};

}  // namespace sdk::host_access::wire
