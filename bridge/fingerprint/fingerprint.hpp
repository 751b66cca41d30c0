#pragma once
// A digest of what an agent has shown of one session's conversation, built from its own
// session/update notifications, and the slimming of inline binary content before updates are
// relayed. Both are pure: the pool calls them under its session registry's lock.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace bridge::fingerprint::replay {

// True for image and audio blocks and for resources that carry a blob.
bool binary(const base::json::Value& block);

// Slims one agent message in place; false when nothing is left worth relaying.
bool retain(base::json::Value& message);
// Whether slimming drops an update of this kind whole rather than changing it: a message chunk
// whose content is binary.
bool dropped_whole(std::string_view kind, const base::json::Value& update);

}  // namespace bridge::fingerprint::replay

namespace bridge::fingerprint {

struct Chunk {
  std::string kind;
  std::optional<std::string> message_id;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

class Fingerprint {
 public:
  void observe(const base::json::Value& message);
  // The canonical compact text of [count, entry] and its SHA-1 in lower-case hex.
  std::string digest() const;
  std::string digest_text() const;
  void clear_chunk() { chunk_.reset(); }

  const base::json::Value& entry() const { return entry_; }
  std::uint64_t count() const { return count_; }

 private:
  void start_entry(base::json::Value entry);
  // Takes one update already slimmed (or that slimming keeps whole) into the entry.
  void apply(const base::json::Value& update, const std::string& kind);

  base::json::Value entry_;
  std::uint64_t count_ = 0;
  std::optional<Chunk> chunk_;
  std::set<std::string> tool_call_ids_;
  std::set<std::string> compaction_ids_;
};

namespace digest {
// Deep copy with every object's members sorted by their UTF-8 bytes; numbers keep their text.
base::json::Value canonical(const base::json::Value& value);
}  // namespace digest

// The fingerprint bookkeeping of one backend session. Keys are id texts (compact JSON of a number
// or string id).
class SessionState {
 public:
  void begin(const std::string& key, std::string_view method);
  void complete(const std::string& key, bool success);
  // Feeds an agent update; `native` is the worker's native session id, if bound.
  void observe(const base::json::Value& message, const std::optional<std::string>& native);
  // Worker failure: drop a committed fingerprint only when requests were in flight.
  void reset_after_failure();
  std::optional<std::string> digest() const;

  bool overlapped() const { return overlapped_; }
  std::size_t in_flight() const { return in_flight_.size(); }
  bool turn_open() const { return turn_.has_value(); }
  bool committed() const { return committed_.has_value(); }

 private:
  struct Turn {
    std::string key;
    Fingerprint fingerprint;
  };
  std::optional<Turn> turn_;
  std::optional<Fingerprint> committed_;
  std::set<std::string> in_flight_;
  bool overlapped_ = false;
};

}  // namespace bridge::fingerprint
