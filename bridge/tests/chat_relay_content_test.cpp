// The blocks of an incoming relay message (content::incoming_mirel) up to its first download: the
// imeta entries it requires, the media rules, the agent's capabilities, the announced size and the
// budgets. The download itself runs end to end in chat_hosted.test.mjs.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "bridge/chat/content.hpp"
#include "tests/support/coro.hpp"

namespace {

namespace chat = bridge::chat;
namespace mirel = adapters::mirel;
using base::json::Value;

const std::string kDigest(64, 'a');

mirel::MirelAdapter adapter() {
  auto url = base::url::Url::parse("ws://127.0.0.1:9/");
  return *mirel::MirelAdapter::from_identity(*url, mirel::nostr::Keys::generate(), std::nullopt);
}

std::string outcome(std::string content, mirel::nostr::Tags tags, std::uint64_t budget = 10'000'000,
                    const char* capabilities = R"({"image":true,"embeddedContext":true})") {
  mirel::relay::Input input;
  input.event.content = std::move(content);
  input.event.tags = std::move(tags);
  const mirel::MirelAdapter relay = adapter();
  const Value caps = *base::json::parse(capabilities);
  auto blocks = base::async::testing::run(chat::content::incoming_mirel(input, relay, caps, budget));
  if (!blocks) return blocks.error().display();
  return base::json::write_compact(Value(base::json::Array(blocks->begin(), blocks->end())));
}

mirel::nostr::Tag imeta(std::vector<std::string> entries) {
  entries.insert(entries.begin(), "imeta");
  return entries;
}

TEST(ChatRelayContent, AMessageWithoutMediaIsItsTextBlock) {
  EXPECT_EQ(outcome("hi", {{"h", "x"}, {"p", "y"}}), R"([{"type":"text","text":"hi"}])");
}

TEST(ChatRelayContent, MediaEntriesAreCheckedBeforeAnyDownload) {
  const std::string url = "http://127.0.0.1:9/media/" + kDigest + ".png";
  struct Case {
    std::string name;
    mirel::nostr::Tag tag;
    std::string expected;
    const char* capabilities = R"({"image":true,"embeddedContext":true})";
  };
  const std::vector<Case> cases = {
      {"no MIME", imeta({"url " + url, "x " + kDigest}), "incoming media lacks MIME"},
      {"no URL or hash", imeta({"m image/png"}), "incoming media lacks URL"},
      {"no hash", imeta({"m image/png", "url " + url}), "incoming media lacks hash"},
      {"MIME not allowed", imeta({"m text/plain", "url " + url, "x " + kDigest}), "unsupported Mirel media MIME"},
      {"MIME case", imeta({"m Image/png", "url " + url, "x " + kDigest}), "unsupported Mirel media MIME"},
      {"no image capability", imeta({"m image/png", "url " + url, "x " + kDigest}),
       "Native peer does not support incoming file content", R"({"image":false,"embeddedContext":true})"},
      {"size not a number", imeta({"m image/png", "url " + url, "x " + kDigest, "size 12a"}),
       "invalid digit found in string"},
      {"size empty", imeta({"m image/png", "url " + url, "x " + kDigest, "size "}),
       "cannot parse integer from empty string"},
      {"size over the limit", imeta({"m image/png", "url " + url, "x " + kDigest, "size +7496929"}),
       "incoming media exceeds native pipe limit"},
      {"foreign media", imeta({"m image/png", "url http://127.0.0.2:9/media/" + kDigest + ".png", "x " + kDigest}),
       "media must belong to configured relay without credentials or redirects"},
      // The first entry of a name counts.
      {"first entry counts", imeta({"m text/plain", "m image/png", "url " + url, "x " + kDigest}),
       "unsupported Mirel media MIME"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome("look", {c.tag}, 10'000'000, c.capabilities), c.expected) << c.name;
}

TEST(ChatRelayContent, BudgetsCountTheTextTheEnvelopeAndEachBlock) {
  // [{"type":"text","text":"hi"}] is 29 bytes; with the 4096 of headroom 4125 must stay below it.
  EXPECT_EQ(outcome("hi", {}, 4125), "incoming text exceeds native pipe limit");
  EXPECT_EQ(outcome("hi", {}, 4126), R"([{"type":"text","text":"hi"}])");
  // The empty image block costs 50 bytes with its separator: a budget leaving under 4 bytes of
  // base64 room gives no media limit.
  const std::string url = "http://127.0.0.1:9/media/" + kDigest + ".png";
  const mirel::nostr::Tag tag = imeta({"m image/png", "url " + url, "x " + kDigest});
  EXPECT_EQ(outcome("hi", {tag}, 4125 + 50 + 1 + 3), "incoming media exceeds native pipe limit");
}

}  // namespace
