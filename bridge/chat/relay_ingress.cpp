// The chat core's relay ingress: admission of relay inputs under their external reference.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/encode/encode.hpp"
#include "base/log/log.hpp"
#include "bridge/chat/core.hpp"

namespace bridge::chat {

using adapters::core::admission::MessageKey;
using RelayInput = adapters::mirel::relay::Input;

namespace {
constexpr std::size_t kMirel = 3;
}

RelayOutcome ChatIngress::admit_relay(const MirelInput& prototype, RelayInput input) const {
  const std::string_view platform = kPlatforms[kMirel];
  std::string conversation = input.external_url(*prototype.config);
  const std::string message = base::encode::hex_encode(input.event.id);
  std::lock_guard lock(slots_->mutex);
  if (!input.dm && !input.mentioned && !input.replied) return RelayOutcome::dropped();
  Key key{platform, std::move(conversation)};
  const bool known = slots_->slots.contains(key);
  const auto& owner_key = prototype.config->owner();
  const bool owner = owner_key && input.author == *owner_key;
  if (!known && slots_->counts[kMirel] >= kPlatformConversations && !slots_->make_room(kMirel, owner)) {
    // Not admitted: refusing the input as closed would end the relay session. The owner is told
    // that the message was not taken; a stranger's flood gets no answers.
    base::log::warn(kChatTarget, "Chat conversation capacity exhausted; new identity not allocated",
                    {{"provider", platform}});
    return owner ? RelayOutcome::refused(std::move(input)) : RelayOutcome::dropped();
  }
  const MessageKey admission = MessageKey::scoped(platform, key.conversation, message);
  return admissions_->admit<RelayInput>(admission, [&]() -> RelayOutcome {
    auto permit = permits_[kMirel].try_acquire();
    if (!permit) return RelayOutcome::full(std::move(input));
    MirelInput job_input{std::move(input), prototype.adapter, prototype.config, prototype.publications};
    auto use = known ? slots_->slots.at(key).use : std::make_shared<SlotUse>();
    Job job{Input(std::move(job_input)), std::move(*permit), key, use, std::nullopt};
    auto sent = jobs_.try_send(std::move(job));
    if (!sent) {
      Job back = std::move(sent.error().value);
      RelayInput returned = std::move(std::get<MirelInput>(back.input).input);
      if (sent.error().full()) return RelayOutcome::full(std::move(returned));
      return RelayOutcome::closed(std::move(returned));
    }
    if (!known) {
      Slot slot;
      slot.use = std::move(use);
      slots_->slots.emplace(key, std::move(slot));
      ++slots_->counts[kMirel];
    }
    Slot& slot = slots_->slots.at(key);
    slot.last_used = std::chrono::steady_clock::now();
    slot.owner = slot.owner || owner;
    return RelayOutcome::queued();
  });
}

adapters::mirel::relay::Inbox ChatIngress::mirel(std::shared_ptr<const adapters::mirel::Config> config,
                                                 adapters::mirel::MirelAdapter adapter,
                                                 RelayPublications publications) const {
  auto self = std::make_shared<ChatIngress>(*this);
  auto prototype = std::make_shared<MirelInput>(MirelInput{{}, std::move(adapter), std::move(config), std::move(publications)});
  return adapters::mirel::relay::Inbox(permits_[kMirel], shutdown_, [self, prototype](RelayInput input) {
    return self->admit_relay(*prototype, std::move(input));
  });
}

}  // namespace bridge::chat
