#pragma once
// A relay URL: ws or wss only, with at most one "://" in its text.

#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "base/url/url.hpp"

namespace relay::nostr {

class RelayUrl {
 public:
  // Errors, in the order checked: "Multiple scheme separators" (before parsing), the URL
  // parser's message, "Unsupported scheme".
  static base::Result<RelayUrl> parse(std::string_view text);

  const base::url::Url& url() const { return url_; }
  // The WHATWG serialisation ("wss://relay.example.com/" for a URL without a path).
  std::string href() const { return url_.href(); }

 private:
  explicit RelayUrl(base::url::Url url) : url_(std::move(url)) {}
  base::url::Url url_;
};

}  // namespace relay::nostr
