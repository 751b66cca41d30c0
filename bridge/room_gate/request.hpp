#pragma once
// The classifier's side of a decision: the request body built from a room message and its earlier
// lines, the probability read from an answer, and the threshold a message's sender sets.

#include <optional>
#include <string_view>

#include "base/json/value.hpp"
#include "bridge/room_gate/history.hpp"

namespace bridge::room_gate {

// The state of a request may take at most this many bytes of compact JSON.
inline constexpr std::size_t kStateBudget = 24'000;
inline constexpr std::size_t kBodyChars = 6'000;
inline constexpr std::size_t kShortBodyChars = 2'000;
inline constexpr std::size_t kMaxParticipants = 32;

// {"model","state","questions"}; nothing when the state cannot be made to fit the budget.
std::optional<base::json::Value> request(const base::json::Value& message, const Lines& earlier,
                                         std::string_view model);

// The first number among the value, its `noul`, `probability`, `p`, `yes` and `probabilities.yes`
// members, when it lies in [0, 1].
std::optional<double> probability(const base::json::Value& value);

// 0.9 for a message of an agent, 0.5 for anyone else.
double threshold(const base::json::Value& message);

}  // namespace bridge::room_gate
