/*
 * Renders SDK failures as text in two forms, a sentence from message() and a structured form from
 * debug(). Both switch on the kind, so a new kind needs a case in each.
 */
#include "relay/mirel_sdk/error.hpp"

#include "base/log/log.hpp"

namespace relay::mirel_sdk {

SdkError SdkError::content_too_large(std::uint64_t max, std::uint64_t got) {
  // This kind carries its details in the two numbers, so its text stays empty.
  SdkError e(Kind::ContentTooLarge, {});
  e.max_ = max;
  e.got_ = got;
  return e;
}

std::string SdkError::message() const {
  switch (kind_) {
    case Kind::ContentTooLarge:
      return "content exceeds maximum size of " + std::to_string(max_) + " bytes (got " + std::to_string(got_) + ")";
    case Kind::InvalidTag: return "invalid tag: " + text_;
    case Kind::EmojiTooLong: return "emoji exceeds maximum length of 64 characters";
    // The limit is written out here, so changing kMaxMentions in builders.hpp means changing this
    // text too.
    case Kind::TooManyMentions: return "too many mentions (max 50)";
    case Kind::InvalidDiffMeta: return "invalid diff metadata: " + text_;
    case Kind::InvalidInput: return "invalid input: " + text_;
  }
  return {};
}

std::string SdkError::debug() const {
  switch (kind_) {
    case Kind::ContentTooLarge:
      return "ContentTooLarge { max: " + std::to_string(max_) + ", got: " + std::to_string(got_) + " }";
    // The detail text goes through quote here, while message() appends it as it stands.
    case Kind::InvalidTag: return "InvalidTag(" + base::log::quote(text_) + ")";
    case Kind::EmojiTooLong: return "EmojiTooLong";
    case Kind::TooManyMentions: return "TooManyMentions";
    case Kind::InvalidDiffMeta: return "InvalidDiffMeta(" + base::log::quote(text_) + ")";
    case Kind::InvalidInput: return "InvalidInput(" + base::log::quote(text_) + ")";
  }
  return {};
}

}  // namespace relay::mirel_sdk
