#include "bridge/permission/broker.hpp"

#include <cassert>
#include <stdexcept>
#include <vector>

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/uuid/uuid.hpp"

namespace bridge::permission {

namespace json = base::json;
namespace log = base::log;

namespace {

constexpr std::string_view kTarget = "vrell_acp::permission";

const json::Value* member(const json::Value& value, std::string_view name) { return value.find(name); }

const std::string* string_member(const json::Value& value, std::string_view name) {
  const auto* found = value.find(name);
  return found ? found->if_string() : nullptr;
}

const json::Value* params_member(const json::Value& entry, std::string_view name) {
  const auto* params = entry.find("params");
  return params ? params->find(name) : nullptr;
}

json::Value cancelled() { return json::Object{{"outcome", "cancelled"}}; }

json::Value selected(const std::string& option_id) {
  return json::Object{{"outcome", "selected"}, {"optionId", option_id}};
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string_view debug_name(PermissionPolicy policy) {
  switch (policy) {
    case PermissionPolicy::Ask: return "Ask";
    case PermissionPolicy::Auto: return "Auto";
    case PermissionPolicy::None: return "None";
  }
  return "Ask";
}

struct Permissions::Pending {
  std::string session_id;
  json::Array options;
  std::optional<std::string> relay_id;
  json::Value id;
  std::uint64_t owner = 0;  // 0: none named
  std::string resolution;
  std::optional<Sender<std::string>> retirements;
  bool batched = false;
};

struct Permissions::State {
  std::optional<std::uint64_t> remote_owner;
  std::unordered_map<std::uint64_t, Sender<std::string>> owners;
  // Insertion order is kept so that scans settle in the order requests were relayed.
  std::vector<std::pair<std::string, Pending>> pending;
  std::unordered_map<std::string, PermissionPolicy> policies;
  std::uint64_t sequence = 0;

  Pending* find(const std::string& relay_id) {
    for (auto& [key, value] : pending)
      if (key == relay_id) return &value;
    return nullptr;
  }
  std::optional<Pending> take(const std::string& relay_id) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->first == relay_id) {
        Pending taken = std::move(it->second);
        pending.erase(it);
        return taken;
      }
    }
    return std::nullopt;
  }
  template <class Pred>
  std::vector<Pending> take_if(Pred pred) {
    std::vector<Pending> taken;
    for (auto it = pending.begin(); it != pending.end();) {
      if (pred(it->second)) {
        taken.push_back(std::move(it->second));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }
};

bool retain(json::Value& frame, const std::function<bool(const json::Value&)>& keep) {
  if (auto* batch = frame.if_array()) {
    json::Array kept;
    kept.reserve(batch->size());
    for (auto& entry : *batch)
      if (keep(entry)) kept.push_back(std::move(entry));
    *batch = std::move(kept);
    return !batch->empty();
  }
  return keep(frame);
}

Permissions::Permissions()
    : prefix_("permission:" + base::uuid::Uuid::v4().to_string() + ":"), state_(std::make_unique<State>()) {
  auto [sender, receiver] = base::async::mpsc::unbounded_channel<Settlement>();
  settlements_.emplace(std::move(sender));
  settlement_receiver_.emplace(std::move(receiver));
}

Permissions::~Permissions() = default;

std::shared_ptr<Permissions> Permissions::create() { return std::shared_ptr<Permissions>(new Permissions()); }

std::optional<json::Value> Permissions::decision(PermissionPolicy policy, const json::Array& options) {
  std::string_view wanted;
  switch (policy) {
    case PermissionPolicy::Ask: return std::nullopt;
    case PermissionPolicy::Auto: wanted = "allow_once"; break;
    case PermissionPolicy::None: wanted = "reject_once"; break;
  }
  for (const auto& option : options) {
    const auto* kind = string_member(option, "kind");
    const auto* option_id = string_member(option, "optionId");
    if (kind && option_id && *kind == wanted) return selected(*option_id);
  }
  return cancelled();
}

bool Permissions::request_in_batch(json::Value& entry, std::optional<std::uint64_t> owner, bool batched) {
  const auto* method = string_member(entry, "method");
  if (method && *method == "$/cancel_request") {
    const json::Value* request_id = params_member(entry, "requestId");
    std::lock_guard lock(mutex_);
    auto withdrawn = state_->take_if([&](const Pending& p) { return request_id && p.id == *request_id; });
    if (withdrawn.empty()) return true;
    for (auto& pending : withdrawn) settle(std::move(pending), cancelled(), "native_cancel");
    return false;
  }
  if (!method || *method != "session/request_permission") return true;
  const json::Value* id = member(entry, "id");
  if (!id) return true;

  std::lock_guard lock(mutex_);
  for (const auto& [key, pending] : state_->pending) {
    if (pending.id == *id) {
      // The first request's settlement answers the id; a second answer would break JSON-RPC.
      log::warn(kTarget, "Duplicate outstanding native permission ID ignored");
      return false;
    }
  }

  Pending pending;
  if (const auto* session = params_member(entry, "sessionId"); session && session->is_string())
    pending.session_id = session->as_string();
  if (const auto* options = params_member(entry, "options"); options && options->is_array())
    pending.options = options->as_array();
  pending.id = *id;
  pending.owner = owner.value_or(0);
  pending.resolution = base::uuid::Uuid::v4().to_string();
  pending.batched = batched;
  const Sender<std::string>* owner_sender = nullptr;
  if (owner) {
    if (auto it = state_->owners.find(*owner); it != state_->owners.end()) owner_sender = &it->second;
  }
  if (owner_sender) pending.retirements.emplace(*owner_sender);

  auto policy = PermissionPolicy::Ask;
  if (auto it = state_->policies.find(pending.session_id); it != state_->policies.end()) policy = it->second;
  log::info(kTarget, "Native permission received",
            {{"resolution", pending.resolution}, {"policy", log::display(std::string(debug_name(policy)))}});

  if (auto outcome = decision(policy, pending.options)) {
    settle(std::move(pending), std::move(*outcome), "policy");
    return false;
  }

  if (owner_sender) {
    std::string relay_id = prefix_ + std::to_string(++state_->sequence);
    pending.relay_id = relay_id;
    entry.as_object().set("id", relay_id);
    state_->pending.emplace_back(std::move(relay_id), std::move(pending));
    log::debug(kTarget, "Permission responder registered", {{"pending", state_->pending.size()}});
    return true;
  }

  log::debug(kTarget, "Permission owner has departed; cancelling toward the child",
             {{"owner", pending.owner}, {"resolution", pending.resolution}});
  settle(std::move(pending), cancelled(), "owner_absent");
  return false;
}

bool Permissions::apply(std::string_view session_id, PermissionPolicy policy) {
  std::lock_guard lock(mutex_);
  if (settlements_->is_closed()) return false;
  state_->policies[std::string(session_id)] = policy;
  if (policy != PermissionPolicy::Ask) {
    auto decided = state_->take_if([&](const Pending& p) { return p.session_id == session_id; });
    for (auto& pending : decided) {
      auto outcome = decision(policy, pending.options);
      settle(std::move(pending), outcome ? std::move(*outcome) : cancelled(), "policy_changed");
    }
  }
  log::info(kTarget, "Permission policy applied", {{"policy", log::display(std::string(debug_name(policy)))}});
  return !settlements_->is_closed();
}

void Permissions::settle(Pending pending, json::Value outcome, std::string_view reason) {
  std::string decision_word = "selected";
  const auto* word = string_member(outcome, "outcome");
  if (word && *word == "cancelled") {
    decision_word = "cancelled";
  } else {
    const json::Value* chosen = member(outcome, "optionId");
    for (const auto& option : pending.options) {
      const json::Value* option_id = member(option, "optionId");
      bool same = chosen ? (option_id && *option_id == *chosen) : (option_id && option_id->is_null());
      if (!same) continue;
      const auto* kind = string_member(option, "kind");
      if (kind && (*kind == "allow_once" || *kind == "allow_always")) decision_word = "allowed";
      if (kind && (*kind == "reject_once" || *kind == "reject_always")) decision_word = "rejected";
      break;
    }
  }

  if (reason != "responder" && pending.relay_id && pending.retirements) (void)pending.retirements->try_send(*pending.relay_id);

  json::Value response = json::Object{
      {"jsonrpc", "2.0"}, {"id", pending.id}, {"result", json::Object{{"outcome", std::move(outcome)}}}};
  if (pending.batched) response = json::Array{std::move(response)};

  Settlement settlement{json::write_compact(response), pending.relay_id, pending.resolution};
  if (settlements_->try_send(std::move(settlement))) {
    log::info(kTarget, "Permission settlement queued",
              {{"resolution", pending.resolution}, {"reason", reason}, {"decision", decision_word}});
  } else {
    log::error(kTarget, "Permission settlement writer unavailable",
               {{"resolution", pending.resolution}, {"reason", reason}});
  }
}

bool Permissions::tracked(const json::Value& frame) const {
  const auto* method = string_member(frame, "method");
  const auto* id = string_member(frame, "id");
  return method && *method == "session/request_permission" && id && starts_with(*id, prefix_);
}

bool Permissions::tracked_response(const json::Value& frame) const {
  if (member(frame, "method")) return false;
  const auto* id = string_member(frame, "id");
  return id && starts_with(*id, prefix_);
}

bool Permissions::queued(const json::Value& frame) const {
  if (!tracked(frame)) return true;
  std::lock_guard lock(mutex_);
  return state_->find(*string_member(frame, "id")) != nullptr;
}

Owner Permissions::owner(bool remote) {
  auto [sender, receiver] = base::async::mpsc::unbounded_channel<std::string>();
  std::uint64_t number;
  {
    std::lock_guard lock(mutex_);
    number = ++state_->sequence;
    state_->owners.insert_or_assign(number, std::move(sender));
    if (remote) state_->remote_owner = number;
  }
  return Owner(shared_from_this(), number, std::move(receiver));
}

std::optional<std::uint64_t> Permissions::remote_owner() const {
  std::lock_guard lock(mutex_);
  return state_->remote_owner;
}

std::optional<std::uint64_t> Permissions::responder(const json::Value& frame) const {
  const auto* id = string_member(frame, "id");
  if (!id) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (const auto* pending = state_->find(*id)) return pending->owner;
  return std::nullopt;
}

bool Permissions::ingress(const json::Value& entry, std::uint64_t owner) {
  std::lock_guard lock(mutex_);
  if (const auto* method = member(entry, "method")) {
    const auto* name = method->if_string();
    if (name && *name == "session/cancel") {
      const json::Value* session = params_member(entry, "sessionId");
      if (session && session->is_string()) {
        const auto& session_id = session->as_string();
        auto withdrawn = state_->take_if([&](const Pending& p) { return p.session_id == session_id; });
        for (auto& pending : withdrawn) settle(std::move(pending), cancelled(), "session_cancel");
      }
    }
    return true;
  }

  const json::Value* id = member(entry, "id");
  const std::string* relay_id = id ? id->if_string() : nullptr;
  if (relay_id && starts_with(*relay_id, prefix_)) {
    Pending* pending = state_->find(*relay_id);
    if (!pending || pending->owner != owner) {
      log::debug(kTarget, "Stale or unowned permission response ignored");
      return false;
    }
    Pending answered = std::move(*state_->take(*relay_id));
    json::Value answer;
    if (const auto* result = member(entry, "result"))
      if (const auto* outcome = result->find("outcome")) answer = *outcome;
    json::Value outcome = cancelled();
    const auto* word = string_member(answer, "outcome");
    if (word && *word == "cancelled") {
      outcome = answer;
    } else if (word && *word == "selected") {
      const json::Value null_value;
      const json::Value* chosen = member(answer, "optionId");
      const json::Value& chosen_value = chosen ? *chosen : null_value;
      for (const auto& option : answered.options) {
        const json::Value* option_id = member(option, "optionId");
        if ((option_id ? *option_id : null_value) == chosen_value) {
          outcome = answer;
          break;
        }
      }
    }
    settle(std::move(answered), std::move(outcome), "responder");
    return false;
  }

  if (id) {
    for (const auto& [key, pending] : state_->pending)
      if (pending.id == *id) return false;
  }
  return true;
}

void Permissions::abandon(const json::Value& frame) {
  const auto* id = string_member(frame, "id");
  if (!id) return;
  std::lock_guard lock(mutex_);
  if (auto pending = state_->take(*id)) settle(std::move(*pending), cancelled(), "recipient_lost");
}

std::size_t Permissions::retire_remote_pending(std::uint64_t owner) {
  std::vector<Pending> retired;
  {
    std::lock_guard lock(mutex_);
    retired = state_->take_if([&](const Pending& p) { return p.owner == owner; });
  }
  const std::size_t count = retired.size();
  for (auto& pending : retired) settle(std::move(pending), cancelled(), "owner_retired");
  return count;
}

Receiver<Settlement> Permissions::take_settlements() {
  std::lock_guard lock(receiver_mutex_);
  if (!settlement_receiver_) throw std::logic_error("one persistent permission writer");
  auto receiver = std::move(*settlement_receiver_);
  settlement_receiver_.reset();
  return receiver;
}

void Permissions::release_owner(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  // The pending requests keep their own copy of the retirement sender, so the owner still hears of
  // each request settled here; only afterwards does its queue close.
  state_->owners.erase(number);
  if (state_->remote_owner == number) state_->remote_owner.reset();
  auto retired = state_->take_if([&](const Pending& p) { return p.owner == number; });
  for (auto& pending : retired) settle(std::move(pending), cancelled(), "owner_retired");
}

Owner::Owner(std::shared_ptr<Permissions> permissions, std::uint64_t number, Receiver<std::string> retirements)
    : permissions_(std::move(permissions)), number_(number), retirements_(std::move(retirements)) {}

Owner::Owner(Owner&& other) noexcept
    : permissions_(std::move(other.permissions_)), number_(other.number_) {
  std::lock_guard lock(other.retirements_mutex_);
  retirements_ = std::move(other.retirements_);
  other.retirements_.reset();
}

Owner& Owner::operator=(Owner&& other) noexcept {
  if (this != &other) {
    release();
    permissions_ = std::move(other.permissions_);
    number_ = other.number_;
    std::scoped_lock lock(retirements_mutex_, other.retirements_mutex_);
    retirements_ = std::move(other.retirements_);
    other.retirements_.reset();
  }
  return *this;
}

Owner::~Owner() { release(); }

Receiver<std::string> Owner::take_retirements() {
  std::lock_guard lock(retirements_mutex_);
  if (!retirements_) throw std::logic_error("one responder retirement writer");
  auto receiver = std::move(*retirements_);
  retirements_.reset();
  return receiver;
}

void Owner::release() {
  if (auto permissions = std::move(permissions_)) permissions->release_owner(number_);
  permissions_.reset();
}

}  // namespace bridge::permission
