#pragma once
// The Slack and Telegram destination of files the agent attaches during a chat turn: registered
// with the hub under the turn's hosted session key and native session for as long as the turn's
// prompt runs.

#include <memory>
#include <string>
#include <string_view>

#include "bridge/chat/acp.hpp"
#include "bridge/chat/types.hpp"
#include "bridge/local/routing.hpp"

namespace bridge::chat {

class FileDestination : public local::AttachmentTurn {
 public:
  FileDestination(Input input, std::weak_ptr<local::LocalRouting> routing, std::string native)
      : input_(std::move(input)), routing_(std::move(routing)), native_(std::move(native)) {}

  // "slack" or "telegram".
  // Success only for the very native session the turn is bound to.
  base::Result<void> validate_binding(std::string_view native) const override;
  std::string_view source() const override { return platform_of(input_); }
  // Posts the file as a reply to the turn's message (as application/octet-stream whatever `mime`
  // says): {"source":…,"reference":…}.
  boost::asio::awaitable<base::Result<base::json::Value>> publish(std::string name, std::string mime,
                                                                  std::string bytes) override;

  const Input& input() const { return input_; }
  const std::weak_ptr<local::LocalRouting>& routing() const { return routing_; }
  const std::string& native() const { return native_; }

 private:
  Input input_;
  std::weak_ptr<local::LocalRouting> routing_;
  std::string native_;
};

}  // namespace bridge::chat
