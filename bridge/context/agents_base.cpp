#include "bridge/context/agents_base.hpp"

#include "base/text/text.hpp"

namespace bridge::context {

base::Result<base::url::Url> product_origin(std::string_view text) {
  auto url = base::url::Url::parse(text);
  if (!url) return std::unexpected(url.error());
  const bool ok = (url->scheme() == "http" || url->scheme() == "https") && url->has_host() && !url->host().empty() &&
                  url->username().empty() && url->password().empty() && !url->query() && !url->fragment();
  if (!ok) return base::fail("Invalid product API base");
  return url;
}

base::Result<std::string> agents_base(const Lookup& lookup) {
  auto raw = lookup("VRELL_AGENTS_API_BASE");
  std::string_view trimmed = raw ? base::text::trim(*raw) : std::string_view{};
  if (trimmed.empty()) return base::fail("VRELL_AGENTS_API_BASE is required for quellan-agents");
  auto url = product_origin(trimmed);
  if (!url) return std::unexpected(url.error());

  std::string path = url->path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!(path.size() >= 7 && path.ends_with("/agents"))) {
    if (path.size() >= 4 && path.ends_with("/api")) path.resize(path.size() - 4);
    path += "/agents";
  }
  url->set_path(path);
  std::string out = url->href();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace bridge::context
