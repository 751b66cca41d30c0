// File publication for the chat bridge: the bytes go to the relay's media endpoint and come back
// as one signed channel message in the originating thread that carries the file's link.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>

#include "adapters/mirel/media.hpp"
#include "adapters/mirel/publish.hpp"
#include "adapters/mirel/relay.hpp"

namespace adapters::mirel {

namespace {
// Types the relay stores as they are; anything else must pass the media rules first.
constexpr std::array<std::string_view, 3> kPassThrough = {"application/zip", "application/pdf",
                                                          "application/octet-stream"};
}  // namespace

boost::asio::awaitable<base::Result<nostr::Event>> MirelAdapter::attachment(const relay::Input& input,
                                                                            std::string name, std::string mime,
                                                                            std::string bytes) const {
  if (bytes.size() > media::kMediaLimit) co_return base::fail("File exceeds Mirel upload limit");
  if (std::find(kPassThrough.begin(), kPassThrough.end(), mime) == kPassThrough.end()) {
    if (auto checked = media::check_media(bytes.size(), mime); !checked)
      co_return std::unexpected(std::move(checked.error()));
  }
  auto uploading = upload_bytes(std::move(bytes), mime);
  auto tag = co_await std::move(uploading);
  if (!tag) co_return std::unexpected(std::move(tag.error()));
  // The url entry is "url " and the URL.
  std::string url = tag->size() > 1 && (*tag)[1].size() >= 4 ? (*tag)[1].substr(4) : std::string();
  auto built = build_message(input.channel, std::move(name) + "\n" + url,
                             ::relay::mirel_sdk::Thread{input.root, input.event.id}, {input.author.to_hex()},
                             {std::move(*tag)});
  if (!built) co_return base::fail(built.error().display());
  co_return std::move(*built);
}

}  // namespace adapters::mirel
