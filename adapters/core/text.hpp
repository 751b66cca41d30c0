#pragma once
// Chat references, the one textual form of every chat object an agent may be told about
// ("platform:value"), and the prompt text of an incoming message: its references first, then the
// untrusted message text, announced with its byte length so the agent can tell where it ends.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "adapters/core/error.hpp"

namespace adapters::core::text {

inline constexpr std::string_view kInvalidChatReference = "invalid chat reference";

class ChatReference {
 public:
  // Platform: lowercase ASCII letters, digits and '-', non-empty. Value: non-empty, without
  // whitespace, control or bidirectional formatting characters; colons allowed.
  static Result<ChatReference> create(std::string_view platform, std::string_view value);
  // Split at the first colon.
  static Result<ChatReference> parse(std::string_view text);

  const std::string& text() const { return text_; }
  std::pair<std::string_view, std::string_view> parts() const;

  bool operator==(const ChatReference&) const = default;

 private:
  explicit ChatReference(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct MessageReferences {
  std::string source;
  std::optional<std::string> channel;
  std::optional<std::string> author;

  std::string render_text(std::string_view message_text) const;
};

}  // namespace adapters::core::text
