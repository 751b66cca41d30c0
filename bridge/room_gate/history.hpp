#pragma once
// What the admission gate and the room prompt know of a room's past: participant labels, the
// quoted rendering of a message, the classifier's recent lines (History) and the messages held
// back from the agent (Held). Pure data handling; the pool keeps one of each per room session.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace bridge::room_gate {

using Line = std::shared_ptr<const std::string>;
using Lines = std::vector<Line>;

inline constexpr std::size_t kHistoryLines = 16;
inline constexpr std::size_t kHistoryLineChars = 600;
inline constexpr std::size_t kHeldEntries = 256;
inline constexpr std::size_t kHeldBytes = 65'536;

// 1 to 64 characters of ASCII letters, digits, "-", "." and "_".
bool is_label_id(std::string_view text);
// The handle of a display name "agent@{id} (@{handle})" for this id.
std::optional<std::string> agent_handle(std::string_view id, std::string_view display);
// "{kind}@{id}", with " (@{handle})" for agents; `kind` alone without a usable id.
std::string label(std::string_view kind, const base::json::Value* id, const base::json::Value* display);
std::string sender_label(const base::json::Value& message);

// Every line break form as "\n".
std::string lines(std::string_view text);
// The first `limit` characters and "…" when the text is longer.
std::string clipped(std::string_view text, std::size_t limit);
// "From: {label}:\n> {body}", each body line quoted.
std::string marked(const base::json::Value& message, std::size_t limit);

// The message's `seq` when it is a JSON integer that fits 64 signed bits.
std::optional<std::int64_t> seq_of(const base::json::Value& message);
// The message's body when it is a string; empty otherwise.
std::string_view body_of(const base::json::Value& message);

class History {
 public:
  void observe(const base::json::Value& message);
  Lines before(std::int64_t seq) const;
  std::size_t size() const { return lines_.size(); }

 private:
  std::map<std::int64_t, Line> lines_;
};

class Held {
 public:
  struct Entry {
    std::string label;
    std::int64_t seq = 0;
    std::string body;
  };

  bool push_if_fits(const base::json::Value& message);
  std::size_t refused(const base::json::Value& message);
  void render(std::string& out) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t bytes() const { return bytes_; }
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
};

}  // namespace bridge::room_gate
