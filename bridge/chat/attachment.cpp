// The relay attachment destination of a chat turn.

#include "bridge/chat/attachment.hpp"

namespace bridge::chat::attachment {

bool Turn::is_active() const {
  std::shared_ptr<local::LocalRouting> routing = routing_.lock();
  if (!routing) return false;
  std::shared_ptr<local::AttachmentTurn> registered = routing->attachment_registered(native_);
  if (!registered || registered.get() != static_cast<const local::AttachmentTurn*>(this)) return false;
  return routing->attachment_eligible(native_);
}

base::Result<void> Turn::validate_binding(std::string_view native) const {
  if (native != native_ || !is_active())
    return base::fail("Mirel captured turn retired, ambiguous, or bound to a different native session");
  return {};
}

base::Result<local::AttachmentGuard> begin(std::shared_ptr<local::LocalRouting> routing, std::string key,
                                           std::string native, adapters::mirel::MirelAdapter adapter,
                                           const adapters::mirel::relay::Input& input,
                                           base::async::mpsc::Sender<adapters::mirel::relay::Publication> publications) {
  std::weak_ptr<local::LocalRouting> weak = routing;
  auto turn = std::make_shared<Turn>(input, std::move(adapter), native, std::move(weak), std::move(publications));
  return local::LocalRouting::begin_attachment(std::move(routing), std::move(key), std::move(native), std::move(turn));
}

}  // namespace bridge::chat::attachment
