// Media download for the chat bridge: a content-addressed reference on the relay's own origin,
// read under the caller's budget.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "adapters/mirel/media.hpp"
#include "adapters/mirel/publish.hpp"

namespace adapters::mirel {

boost::asio::awaitable<base::Result<std::string>> MirelAdapter::download_bounded(std::string url, std::string sha256,
                                                                                 std::uint64_t limit) const {
  auto checked = media_url(url, sha256);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto authorization = blossom("get", std::nullopt);
  if (!authorization) co_return std::unexpected(std::move(authorization.error()));
  base::net::HttpRequest request;
  request.method = "GET";
  request.url = checked->href();
  request.headers.add("Authorization", std::move(*authorization));
  request = delegated(std::move(request));
  auto sending = media::send(std::move(request), *client_, durations_.http_timeout);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const std::size_t read_limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, media::kMediaLimit));
  co_return co_await media::bounded_body(*sent, read_limit);
}

}  // namespace adapters::mirel
