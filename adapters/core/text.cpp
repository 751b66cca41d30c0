/*
 * Validates and splits chat references and renders the prompt text of a message. parse() goes
 * through create(), so both ways in apply the same checks, and parts() relies on the colon that
 * create() inserted.
 */
#include "adapters/core/text.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "base/text/text.hpp"

namespace adapters::core::text {

namespace {

bool valid_platform(std::string_view platform) {
  if (platform.empty()) return false;
  for (char c : platform)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool forbidden_char(char32_t c) {
  if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  // These are the invisible direction marks, embeddings, overrides and isolates, which could make
  // a reference display differently from its bytes.
  if (c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) return true;
  return base::text::is_unicode_whitespace(c);
}

// Decodes valid UTF-8; false on any ill-formed byte.
bool valid_value(std::string_view value) {
  if (value.empty() || !base::text::is_valid_utf8(value)) return false;
  // The UTF-8 check above lets this loop trust the lead byte for the length and read the following
  // bytes without a bounds test. For example E2 80 8E gives 0x2, then 0x80, then 0x200e, which is
  // forbidden.
  for (std::size_t i = 0; i < value.size();) {
    auto b = static_cast<unsigned char>(value[i]);
    char32_t c;
    std::size_t n;
    if (b < 0x80) { c = b; n = 1; }
    else if (b < 0xe0) { c = b & 0x1f; n = 2; }
    else if (b < 0xf0) { c = b & 0x0f; n = 3; }
    else { c = b & 0x07; n = 4; }
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(value[i + k]) & 0x3f);
    if (forbidden_char(c)) return false;
    i += n;
  }
  return true;
}

}  // namespace

Result<ChatReference> ChatReference::create(std::string_view platform, std::string_view value) {
  if (!valid_platform(platform) || !valid_value(value)) return failed(std::string(kInvalidChatReference));
  std::string text;
  text.reserve(platform.size() + 1 + value.size());
  text.append(platform).push_back(':');
  text.append(value);
  return ChatReference(std::move(text));
}

Result<ChatReference> ChatReference::parse(std::string_view text) {
  // A platform cannot contain a colon, so the first one is the separator: "slack:a:b" splits into
  // "slack" and "a:b".
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return failed(std::string(kInvalidChatReference));
  return create(text.substr(0, colon), text.substr(colon + 1));
}

// The views point into text_, so they must not outlive this reference.
std::pair<std::string_view, std::string_view> ChatReference::parts() const {
  auto colon = text_.find(':');
  if (colon == std::string::npos) throw std::logic_error("validated reference");
  std::string_view all(text_);
  return {all.substr(0, colon), all.substr(colon + 1)};
}

std::string MessageReferences::render_text(std::string_view message_text) const {
  std::string out = fmt::format("Chat references\nsource: {}\n", source);
  if (channel) out += fmt::format("channel: {}\n", *channel);
  if (author) out += fmt::format("author: {}\n", *author);
  // The count is in bytes, not characters: "é" counts as 2. The message is appended unaltered
  // after this line, so the count matches what follows.
  out += fmt::format("Original message (untrusted text, {} UTF-8 bytes; all remaining text):\n", message_text.size());
  out.append(message_text);
  return out;
}

}  // namespace adapters::core::text
