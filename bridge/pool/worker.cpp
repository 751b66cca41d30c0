// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// A worker's own state (its native binding, set-up hold, caller-initialize contract, stdin and
// turn), the output items it hands the link, and id texts.

#include "bridge/pool/worker.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/json/json.hpp"
#include "base/json/scanner.hpp"

namespace bridge::pool {

using base::json::Array;
using base::json::Value;

// The key is the id's compact JSON text, so the number 7 gives 7 while the string "7" keeps its
// quotes, and the two never collide. A missing, null or otherwise typed id has no key.
std::optional<std::string> id_key(const Value* id) {
  if (!id || !(id->is_number() || id->is_string())) return std::nullopt;
  return base::json::write_compact(*id);
}

std::vector<std::string> scanned_id_keys(const base::json::Scanner& scanner, bool requests) {
  std::vector<std::string> keys;
  auto note = [&](const base::json::ScannedValue& entry) {
    // With requests true only objects that have a method count; with false only those without one,
    // the answers.
    if (entry.kind != base::json::Kind::Object || (entry.find("method") != nullptr) != requests) return;
    const base::json::MemberSpan* id = entry.find("id");
    if (!id) return;
    // Parsing the raw span and writing it again yields the same key id_key gives for a parsed
    // document, however the string was escaped.
    auto value = base::json::parse(id->value);
    if (!value) return;
    if (auto key = id_key(&*value)) keys.push_back(std::move(*key));
  };
  if (scanner.top().kind == base::json::Kind::Array) {
    for (const auto& entry : scanner.entries()) note(entry);
  } else {
    note(scanner.top());
  }
  return keys;
}

// ---------------------------------------------------------------- worker

std::shared_ptr<Worker> Worker::unspawned(std::string session_id, std::shared_ptr<Slot> slot) {
  // Sets only the id and the slot; write() also needs stdin_, which is not set here.
  auto worker = std::shared_ptr<Worker>(new Worker());
  worker->session_id_ = std::move(session_id);
  worker->slot_ = std::move(slot);
  return worker;
}

// Returns a copy, since set_native may replace the value once the lock is released.
std::optional<std::string> Worker::native() const {
  std::lock_guard lock(mutex_);
  return native_;
}

void Worker::set_native(std::string native) {
  std::lock_guard lock(mutex_);
  native_ = std::move(native);
}

Worker::SetupHold Worker::setup_hold() const {
  std::lock_guard lock(mutex_);
  return hold_;
}

boost::asio::awaitable<base::Result<void>> Worker::write(std::string frame) {
  // The slot can refuse work, and then nothing is queued. What it grants stays in scope until the
  // send has finished.
  auto work = slot_->work();
  if (!work) co_return std::unexpected(work.error());
  auto sent = co_await stdin_->send(std::move(frame));
  if (!sent) co_return base::fail(base::Error("native worker stdin closed", base::Error("channel closed")));
  co_return base::Result<void>{};
}

// Links callers into a chain: each gets the receiver left by the call before it and a sender that
// signals the next. Swapping under one lock keeps two callers from getting the same predecessor.
std::pair<std::optional<base::async::oneshot::Receiver<bool>>, base::async::oneshot::Sender<bool>> Worker::sequence() {
  auto [tx, rx] = base::async::oneshot::make<bool>();
  std::lock_guard lock(mutex_);
  auto previous = std::move(sequence_);
  sequence_ = std::move(rx);
  return {std::move(previous), std::move(tx)};
}

namespace {
const Value* member_or_null(const Value& object, std::string_view key) {
  // Static, because callers dereference the returned pointer after this function has ended.
  static const Value null;
  const Value* v = object.is_object() ? object.find(key) : nullptr;
  return v ? v : &null;
}
}  // namespace

// The first caller's params become the contract. Later ones match if both compared members are
// equal, an absent member counting as null; other differences are ignored.
bool Worker::adopt_initialize_contract(const Value& params) {
  std::lock_guard lock(mutex_);
  if (!initialize_contract_) {
    initialize_contract_ = params;
    return true;
  }
  for (std::string_view key : {"protocolVersion", "clientCapabilities"}) {
    if (!(*member_or_null(*initialize_contract_, key) == *member_or_null(params, key))) return false;
  }
  return true;
}

std::optional<Value> Worker::initialize_contract() const {
  std::lock_guard lock(mutex_);
  return initialize_contract_;
}

ChildOutput ChildOutput::from(std::string text) {
  return ChildOutput{std::move(text), {}, permission::Permissions::create()};
}

std::optional<std::string> ChildOutput::deliver() && {
  std::vector<std::size_t> withheld;
  // Flags are read now, not when the item was queued. An entry passes if at least one of its flags
  // is set; a null flag counts as unset.
  for (const auto& [index, flags] : delivery_flags) {
    bool set = false;
    for (const DeliveryFlag& flag : flags) set = set || (flag && flag->load());
    if (!set) withheld.push_back(index);
  }
  if (withheld.empty()) return std::move(text);
  auto parsed = base::json::parse(text);
  if (!parsed) throw std::logic_error("validated child output");
  Array* batch = parsed->if_array();
  // A single message has no other members to keep, so it is dropped whole.
  if (!batch) return std::nullopt;
  Array kept;
  // With members 0, 1, 2 and 1 withheld, members 0 and 2 go out in order, still as an array.
  for (std::size_t i = 0; i < batch->size(); ++i) {
    if (std::find(withheld.begin(), withheld.end(), i) == withheld.end()) kept.push_back(std::move((*batch)[i]));
  }
  if (kept.empty()) return std::nullopt;
  return base::json::write_compact(Value(std::move(kept)));
}

}  // namespace bridge::pool
