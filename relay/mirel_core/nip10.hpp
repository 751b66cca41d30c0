#pragma once
// NIP-10 thread markers: which event an event replies to and which thread it belongs to, read
// from its marked "e" tags.

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "relay/nostr/event.hpp"

namespace relay::mirel_core {

struct ThreadMarkers {
  std::optional<std::string> root;   // id of the last tag marked "root", as written
  std::optional<std::string> reply;  // id of the last tag marked "reply", as written

  // (thread root, replied-to id). Nothing without a reply marker; a reply without a root is its
  // own thread root.
  std::optional<std::pair<std::string, std::string>> resolve() const;

  friend bool operator==(const ThreadMarkers&, const ThreadMarkers&) = default;
};

// Only tags ["e", <64 hex digits, either case>, <relay hint>, "root" | "reply", ...] count; every
// other tag is skipped.
ThreadMarkers parse_thread_markers(std::span<const nostr::Tag> tags);

}  // namespace relay::mirel_core
