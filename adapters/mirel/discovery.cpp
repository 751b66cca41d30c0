// The agent's channels: the member lists the relay signed for the identity, then the metadata
// that marks direct-message, hidden and archived channels.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapters/mirel/relay.hpp"

namespace adapters::mirel::relay {

namespace json = base::json;

// Runs two hosted queries. The first builds the map from member lists, the second can only adjust
// or remove entries, so metadata alone does not add a channel.
boost::asio::awaitable<base::Result<ChannelMap>> discover(nostr::PublicKey relay_key, const Config& config,
                                                          const MirelAdapter& adapter) {
  const std::string own = config.own_key().to_hex();
  json::Object members;
  members.set("kinds", json::Array{39002});
  members.set("#p", json::Array{own});
  auto query = adapter.query_hosted(json::Value(std::move(members)));
  auto lists = co_await std::move(query);
  if (!lists) co_return std::unexpected(std::move(lists.error()));
  ChannelMap map;
  for (auto& event : *lists) {
    auto checked = verified(std::move(event));
    // An event that fails verification ends the whole discovery, whereas one that verifies but
    // does not fit is skipped.
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // Repeats the query's filter on the answer, since what comes back need not match what was
    // asked, and adds that the relay's own key signed it.
    if (checked->pubkey != relay_key || checked->kind != 39002 || !has(checked->tags, "p", own)) continue;
    auto d = value(checked->tags, "d");
    if (!d) continue;
    auto id = base::uuid::Uuid::parse(*d);
    if (!id) continue;
    // A channel listed twice keeps its first entry. These flags stay in force if no metadata for
    // the channel follows.
    if (config.channel_enabled(*id)) map.emplace(*id, ChannelFlags{false, true});
  }
  // Without channels there are no ids to put in the second query's "#d" filter.
  if (map.empty()) co_return map;

  json::Array ids;
  for (const auto& [id, flags] : map) ids.emplace_back(id.to_string());
  json::Object metadata;
  metadata.set("kinds", json::Array{39000});
  metadata.set("#d", std::move(ids));
  auto second = adapter.query_hosted(json::Value(std::move(metadata)));
  auto described = co_await std::move(second);
  if (!described) co_return std::unexpected(std::move(described.error()));
  for (auto& event : *described) {
    auto checked = verified(std::move(event));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (checked->pubkey != relay_key || checked->kind != 39000) continue;
    auto d = value(checked->tags, "d");
    if (!d) continue;
    auto id = base::uuid::Uuid::parse(*d);
    if (!id) continue;
    if (has(checked->tags, "archived", "true")) {
      // Erasing also makes later metadata for the same channel miss the lookup below, so an
      // archived channel does not return.
      map.erase(*id);
      continue;
    }
    auto found = map.find(*id);
    if (found == map.end()) continue;
    found->second.dm = has(checked->tags, "t", "dm");
    bool hidden = false;
    // The tag's name is enough here, with or without a value, while "archived" counts only with
    // the value "true". A direct-message channel is restricted even without this tag.
    for (const auto& tag : checked->tags) hidden = hidden || (!tag.empty() && tag[0] == "hidden");
    found->second.restricted = found->second.dm || hidden;
  }
  co_return map;
}

}  // namespace adapters::mirel::relay
