#pragma once
// The relay SDK's error type, shared by the message builders and the owner attestation checks.

#include <cstdint>
#include <string>

namespace relay::mirel_sdk {

class SdkError {
 public:
  enum class Kind {
    ContentTooLarge,  // "content exceeds maximum size of {max} bytes (got {got})"
    InvalidTag,       // "invalid tag: {0}"
    EmojiTooLong,     // "emoji exceeds maximum length of 64 characters"
    TooManyMentions,  // "too many mentions (max 50)"
    InvalidDiffMeta,  // "invalid diff metadata: {0}"
    InvalidInput,     // "invalid input: {0}"
  };

  static SdkError content_too_large(std::uint64_t max, std::uint64_t got);
  static SdkError invalid_tag(std::string text) { return {Kind::InvalidTag, std::move(text)}; }
  static SdkError emoji_too_long() { return {Kind::EmojiTooLong, {}}; }
  static SdkError too_many_mentions() { return {Kind::TooManyMentions, {}}; }
  static SdkError invalid_diff_meta(std::string text) { return {Kind::InvalidDiffMeta, std::move(text)}; }
  static SdkError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The text of InvalidTag, InvalidDiffMeta and InvalidInput.
  const std::string& text() const { return text_; }
  // The sizes of ContentTooLarge.
  std::uint64_t max() const { return max_; }
  std::uint64_t got() const { return got_; }

  std::string message() const;
  // ContentTooLarge { max: 65536, got: 65537 }, InvalidInput("…"), TooManyMentions.
  std::string debug() const;

  friend bool operator==(const SdkError&, const SdkError&) = default;

 private:
  SdkError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::uint64_t max_ = 0;
  std::uint64_t got_ = 0;
};

}  // namespace relay::mirel_sdk
