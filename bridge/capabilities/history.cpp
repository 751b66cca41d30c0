/*
 * Tracks which session loads are replaying history and whether other requests of the same session
 * run alongside them. A load opens a leg under its request id, a delivery handle is bound to it
 * afterwards, and the response with that id closes it. The count per session follows the legs, so
 * it has to change together with them. A session marked as overlapping reports no replay and hands
 * out no delivery until its last leg is released.
 */
#include "bridge/capabilities/history.hpp"

#include "base/json/json.hpp"

namespace bridge::capabilities {

using base::json::Value;

namespace {

const std::string* string_member(const Value& v, std::string_view name) {
  const Value* m = v.find(name);
  return m ? m->if_string() : nullptr;
}

const std::string* params_session_id(const Value& entry) {
  const Value* params = entry.find("params");
  return params ? string_member(*params, "sessionId") : nullptr;
}

}  // namespace

std::optional<std::string> id_key(const Value& id) {
  if (id.is_number() || id.is_string()) return base::json::write_compact(id);
  return std::nullopt;
}

std::optional<std::string> entry_id_key(const Value& entry) {
  const Value* id = entry.find("id");
  if (!id) return std::nullopt;
  return id_key(*id);
}

bool supports_compaction(const Value& request) {
  const Value* params = request.find("params");
  const Value* caps = params ? params->find("clientCapabilities") : nullptr;
  const Value* session = caps ? caps->find("session") : nullptr;
  const Value* compaction = session ? session->find("compaction") : nullptr;
  // An empty object is enough; `true` or null is not.
  return compaction && compaction->is_object();
}

bool compaction_notification(const Value& entry) {
  const std::string* method = string_member(entry, "method");
  if (!method || *method != "session/update") return false;
  // The mere presence of the member disqualifies the entry, whatever its value.
  if (entry.find("id")) return false;
  const Value* params = entry.find("params");
  const Value* update = params ? params->find("update") : nullptr;
  const std::string* kind = update ? string_member(*update, "sessionUpdate") : nullptr;
  return kind && (*kind == "compaction_update" || *kind == "compaction_summary_chunk");
}

void HistoryState::track_live_request(const Value& entry) {
  if (const std::string* method = string_member(entry, "method");
      method && (*method == "session/cancel" || *method == "session/load")) {
    return;
  }
  auto key = entry_id_key(entry);
  const std::string* session = params_session_id(entry);
  if (!key || !session) return;
  // The mark is set only while a leg is open. The opposite order, a load arriving after the
  // request, is caught in track_session_setup.
  if (leg_counts_.contains(*session)) overlapping_sessions_.insert(*session);
  live_requests_[*key] = *session;
}

void HistoryState::track_session_setup(const Value& entry, const std::optional<std::string>& key,
                                       const Value* negotiated_result) {
  const std::string* method = string_member(entry, "method");
  if (!method || *method != "session/load") return;
  if (!negotiated_result) return;
  const Value* version = negotiated_result->find("protocolVersion");
  const auto* number = version ? version->if_number() : nullptr;
  // Equal to 1 as a number: 1, 1.0 and 1e0 all count.
  if (!number || number->as_double() != 1.0) return;
  const std::string* session = params_session_id(entry);
  if (!session || !key) return;
  // live_requests_ is keyed by request id, so finding a session takes a scan of the values.
  for (const auto& [k, s] : live_requests_) {
    if (s == *session) {
      overlapping_sessions_.insert(*session);
      break;
    }
  }
  ++leg_sequence_;
  // A reused id replaces its leg. The old one is released first, or its session's count would stay
  // one too high and never reach zero.
  if (auto old = replay_legs_.find(*key); old != replay_legs_.end()) {
    // Copied because the erase destroys the string that release_leg needs.
    const std::string old_session = old->second.session_id;
    replay_legs_.erase(old);
    release_leg(old_session);
  }
  replay_legs_.insert_or_assign(*key, ReplayLeg{*session, nullptr, leg_sequence_});
  ++leg_counts_[*session];
}

void HistoryState::bind_replay_delivery(const std::vector<Value>& ids, const DeliveryHandle& delivery) {
  for (const Value& id : ids) {
    auto key = id_key(id);
    if (!key) continue;
    // Ids without an open leg are skipped, so a mixed batch can be passed whole; binding again
    // replaces the handle.
    if (auto it = replay_legs_.find(*key); it != replay_legs_.end()) it->second.delivery = delivery;
  }
}

bool HistoryState::session_replaying(const std::string& session_id) const {
  return leg_counts_.contains(session_id) && !overlapping_sessions_.contains(session_id);
}

std::vector<DeliveryHandle> HistoryState::replay_delivery(const std::string& session_id) const {
  if (overlapping_sessions_.contains(session_id)) return {};
  const ReplayLeg* oldest = nullptr;
  for (const auto& [key, leg] : replay_legs_) {
    // The map is ordered by key text, not by age: "10" sorts before "9" even when "9" was loaded
    // first, so the sequence decides.
    if (leg.session_id == session_id && (!oldest || leg.sequence < oldest->sequence)) oldest = &leg;
  }
  // If the oldest leg is still unbound the result is empty, even when a newer leg has a handle.
  if (!oldest || !oldest->delivery) return {};
  return {oldest->delivery};
}

// `key` must have the form id_key produces. An unknown key changes nothing.
void HistoryState::observe_response(const std::string& key) {
  live_requests_.erase(key);
  if (auto it = replay_legs_.find(key); it != replay_legs_.end()) {
    const std::string session = it->second.session_id;
    replay_legs_.erase(it);
    release_leg(session);
  }
}

void HistoryState::release_leg(const std::string& session_id) {
  auto it = leg_counts_.find(session_id);
  if (it == leg_counts_.end()) return;
  // With two legs open, the first release only lowers the count to 1 and the overlap mark stays;
  // the second removes both.
  if (it->second > 1) {
    --it->second;
    return;
  }
  leg_counts_.erase(it);
  overlapping_sessions_.erase(session_id);
}

void HistoryState::retire_pending_calls() { live_requests_.clear(); }

}  // namespace bridge::capabilities
