/*
 * Reduces an event's tags to its last root and reply ids, then turns those into a thread position.
 */
#include "relay/mirel_core/nip10.hpp"

namespace relay::mirel_core {

namespace {

bool is_hex_id(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> ThreadMarkers::resolve() const {
  if (!reply) return std::nullopt;
  // A lone reply marker with id A gives (A, A); a lone root marker has already returned nothing
  // above.
  return std::pair{root ? *root : *reply, *reply};
}

ThreadMarkers parse_thread_markers(std::span<const nostr::Tag> tags) {
  ThreadMarkers out;
  for (const auto& tag : tags) {
    // The size test must come first: it guards the reads of tag[1] and tag[3].
    if (tag.size() < 4 || tag[0] != "e" || !is_hex_id(tag[1])) continue;
    if (tag[3] == "root") out.root = tag[1];
    else if (tag[3] == "reply") out.reply = tag[1];
  }
  return out;
}

}  // namespace relay::mirel_core
