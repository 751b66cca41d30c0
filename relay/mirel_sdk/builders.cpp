/*
 * Assembles unsigned event templates and finds the channel in an event's tags. build_message
 * passes one tag list through the thread, mention and media helpers, each of which appends to it,
 * so the call order fixes the tag order. The first helper error ends the build and the partly
 * filled event is dropped.
 */
#include "relay/mirel_sdk/builders.hpp"

#include <unordered_set>

#include "base/text/text.hpp"

namespace relay::mirel_sdk {

std::expected<void, SdkError> thread_tags(const Thread& thread, nostr::Tags& tags) {
  std::string root = base::encode::hex_encode(thread.first);
  std::string parent = base::encode::hex_encode(thread.second);
  // Equal ids mean a direct reply to the thread's first event. The single reply tag is enough,
  // because ThreadMarkers::resolve() uses the reply id as root when no root is marked. The empty
  // third text keeps the marker at index 3, where parse_thread_markers looks for it.
  if (root == parent) {
    tags.push_back({"e", std::move(root), "", "reply"});
    return {};
  }
  tags.push_back({"e", std::move(root), "", "root"});
  tags.push_back({"e", std::move(parent), "", "reply"});
  return {};
}

std::expected<void, SdkError> mention_tags(const std::vector<std::string>& mentions, nostr::Tags& tags) {
  // Counts the list before duplicates are dropped, so 51 copies of one mention fail. Nothing has
  // been appended at this point.
  if (mentions.size() > kMaxMentions) return std::unexpected(SdkError::too_many_mentions());
  std::unordered_set<std::string> seen;
  for (const auto& mention : mentions) {
    std::string lower = base::text::to_lower_ascii(mention);
    // insert copies the text into the set, so it can still be moved into the tag. "AB" followed by
    // "ab" yields one tag, "ab".
    if (seen.insert(lower).second) tags.push_back({"p", std::move(lower)});
  }
  return {};
}

std::expected<nostr::Tag, SdkError> tag(const Entry& texts) {
  if (texts.empty()) return std::unexpected(SdkError::invalid_tag("empty tag"));
  return nostr::Tag(texts.begin(), texts.end());
}

std::expected<void, SdkError> imeta_tags(const std::vector<Entry>& media, nostr::Tags& tags) {
  for (const auto& entry : media) {
    auto made = tag(entry);
    // Tags of earlier entries stay in the caller's list when a later entry is empty.
    if (!made) return std::unexpected(std::move(made.error()));
    tags.push_back(std::move(*made));
  }
  return {};
}

std::expected<nostr::EventTemplate, SdkError> build_message(const base::uuid::Uuid& channel, std::string content,
                                                            const std::optional<Thread>& thread,
                                                            const std::vector<std::string>& mentions, bool broadcast,
                                                            const std::vector<Entry>& media,
                                                            const std::vector<Entry>& extra) {
  // size() counts bytes, not characters; exactly 65,536 bytes still pass.
  if (content.size() > kMaxContentBytes)
    return std::unexpected(SdkError::content_too_large(kMaxContentBytes, content.size()));
  nostr::EventTemplate event;
  event.kind = kChannelMessageKind;
  event.tags.push_back({"h", channel.to_string()});
  if (thread) {
    if (auto done = thread_tags(*thread, event.tags); !done) return std::unexpected(std::move(done.error()));
  }
  if (auto done = mention_tags(mentions, event.tags); !done) return std::unexpected(std::move(done.error()));
  if (broadcast) event.tags.push_back({"broadcast", "1"});
  if (auto done = imeta_tags(media, event.tags); !done) return std::unexpected(std::move(done.error()));
  // An extra entry of another shape is left out without an error, unlike an empty media entry,
  // which fails the build.
  for (const auto& entry : extra)
    if (entry.size() == 3 && entry[0] == "emoji") event.tags.push_back(entry);
  event.content = std::move(content);
  return event;
}

std::expected<nostr::EventTemplate, SdkError> build_presence_update(std::string_view status) {
  // The comparison is exact: "Online" or "away " is refused.
  if (status != "online" && status != "away" && status != "offline")
    return std::unexpected(
        SdkError::invalid_input("status must be online, away, or offline (got: " + std::string(status) + ")"));
  // The status goes into both the content and a "status" tag.
  return nostr::EventTemplate{kPresenceKind, std::string(status), {{"status", std::string(status)}}};
}

std::optional<base::uuid::Uuid> extract_channel_id(std::span<const nostr::Tag> tags) {
  for (const auto& t : tags) {
    if (t.size() < 2 || t[0] != "h") continue;
    // A value that is no UUID doesn't end the search; a later "h" tag can still supply the
    // channel.
    if (auto id = base::uuid::Uuid::parse(t[1])) return *id;
  }
  return std::nullopt;
}

}  // namespace relay::mirel_sdk
