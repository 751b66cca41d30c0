#pragma once
// The argument of `dispatch`: an internally tagged record ({"kind": ..., fields}) or its sequence
// form ([kind, fields in order]); every field required, unknown or repeated fields refused.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace desktop::mirel_identity {

struct Action {
  enum class Kind { Status, Import, Remove, Begin, Invalidate, Agent, Prepare, Applied, Disabling, Request, Finish };
  Kind kind = Kind::Status;
  std::string nsec;  // wiped when the action goes
  std::string context;
  std::string ticket;
  std::string scope;
  std::string name;
  std::string relay;
  base::json::Value original;
  base::json::Value launch;
  std::uint64_t index = 0;

  Action() = default;
  Action(const Action&) = default;
  Action(Action&&) = default;
  Action& operator=(const Action&) = default;
  Action& operator=(Action&&) = default;
  ~Action();
};

// The decoder's message on refusal, worded like a serde error ("unknown field `note`, ...").
std::expected<Action, std::string> decode_action(const base::json::Value& value);
// The JSON text read strictly (a repeated member anywhere is refused), then decoded.
std::expected<Action, std::string> decode_action_text(std::string_view text);

}  // namespace desktop::mirel_identity
