#pragma once
// Bookkeeping of the caller requests in flight to one agent child: the id key every table files
// ids under, live requests that belong to a session, and the `session/load` legs whose replayed
// history the agent streams back. Lives inside PodState and is only touched under its lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace bridge::capabilities {

// The compact JSON text of a number or string id ("7" and "\"7\"" differ; 7.0 stays "7.0");
// nothing for null, booleans, arrays, objects.
std::optional<std::string> id_key(const base::json::Value& id);
// The id key of an entry's `id` member; nothing when the member is absent.
std::optional<std::string> entry_id_key(const base::json::Value& entry);

// `params.clientCapabilities.session.compaction` of an initialize request is an object.
bool supports_compaction(const base::json::Value& initialize_request);
// A `session/update` notification (no `id` at all) carrying a compaction update.
bool compaction_notification(const base::json::Value& entry);

// Where the replayed notifications of one `session/load` go. Supplied by the caller that forwarded
// the load; the history only keeps and hands out clones and never looks inside.
using DeliveryHandle = std::shared_ptr<void>;

struct ReplayLeg {
  std::string session_id;
  DeliveryHandle delivery;  // empty until bound
  std::uint64_t sequence = 0;
};

class HistoryState {
 public:
  // The locked part of PodCapabilities::track_live_request.
  void track_live_request(const base::json::Value& entry);
  // The locked part of PodCapabilities::track_session_setup; `negotiated_result` is the stored
  // initialize replay's `result`, when a replay is stored.
  void track_session_setup(const base::json::Value& entry, const std::optional<std::string>& key,
                           const base::json::Value* negotiated_result);
  void bind_replay_delivery(const std::vector<base::json::Value>& ids, const DeliveryHandle& delivery);
  bool session_replaying(const std::string& session_id) const;
  // Empty, or the delivery of the session's oldest leg (when bound).
  std::vector<DeliveryHandle> replay_delivery(const std::string& session_id) const;
  void observe_response(const std::string& key);
  // Forgets live requests; legs, counts and the sequence stay.
  void retire_pending_calls();

  // Read access for tests and diagnostics.
  const std::map<std::string, ReplayLeg>& replay_legs() const { return replay_legs_; }
  const std::map<std::string, std::uint64_t>& leg_counts() const { return leg_counts_; }
  const std::map<std::string, std::string>& live_requests() const { return live_requests_; }
  const std::set<std::string>& overlapping_sessions() const { return overlapping_sessions_; }
  std::uint64_t leg_sequence() const { return leg_sequence_; }

 private:
  void release_leg(const std::string& session_id);

  std::map<std::string, ReplayLeg> replay_legs_;
  std::map<std::string, std::uint64_t> leg_counts_;
  std::map<std::string, std::string> live_requests_;
  std::set<std::string> overlapping_sessions_;
  std::uint64_t leg_sequence_ = 0;
};

}  // namespace bridge::capabilities
