// The relay attachment destination of a chat turn.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/chat/attachment.hpp"

#include "base/async/oneshot.hpp"
#include "base/async/time.hpp"
#include "base/encode/encode.hpp"

namespace bridge::chat::attachment {

namespace mirel = adapters::mirel;

// Asks the hub afresh on every call, so the answer can change between two calls. The pointer
// comparison matters: another turn may be registered for the same native session, and this one
// must then count as ended.
bool Turn::is_active() const {
  std::shared_ptr<local::LocalRouting> routing = routing_.lock();
  if (!routing) return false;
  std::shared_ptr<local::AttachmentTurn> registered = routing->attachment_registered(native_);
  if (!registered || registered.get() != static_cast<const local::AttachmentTurn*>(this)) return false;
  return routing->attachment_eligible(native_);
}

// A wrong session and an ended turn give the same error text, so the caller can't tell which test
// failed.
base::Result<void> Turn::validate_binding(std::string_view native) const {
  if (native != native_ || !is_active())
    return base::fail("Mirel captured turn retired, ambiguous, or bound to a different native session");
  return {};
}

// Uploads first, then queues the signed event and waits for the relay's outcome. Errors up to the
// queueing mean the file was not published; after it, a timeout or closed channel leaves the
// outcome uncertain. `shared_from_this` needs the turn to be owned by a `shared_ptr`, as `begin`
// arranges.
boost::asio::awaitable<base::Result<base::json::Value>> Turn::publish(std::string name, std::string mime,
                                                                      std::string bytes) {
  // Held while the call runs; a queued publication only looks at the turn through a weak link.
  auto self = std::static_pointer_cast<Turn>(shared_from_this());
  if (!is_active()) co_return base::fail("Mirel originating turn is no longer active or is ambiguous");
  // Hashed now because `bytes` is moved into the upload on the next line.
  const std::string sha256 = base::encode::hex_encode(base::encode::sha256(bytes));
  auto building = adapter_.attachment(input_, std::move(name), std::move(mime), std::move(bytes));
  auto event = co_await std::move(building);
  if (!event) co_return std::unexpected(std::move(event.error()));
  // The turn may have ended while the upload was suspended, so the first check no longer holds.
  if (!is_active()) co_return base::fail("Mirel originating turn ended during upload; file was not published");

  // Taken before the event is moved into the publication; the receipt needs it at the end.
  const std::string event_id = event->id_hex();
  auto [receipt_tx, receipt_rx] = base::async::oneshot::make<mirel::relay::Outcome>();
  std::weak_ptr<Turn> weak = self;
  // Reports false both when the turn is destroyed and when it is no longer active, without the
  // queued publication keeping it alive.
  auto live = [weak]() {
    auto turn = weak.lock();
    return turn && turn->is_active();
  };
  mirel::relay::Publication publication{std::move(receipt_tx), std::move(*event), std::move(live)};
  // Doesn't wait for room: a queue that can't take the publication fails the call at once.
  if (!publications_.try_send(std::move(publication)))
    co_return base::fail("Mirel publication queue unavailable; file was not published");

  auto waiting = base::async::timeout(adapter_.durations().attachment_receipt, receipt_rx.recv());
  auto answered = co_await std::move(waiting);
  // Three layers are unwrapped in order: the deadline, then the receipt channel, then the relay's
  // own outcome, whose error is passed on unchanged.
  if (!answered)
    co_return std::unexpected(
        base::Error("Mirel publication receipt timed out; outcome uncertain", base::Error("deadline has elapsed")));
  if (!*answered)
    co_return std::unexpected(
        base::Error("Mirel publication receipt unavailable; outcome uncertain", base::Error("channel closed")));
  if (!**answered) co_return std::unexpected(std::move((**answered).error()));

  base::json::Object receipt;
  // Built only after a successful outcome. `delivery` states a relay acknowledgement, and
  // `platformPersisted` stays false so that it isn't read as proof of storage.
  receipt.set("ok", true);
  receipt.set("delivery", "relay_ack");
  receipt.set("platformPersisted", false);
  receipt.set("source", "mirel");
  receipt.set("channel", input_.channel.to_string());
  receipt.set("root", base::encode::hex_encode(input_.root));
  receipt.set("parent", base::encode::hex_encode(input_.event.id));
  receipt.set("eventId", event_id);
  receipt.set("sha256", sha256);
  co_return base::json::Value(std::move(receipt));
}

base::Result<local::AttachmentGuard> begin(std::shared_ptr<local::LocalRouting> routing, std::string key,
                                           std::string native, adapters::mirel::MirelAdapter adapter,
                                           const adapters::mirel::relay::Input& input,
                                           base::async::mpsc::Sender<adapters::mirel::relay::Publication> publications) {
  // The turn gets only a weak link to the hub, so a registered turn doesn't keep the hub alive. It
  // is taken before `routing` is moved into the registration.
  std::weak_ptr<local::LocalRouting> weak = routing;
  // `native` is copied here because the registration below needs it too.
  auto turn = std::make_shared<Turn>(input, std::move(adapter), native, std::move(weak), std::move(publications));
  return local::LocalRouting::begin_attachment(std::move(routing), std::move(key), std::move(native), std::move(turn));
}

}  // namespace bridge::chat::attachment
