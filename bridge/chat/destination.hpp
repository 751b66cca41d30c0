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
  std::string_view source() const { return platform_of(input_); }
  // Success only for the very native session the turn is bound to.
  Result<void> validate_binding(std::string_view native) const;

  const Input& input() const { return input_; }
  const std::weak_ptr<local::LocalRouting>& routing() const { return routing_; }
  const std::string& native() const { return native_; }

 private:
  Input input_;
  std::weak_ptr<local::LocalRouting> routing_;
  std::string native_;
};

}  // namespace bridge::chat
