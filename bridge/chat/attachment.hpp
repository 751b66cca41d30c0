#pragma once
// The relay destination of files the agent attaches during a relay chat turn: registered with the
// hub under the turn's hosted session key and native session while the prompt runs, active only
// while that registration is its own and the native session is still eligible.

#include <memory>
#include <string>
#include <string_view>

#include "adapters/mirel/publish.hpp"
#include "adapters/mirel/relay.hpp"
#include "base/async/channel.hpp"
#include "bridge/chat/acp.hpp"
#include "bridge/local/routing.hpp"

namespace bridge::chat::attachment {

class Turn : public local::AttachmentTurn {
 public:
  Turn(adapters::mirel::relay::Input input, adapters::mirel::MirelAdapter adapter, std::string native,
       std::weak_ptr<local::LocalRouting> routing,
       base::async::mpsc::Sender<adapters::mirel::relay::Publication> publications)
      : input_(std::move(input)),
        adapter_(std::move(adapter)),
        native_(std::move(native)),
        routing_(std::move(routing)),
        publications_(std::move(publications)) {}

  std::string_view source() const override { return "mirel"; }
  // Success only for the turn's own native session while the turn is active.
  base::Result<void> validate_binding(std::string_view native) const override;
  // Uploads the file to relay media, hands the signed file message to the relay session and waits
  // for its receipt: {"ok","delivery","platformPersisted","source","channel","root","parent",
  // "eventId","sha256"}.
  boost::asio::awaitable<base::Result<base::json::Value>> publish(std::string name, std::string mime,
                                                                  std::string bytes) override;
  // The hub still exists, the destination registered for the native session is this very turn,
  // and the native session is eligible for attachments.
  bool is_active() const;

  const adapters::mirel::relay::Input& input() const { return input_; }
  const adapters::mirel::MirelAdapter& adapter() const { return adapter_; }
  const std::string& native() const { return native_; }
  const base::async::mpsc::Sender<adapters::mirel::relay::Publication>& publications() const { return publications_; }

 private:
  adapters::mirel::relay::Input input_;
  adapters::mirel::MirelAdapter adapter_;
  std::string native_;
  std::weak_ptr<local::LocalRouting> routing_;
  base::async::mpsc::Sender<adapters::mirel::relay::Publication> publications_;
};

// Builds the turn's destination and registers it under the hosted session key; the registration's
// error ("attachment destination is ambiguous") unchanged.
base::Result<local::AttachmentGuard> begin(std::shared_ptr<local::LocalRouting> routing, std::string key,
                                           std::string native, adapters::mirel::MirelAdapter adapter,
                                           const adapters::mirel::relay::Input& input,
                                           base::async::mpsc::Sender<adapters::mirel::relay::Publication> publications);

}  // namespace bridge::chat::attachment
