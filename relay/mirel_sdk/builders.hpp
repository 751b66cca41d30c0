#pragma once
// Builders of the unsigned events an agent sends to the relay (channel messages, kind 9, and
// presence updates, kind 20001) and the reader of an event's channel. Signing is the caller's.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/uuid/uuid.hpp"
#include "relay/mirel_sdk/error.hpp"
#include "relay/nostr/event.hpp"

namespace relay::mirel_sdk {

inline constexpr std::uint16_t kChannelMessageKind = 9;
inline constexpr std::uint16_t kPresenceKind = 20001;
inline constexpr std::size_t kMaxContentBytes = 65536;
inline constexpr std::size_t kMaxMentions = 50;

// (thread root, replied-to event).
using Thread = std::pair<nostr::EventId, nostr::EventId>;
// A media or extra entry: the texts of one tag.
using Entry = std::vector<std::string>;

// A channel message. Tags in order: ["h", channel]; the thread tags; one ["p", mention] per
// distinct mention (ASCII lower case, first occurrence order); ["broadcast", "1"] when set; one tag
// per media entry; one per extra entry of exactly ["emoji", shortcode, url] (others are skipped).
// Fails on content over 65,536 bytes, more than 50 mentions (duplicates counted) or an empty
// media entry.
std::expected<nostr::EventTemplate, SdkError> build_message(const base::uuid::Uuid& channel, std::string content,
                                                            const std::optional<Thread>& thread,
                                                            const std::vector<std::string>& mentions, bool broadcast,
                                                            const std::vector<Entry>& media,
                                                            const std::vector<Entry>& extra);

// ["e", root, "", "root"] then ["e", parent, "", "reply"]; a single reply tag when they are equal.
std::expected<void, SdkError> thread_tags(const Thread& thread, nostr::Tags& tags);
// TooManyMentions over 50; otherwise one "p" tag per distinct lower-cased mention.
std::expected<void, SdkError> mention_tags(const std::vector<std::string>& mentions, nostr::Tags& tags);
// One tag per media entry; InvalidTag for an empty one.
std::expected<void, SdkError> imeta_tags(const std::vector<Entry>& media, nostr::Tags& tags);
// A tag of the texts in order; InvalidTag for none.
std::expected<nostr::Tag, SdkError> tag(const Entry& texts);

// Status "online", "away" or "offline" (exactly); else InvalidInput.
std::expected<nostr::EventTemplate, SdkError> build_presence_update(std::string_view status);

// The first "h" tag value that parses as a UUID (any usual textual form); others are passed over.
std::optional<base::uuid::Uuid> extract_channel_id(std::span<const nostr::Tag> tags);

}  // namespace relay::mirel_sdk
