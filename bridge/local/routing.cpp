/*
 * Decides where each ACP frame goes, using tables of pending requests, callbacks and remote turns
 * that are guarded by routes_mutex_. Agent output enters through child_value or child_frame. Each
 * entry goes to child_entry, which hands it to a local caller's queue, keeps it for the backend,
 * or does both for notifications. Backend frames pass through remote_frame, whose recorded turns
 * then steer the session lookups on the agent side. Attachment destinations live in a separate
 * table under attachments_mutex_, and their lifetime follows the AttachmentGuard returned by
 * begin_attachment.
 */
#include "bridge/local/routing.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/uuid/uuid.hpp"

namespace bridge::local {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

const std::string* str(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

// The returned pointer refers to a string inside `entry`, so copy it before changing or moving the
// entry.
const std::string* session_of(const Value& entry) {
  const Value* params = entry.find("params");
  return params ? str(*params, "sessionId") : nullptr;
}

// Never waits: a full queue is refused, a closed one loses the item with a warning.
base::Result<void> deliver(std::optional<ReplySender>& reply, std::optional<std::string> item) {
  // An entry without a sender counts as delivered, so callers see an error only for a full queue.
  if (!reply) return {};
  auto sent = reply->try_send(std::move(item));
  if (sent) return {};
  if (sent.error().full()) return base::fail("local ACP response queue exceeded");
  base::log::warn("vrell_acp", "Local ACP recipient closed; response not delivered or retried");
  return {};
}

}  // namespace

// A string id keeps its JSON quotes, so the number 7 and the string "7" give different keys.
// Tables keyed by this text must be searched with this text, not with the bare string.
std::string id_text(const Value& id) { return base::json::write_compact(id); }

Value session_allocation(Value id, const std::string& source, const std::optional<std::string>& external_url,
                         Value params) {
  Object o{{"type", "sessionAllocate"}, {"id", std::move(id)}, {"source", source}, {"params", std::move(params)}};
  if (external_url) o.set("external_url", *external_url);
  return o;
}

// Takes no lock itself; callers hold routes_mutex_. The empty id text sorts before any other, so
// the search lands on the session's first turn if it has one: with ("a", 1) and ("b", 2) stored, a
// lookup of "b" starts at ("b", "") and finds ("b", 2).
bool LocalRouting::remote_turn_on(const Routes& routes, const std::string& session) const {
  auto it = routes.remote_turns.lower_bound({session, std::string()});
  return it != routes.remote_turns.end() && it->first == session;
}

// A batch is reduced to the elements the backend must still see, and the first failing element
// ends the loop. The lock is taken per element inside child_entry, so other threads may change the
// routes between two elements.
base::Result<bool> LocalRouting::child_value(Value& value, const Origin* origin) {
  if (Array* batch = value.if_array()) {
    Array kept;
    for (Value& element : *batch) {
      auto forward = child_entry(element, origin);
      if (!forward) return std::unexpected(forward.error());
      if (*forward) kept.push_back(std::move(element));
    }
    // Read before the move below, which empties `kept`.
    const bool any = !kept.empty();
    value = std::move(kept);
    return any;
  }
  return child_entry(value, origin);
}

base::Result<bool> LocalRouting::child_entry(Value& entry, const Origin* origin) {
  // Held for the whole entry, calls into permissions_ and queue sends included. The mutex is not
  // recursive, so nothing called from here may enter a LocalRouting method that locks it.
  std::lock_guard lock(routes_mutex_);
  // Callbacks of callers that have gone are dropped first, so they do not count towards the limit
  // checked below.
  std::erase_if(routes_.callbacks, [](const auto& kv) { return (!kv.second.reply || kv.second.reply->is_closed()); });
  const bool has_method = entry.find("method") != nullptr;
  const bool notification = has_method && !entry.find("id");
  if (has_method) {
    std::optional<std::string> session;
    if (const std::string* s = session_of(entry)) session = *s;
    const Pending* target = nullptr;
    const bool relayed = permissions_->tracked(entry);
    // A tracked permission request goes to its responder rather than to whoever has a request on
    // the session. With no responder it is consumed here. If the responder is the remote owner,
    // `target` stays null and the entry goes on to the backend. Otherwise the responder's
    // connection must still have a request with the same session value, or the permission is
    // abandoned.
    if (relayed) {
      auto responder = permissions_->responder(entry);
      if (!responder) return false;
      if (permissions_->remote_owner() != responder) {
        for (const auto& [key, p] : routes_.requests) {
          if (p.connection == *responder && p.session == session) {
            target = &p;
            break;
          }
        }
        if (!target) {
          permissions_->abandon(entry);
          return false;
        }
      }
    } else if (session && !remote_turn_on(routes_, *session)) {
      // Any pending request on the session identifies the local caller. While a remote turn is on,
      // this search is skipped and the entry goes to the backend.
      for (const auto& [key, p] : routes_.requests) {
        if (p.session == session) {
          target = &p;
          break;
        }
      }
    }
    if (const Value* id = entry.find("id"); id && !relayed) {
      // Local and remote callbacks share one limit: with 1023 outstanding the next is accepted as
      // number 1024, and with 1024 it is refused. Tracked permission requests skip this check.
      if (routes_.callbacks.size() + routes_.remote_callbacks.size() > kMaxCallbacks - 1) {
        return base::fail("ACP callback limit exceeded");
      }
      if (target) {
        // The caller sees a fresh id, so equal ids from different workers cannot collide in
        // `callbacks`; the agent's own id is kept in `caller_id`. The key is the quoted JSON text
        // of the new id, unlike `requests`, which is keyed by the bare string.
        std::string callback_id = "mirel-callback:" + base::uuid::Uuid::v4().to_string();
        Pending cb;
        cb.caller_id = *id;
        cb.reply = target->reply;
        cb.queue = target->queue;
        if (origin) cb.worker = origin->worker;
        routes_.callbacks.insert_or_assign(id_text(Value(callback_id)), std::move(cb));
        entry.as_object().set("id", callback_id);
      } else {
        // The backend sees the agent's id unchanged, so the same id may be stored more than once,
        // which the multimap allows. The era lets end_remote_era find the entries shown to the
        // connection that ended.
        routes_.remote_callbacks.emplace(id_text(*id), RemoteCallback{origin ? std::optional(origin->worker) : std::nullopt, era_});
      }
    }
    if (!target) return true;
    auto delivered = deliver(target->reply, base::json::write_compact(entry));
    if (!delivered) return std::unexpected(delivered.error());
    // A notification delivered locally is still forwarded to the backend; a request with an id is
    // not, so only the local caller is asked.
    return notification;
  }
  // Entries from here on have no method: they are answers, or typed frames such as
  // sessionStartupError, which carries the request's id under `requestId`.
  const std::string* type = str(entry, "type");
  const char* key_name = type && *type == "sessionStartupError" ? "requestId" : "id";
  const Value* key_ptr = entry.find(key_name);
  const Value key = key_ptr ? *key_ptr : Value();
  const std::string text = id_text(key);
  // With a native session, only that session's turn with this id ends, so an answer with id 5 on
  // one session leaves id 5 on another alone. Without an origin the id alone decides, on every
  // session. An origin with no native session ends no turn here.
  if (origin && origin->native) {
    routes_.remote_turns.erase({*origin->native, text});
  } else if (!origin) {
    std::erase_if(routes_.remote_turns, [&](const auto& t) { return t.second == text; });
  }
  if (const std::string* local_id = key.if_string()) {
    auto it = routes_.requests.find(*local_id);
    if (it != routes_.requests.end()) {
      // Taken out of the table before the answer is sent, so each local request is answered at
      // most once. The caller's own id then replaces the hub's.
      Pending p = std::move(it->second);
      routes_.requests.erase(it);
      entry.as_object().set(key_name, p.caller_id);
      // A request overtaken by a remote turn gets the close marker in place of its answer.
      auto delivered = p.superseded ? deliver(p.reply, std::nullopt) : deliver(p.reply, base::json::write_compact(entry));
      if (!delivered) return std::unexpected(delivered.error());
      return false;
    }
  }
  return true;
}

base::Result<std::optional<std::string>> LocalRouting::child_frame(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return base::fail(parsed.error().message);
  Value copy = *parsed;
  auto forward = child_value(copy);
  if (!forward) return std::unexpected(forward.error());
  if (!*forward) return std::optional<std::string>();
  // An untouched frame goes on as the original text, keeping its exact formatting; only a changed
  // one is written out again.
  if (copy == *parsed) return std::optional<std::string>(std::string(text));
  return std::optional<std::string>(base::json::write_compact(copy));
}

std::optional<std::uint64_t> LocalRouting::request_owner(const Value& id) const {
  const std::string* s = id.if_string();
  if (!s) return std::nullopt;
  std::lock_guard lock(routes_mutex_);
  auto it = routes_.requests.find(*s);
  // A request whose caller has closed has no owner, though it stays in the table until its answer
  // comes. session_identity makes no such check.
  if (it == routes_.requests.end() || !it->second.reply || it->second.reply->is_closed()) return std::nullopt;
  return it->second.connection;
}

std::optional<std::uint64_t> LocalRouting::permission_owner(const Value& frame) const {
  const std::string* s = session_of(frame);
  if (!s) return std::nullopt;
  std::lock_guard lock(routes_mutex_);
  if (remote_turn_on(routes_, *s)) return std::nullopt;
  for (const auto& [key, p] : routes_.requests) {
    if (p.session == *s) return p.connection;
  }
  return std::nullopt;
}

std::optional<SessionIdentity> LocalRouting::session_identity(const Value& id) const {
  const std::string* s = id.if_string();
  if (!s) return std::nullopt;
  std::lock_guard lock(routes_mutex_);
  auto it = routes_.requests.find(*s);
  if (it == routes_.requests.end()) return std::nullopt;
  return it->second.identity;
}

void LocalRouting::submitted(const Value& frame) {
  std::lock_guard lock(routes_mutex_);
  auto mark = [&](const Value& e) {
    const std::string* method = str(e, "method");
    const std::string* id = str(e, "id");
    // Only prompts with a string id can match, since `requests` is keyed by the bare string.
    if (!method || *method != "session/prompt" || !id) return;
    auto it = routes_.requests.find(*id);
    if (it != routes_.requests.end() && it->second.submitted) it->second.submitted->send(true);
  };
  if (const Array* a = frame.if_array()) {
    for (const Value& e : *a) mark(e);
  } else {
    mark(frame);
  }
}

bool LocalRouting::remote_frame(Value& frame) {
  std::lock_guard lock(routes_mutex_);
  auto keep = [&](const Value& e) {
    const std::string* method = str(e, "method");
    if (!e.find("method")) {
      // Answers to tracked permissions are kept without consulting `remote_callbacks`, because
      // child_entry never records those requests there.
      if (permissions_->tracked_response(e)) return true;
      const Value* id = e.find("id");
      return routes_.remote_callbacks.erase(id_text(id ? *id : Value())) > 0;
    }
    const Value* id = e.find("id");
    const std::string* s = session_of(e);
    if (method && (*method == "session/prompt" || *method == "session/load") && id && s) {
      routes_.remote_turns.insert({*s, id_text(*id)});
      // Local requests on the session lose it to the remote turn: child_entry will close their
      // callers instead of answering, and attachment_eligible turns false.
      for (auto& [key, p] : routes_.requests) {
        if (p.session == *s) p.superseded = true;
      }
    }
    return true;
  };
  if (Array* a = frame.if_array()) {
    Array kept;
    for (Value& e : *a) {
      if (keep(e)) kept.push_back(std::move(e));
    }
    *a = std::move(kept);
    return !a->empty();
  }
  return keep(frame);
}

void LocalRouting::forget_worker(const Origin& origin) {
  std::lock_guard lock(routes_mutex_);
  // An entry recorded without an origin has an empty worker, which equals no ordinal, so it
  // survives this.
  std::erase_if(routes_.remote_callbacks, [&](const auto& kv) { return kv.second.worker == origin.worker; });
  std::erase_if(routes_.callbacks, [&](const auto& kv) { return kv.second.worker == origin.worker; });
  if (origin.native) std::erase_if(routes_.remote_turns, [&](const auto& t) { return t.first == *origin.native; });
}

void LocalRouting::end_remote_era() {
  std::lock_guard lock(routes_mutex_);
  // Callbacks recorded after this carry the next number: those of era 0 go now, and later ones are
  // stored as era 1.
  std::erase_if(routes_.remote_callbacks, [&](const auto& kv) { return kv.second.era == era_; });
  ++era_;
}

std::size_t LocalRouting::outstanding_requests() const {
  std::lock_guard lock(routes_mutex_);
  return routes_.requests.size();
}

// The same sum that child_entry limits. It may include callbacks of closed callers until the next
// agent entry prunes them.
std::size_t LocalRouting::outstanding_callbacks() const {
  std::lock_guard lock(routes_mutex_);
  return routes_.callbacks.size() + routes_.remote_callbacks.size();
}

// ---------------------------------------------------------------- attachments

base::Result<void> AttachmentTurn::validate_binding(std::string_view) const {
  return base::fail("Attachment native binding mismatch");
}

boost::asio::awaitable<base::Result<base::json::Value>> AttachmentTurn::publish(std::string, std::string, std::string) {
  co_return base::fail("Attachment turn ended");
}

// Both key and session must be unused. The checks and the insertion share one lock, so two
// concurrent turns cannot both claim a session. The returned guard holds the routing alive and
// removes the entry when destroyed.
base::Result<AttachmentGuard> LocalRouting::begin_attachment(std::shared_ptr<LocalRouting> routing, std::string key,
                                                             std::string session, std::shared_ptr<AttachmentTurn> turn) {
  {
    std::lock_guard lock(routing->attachments_mutex_);
    if (routing->attachments_.contains(key)) return base::fail("attachment destination is ambiguous");
    for (const auto& [k, d] : routing->attachments_) {
      if (d.session == session) return base::fail("attachment destination is ambiguous");
    }
    routing->attachments_.emplace(key, Destination{std::move(session), turn});
  }
  return AttachmentGuard(std::move(key), std::move(routing), std::move(turn));
}

void LocalRouting::release_attachment(const std::string& key, const std::shared_ptr<AttachmentTurn>& turn) {
  std::lock_guard lock(attachments_mutex_);
  auto it = attachments_.find(key);
  // Comparing the turn ensures that a guard removes only its own registration, never another
  // turn's under the same key.
  if (it != attachments_.end() && it->second.turn == turn) attachments_.erase(it);
}

AttachmentGuard::~AttachmentGuard() {
  // A moved-from guard has a null `routing_`, so only the final holder releases the entry.
  if (routing_) routing_->release_attachment(key_, turn_);
}

std::shared_ptr<AttachmentTurn> LocalRouting::attachment_candidate(const std::string& key) const {
  std::lock_guard lock(attachments_mutex_);
  auto it = attachments_.find(key);
  return it == attachments_.end() ? nullptr : it->second.turn;
}

std::shared_ptr<AttachmentTurn> LocalRouting::attachment_registered(const std::string& session) const {
  std::lock_guard lock(attachments_mutex_);
  // At most one entry can match, because begin_attachment refuses a second destination for a
  // session.
  for (const auto& [k, d] : attachments_) {
    if (d.session == session) return d.turn;
  }
  return nullptr;
}

bool LocalRouting::attachment_eligible(const std::string& session) const {
  std::lock_guard lock(routes_mutex_);
  if (remote_turn_on(routes_, session)) return false;
  const Pending* only = nullptr;
  std::size_t count = 0;
  for (const auto& [k, p] : routes_.requests) {
    if (p.session == session) {
      ++count;
      only = &p;
    }
  }
  // Exactly one local request must hold the session; with two, the destination would be ambiguous.
  // The count is tested first, so `only` is not read while null.
  return count == 1 && !only->superseded;
}

bool LocalRouting::attachment_is_active(const std::shared_ptr<AttachmentTurn>& turn, const std::string& session) const {
  bool found = false;
  {
    // This lock ends before attachment_eligible takes routes_mutex_, so the two mutexes are not
    // held together and no lock order arises between them.
    std::lock_guard lock(attachments_mutex_);
    for (const auto& [k, d] : attachments_) {
      if (d.session == session && d.turn == turn) found = true;
    }
  }
  return found && attachment_eligible(session);
}

}  // namespace bridge::local
