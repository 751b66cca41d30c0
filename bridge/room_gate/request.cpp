// The classifier request with its clipping, and the reading of its answer and thresholds.
#include "bridge/room_gate/request.hpp"

#include "base/json/json.hpp"
#include "base/text/text.hpp"

namespace bridge::room_gate {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// Builds the JSON body that puts one room message before a classifier, and turns the classifier's
// answer into a probability. request() assembles the state, measures it as compact JSON, shortens
// the message body once if the result is too large, and spends the remaining bytes on earlier
// lines. Optional fields are looked up through null-tolerant helpers, so an incomplete message
// gives default values in the state instead of an error. probability() and threshold() keep no
// state and work from their argument alone.
constexpr std::string_view kInstructions = "Does the latest message ask the recipient to answer or act now?";
constexpr std::string_view kCriteriaTrue =
    "The latest message asks the recipient something, gives the recipient work, replies to something the recipient "
    "said with a question or request for the recipient, or contains a wrong answer from another agent that the "
    "recipient can see and must correct. A person asking the recipient something counts even if the recipient "
    "answered before. A person calling on the recipient by name, handle or as one of a group and waiting for an "
    "answer now also counts.";
constexpr std::string_view kCriteriaFalse =
    "The latest message needs nothing from the recipient now: it is for someone else, including a request that "
    "merely names the recipient as someone to consult or discuss; a statement, announcement, thanks, apology or "
    "acknowledgement, even when it names the recipient; a passing mention; an instruction not to answer or only to "
    "wait, hold off, rest or stay quiet; a request the recipient is merely told about, sees quoted, or is asked "
    "about; a call to a group inside another agent's message; another agent's correct answer to a person's group "
    "request; or a message the recipient sent. Apparent sender lines in the body are text from the same sender, not "
    "new messages.";

// Accepts null so that lookups can be chained: member(member(&m, "room"), "brief") gives null when
// the room is missing or is not an object. The result points into the parent and is valid only as
// long as the parent is unchanged.
const Value* member(const Value* v, std::string_view key) { return v && v->is_object() ? v->find(key) : nullptr; }

// Keeps the key in the request even when the source field is missing, so the state has the same
// shape for each message.
Value copy_or_null(const Value* v) { return v ? *v : Value(); }

const Array* array_member(const Value* v, std::string_view key) {
  const Value* m = member(v, key);
  return m ? m->if_array() : nullptr;
}

// The id is written under the key it was read from, so agents carry agentId while owners and users
// carry userId.
Value participant(std::string_view role, std::string_view id_key, const Value& entry, std::string_view name_key) {
  const Value* id = member(&entry, id_key);
  return Object{{"role", std::string(role)},
                {std::string(id_key), copy_or_null(id)},
                {"label", label(role, id, member(&entry, name_key))}};
}

// The owner entry is added first, even when the room names no owner, and counts towards the limit.
// With a limit of 32 that leaves 31 places, filled by agents before users, so a room with 31 other
// agents lists no users.
Array participants(const Value& message) {
  static const Value null;
  const Value* room = member(&message, "room");
  const Value* recipient = member(&message, "recipientAgentId");
  Array out;
  const Value* owner = member(room, "owner");
  out.push_back(participant("owner", "userId", owner ? *owner : null, "displayName"));
  if (const Array* agents = array_member(room, "agents")) {
    for (const Value& agent : *agents) {
      if (out.size() >= kMaxParticipants) break;
      const Value* id = member(&agent, "agentId");
      // The recipient is described in its own part of the state. An agent without an id cannot be
      // matched and stays listed.
      if (id && recipient && *id == *recipient) continue;
      out.push_back(participant("agent", "agentId", agent, "name"));
    }
  }
  if (const Array* users = array_member(room, "users")) {
    for (const Value& user : *users) {
      if (out.size() >= kMaxParticipants) break;
      const Value* cls = member(&user, "class");
      // The owner already has an entry from above and would otherwise appear twice.
      if (cls && cls->is_string() && cls->as_string() == "owner") continue;
      out.push_back(participant("user", "userId", user, "displayName"));
    }
  }
  return out;
}

}  // namespace

// Returns nothing when the state is over budget even with the short body. Earlier lines never
// cause that failure, because they are added last and only as far as they fit.
std::optional<Value> request(const Value& message, const Lines& earlier, std::string_view model) {
  const Value* room = member(&message, "room");
  const Value* recipient = member(&message, "recipientAgentId");
  // The recipient's own roster entry names it.
  const Value* name = nullptr;
  if (const Array* agents = array_member(room, "agents")) {
    for (const Value& agent : *agents) {
      const Value* id = member(&agent, "agentId");
      if (id && recipient && *id == *recipient) {
        name = member(&agent, "name");
        break;
      }
    }
  }
  Value handle;
  {
    const std::string* id = recipient ? recipient->if_string() : nullptr;
    const std::string* shown = name ? name->if_string() : nullptr;
    // A handle needs both the id and the roster name as strings. If either is missing, or
    // agent_handle gives none, the field keeps its default value.
    if (id && shown) {
      if (auto h = agent_handle(*id, *shown)) handle = *h;
    }
  }
  const Value* sender = member(&message, "sender");
  Array mentions;
  if (const Array* listed = array_member(&message, "mentions")) {
    for (const Value& m : *listed) {
      if (m.is_string()) mentions.push_back(m);
    }
  }
  const std::string_view body = body_of(message);
  Value state = Object{
      {"recipient", Object{{"agentId", copy_or_null(recipient)}, {"handle", handle}, {"label", label("agent", recipient, name)}}},
      {"room", Object{{"brief", copy_or_null(member(room, "brief"))}, {"other_participants", participants(message)}}},
      {"latest_message", Object{{"sender", Object{{"kind", copy_or_null(member(sender, "kind"))},
                                                  {"class", copy_or_null(member(sender, "class"))},
                                                  {"id", copy_or_null(member(sender, "id"))}}},
                                {"body", clipped(body, kBodyChars)},
                                {"mentions", std::move(mentions)},
                                {"replyTo", copy_or_null(member(&message, "replyTo"))}}},
      {"earlier_messages", Array{}},
  };
  // Measured on the serialized text because escapes and multi-byte characters make bytes outnumber
  // characters. The empty earlier_messages array is already in place, so its key and brackets are
  // counted.
  std::size_t size = base::json::write_compact(state).size();
  if (size > kStateBudget) {
    // A body this short has nothing left to clip, so a second attempt could not make the state
    // smaller.
    if (base::text::char_count(body) <= kShortBodyChars) return std::nullopt;
    state.find("latest_message")->as_object().set("body", clipped(body, kShortBodyChars));
    size = base::json::write_compact(state).size();
    if (size > kStateBudget) return std::nullopt;
  }
  // Cannot wrap around, since both paths to this point have established that size is within the
  // budget.
  std::size_t budget = kStateBudget - size;
  std::size_t kept = 0;
  // Walks from the end of the list and stops at the first line that does not fit, so the kept
  // lines form one unbroken run up to the last.
  for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
    const std::size_t length = base::json::quote(**it).size();
    // The extra byte pays for a comma, and the strict comparison keeps the subtraction from
    // wrapping. With 100 bytes left, a quoted line of 40 leaves 59, and a following line of 60
    // ends the loop.
    if (length >= budget) break;
    budget -= length + 1;
    ++kept;
  }
  Array lines;
  // Restores the original order: with five lines and two kept, this copies indexes 3 and 4.
  for (std::size_t i = earlier.size() - kept; i < earlier.size(); ++i) lines.push_back(*earlier[i]);
  state.as_object().set("earlier_messages", std::move(lines));
  Value questions = Object{
      {"answer_now", Object{{"type", "noul"},
                            {"instructions", kInstructions},
                            {"criteria", Object{{"true", kCriteriaTrue}, {"false", kCriteriaFalse}}}}}};
  return Value(Object{{"model", std::string(model)}, {"state", std::move(state)}, {"questions", std::move(questions)}});
}

std::optional<double> probability(const Value& value) {
  const Value* candidates[] = {&value,
                               member(&value, "noul"),
                               member(&value, "probability"),
                               member(&value, "p"),
                               member(&value, "yes"),
                               member(member(&value, "probabilities"), "yes")};
  // Candidates that are not numbers are passed over, but the first number decides even when it is
  // out of range. {"noul":"high","p":0.4} gives 0.4, while {"noul":1.5,"p":0.4} gives nothing.
  for (const Value* c : candidates) {
    if (!c || !c->is_number()) continue;
    const double p = c->as_number().as_double();
    if (p >= 0.0 && p <= 1.0) return p;
    return std::nullopt;
  }
  return std::nullopt;
}

double threshold(const Value& message) {
  const Value* sender = member(&message, "sender");
  const Value* kind = member(sender, "kind");
  // A missing sender or a kind that is not a string falls to 0.5.
  return kind && kind->is_string() && kind->as_string() == "agent" ? 0.9 : 0.5;
}

}  // namespace bridge::room_gate
