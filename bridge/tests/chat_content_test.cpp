// Tables over the chat bridge's content rules: budgets, file blocks and URIs, the message and file
// context texts, the prompt's counted size against its whole serialization, reply text and the
// outgoing message.

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "bridge/chat/content.hpp"

namespace {

using base::json::Object;
using base::json::Value;
namespace chat = bridge::chat;

// Dereferences without a check, so it is only for literals known to be valid JSON.
Value parse(const std::string& text) { return *base::json::parse(text); }

TEST(ChatContent, ByteBudget) {
  // Base64 turns three bytes into four characters, so the budget is n / 4 * 3 with the division
  // rounded down: 7 characters hold one group, 3 bytes, and 8 hold two, 6 bytes. From 9,995,904 on
  // the result stays at 7,496,928, as the row with 20,000,000 shows.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0}, {3, 0}, {4, 3}, {7, 3}, {8, 6}, {9'995'903, 7'496'925}, {9'995'904, 7'496'928}, {20'000'000, 7'496'928}};
  for (auto [n, budget] : cases) EXPECT_EQ(chat::byte_budget(n), budget) << n;
}

TEST(ChatContent, FileBlocksFollowTheAgentsPromptCapabilities) {
  struct Case {
    std::string mime;
    std::string capabilities;
    std::string expected;  // the block, or the error
  };
  const std::string refused = "Native peer does not support incoming file content";
  // The prefix "image/" is matched with its slash and by case, so "Image/png" is embedded as a
  // resource. A real image is refused without the image capability even if embeddedContext is
  // offered; there is no fallback. A capability must be the JSON value true, and the string "true"
  // does not count.
  const Case cases[] = {
      {"image/png", R"({"image":true})", R"({"type":"image","mimeType":"image/png","data":""})"},
      {"image/png", R"({"image":false,"embeddedContext":true})", refused},
      {"application/pdf", R"({"image":false,"embeddedContext":true})",
       R"({"type":"resource","resource":{"uri":"urn:slack:file:F1","mimeType":"application/pdf","blob":""}})"},
      {"Image/png", R"({"image":true,"embeddedContext":true})",
       R"({"type":"resource","resource":{"uri":"urn:slack:file:F1","mimeType":"Image/png","blob":""}})"},
      {"application/pdf", R"({"embeddedContext":"true"})", refused},
      {"image/", R"({"image":true})", R"({"type":"image","mimeType":"image/","data":""})"},
      {"image", R"({"image":true})", refused},
      {"text/plain", "null", refused},
  };
  for (const Case& c : cases) {
    auto block = chat::file_block(c.mime, "urn:slack:file:F1", parse(c.capabilities));
    // Block and error share one string, so a refusal is compared in the same column as a
    // serialized block.
    EXPECT_EQ(block ? base::json::write_compact(*block) : block.error().display(), c.expected) << c.mime << c.capabilities;
  }
}

TEST(ChatContent, FileUrisFormEncodeTheId) {
  EXPECT_EQ(chat::file_uri("slack", "F0ABC"), "urn:slack:file:F0ABC");
  // A space becomes a plus sign, while the letters and * - . _ stay. The tilde and the colon are
  // escaped, so an id cannot add a separator to the URI, and é gives two escapes, one for each of
  // its UTF-8 bytes.
  EXPECT_EQ(chat::file_uri("slack", "a b/c*-._~:é"), "urn:slack:file:a+b%2Fc*-._%7E%3A%C3%A9");
  EXPECT_EQ(chat::file_uri("telegram", "AgAD+x="), "urn:telegram:file:AgAD%2Bx%3D");
}

TEST(ChatContent, EmbedFillsImageDataOrResourceBlob) {
  Value image = parse(R"({"type":"image","mimeType":"image/png","data":""})");
  // The return value is the length of the base64 text, padding included: 4 bytes give 8 characters
  // and 2 bytes give 4. The block itself is changed in place.
  EXPECT_EQ(chat::embed(image, "abcd"), 8u);
  EXPECT_EQ(base::json::write_compact(image), R"({"type":"image","mimeType":"image/png","data":"YWJjZA=="})");
  Value resource = parse(R"({"type":"resource","resource":{"uri":"u","mimeType":"a/b","blob":""}})");
  EXPECT_EQ(chat::embed(resource, "ab"), 4u);
  EXPECT_EQ(base::json::write_compact(resource), R"({"type":"resource","resource":{"uri":"u","mimeType":"a/b","blob":"YWI="}})");
}

TEST(ChatContent, MessageTextCarriesTheReferences) {
  adapters::core::IncomingEvent event;
  event.message.id = "m\"1";
  // The references are written as JSON, so the quote in the id is escaped and absent ones appear
  // as null. The text follows after one line feed, which remains when the text is empty.
  EXPECT_EQ(chat::message_text(event, "hi"), "message context: {\"message\":\"m\\\"1\",\"reply_to\":null,\"thread\":null}\nhi");
  event.message.reply_to = "r";
  event.message.thread = "t";
  EXPECT_EQ(chat::message_text(event, ""), "message context: {\"message\":\"m\\\"1\",\"reply_to\":\"r\",\"thread\":\"t\"}\n");
}

// The counted size of a growing prompt equals its serialization, on both sides of the limit.
TEST(ChatContent, PromptSizeIsItsWholeSerializationAtTheLimit) {
  chat::Prompt empty;
  EXPECT_EQ(empty.size(), base::json::write_compact(Value(empty.blocks())).size());
  for (std::uint64_t target : {chat::kPromptLimit, chat::kPromptLimit + 1}) {
    chat::Prompt prompt;
    // The line feed and the quotes take more room once escaped, so a size counted from the raw
    // text would come out too small.
    prompt.append(Value(Object{{"type", "text"}, {"text", "message context: {}\n\"é\""}}));
    Value block = parse(R"({"type":"resource","resource":{"uri":"urn:slack:file:F1","mimeType":"application/pdf","blob":""}})");
    const std::uint64_t empty_block = base::json::write_compact(block).size();
    // Fill with bytes whose base64 brings the whole list to `target` bytes, with a final text block
    // absorbing the remainder that base64's multiples of four leave.
    const std::uint64_t tail_fixed = base::json::write_compact(Value(Object{{"type", "text"}, {"text", ""}})).size() + 1;
    // What is left for base64 after the blocks so far, the comma before the file block, that block
    // with an empty blob, and the final text block, whose own comma is already in tail_fixed.
    const std::uint64_t room = target - prompt.size() - 1 - empty_block - tail_fixed;
    // Dividing first keeps to whole groups, so no padding arises. A room of 10 gives 6 raw bytes
    // and 8 characters, which leaves 2 for the last block.
    const std::uint64_t raw = room / 4 * 3;
    prompt.append_embedded(std::move(block), std::string(raw, '\x7f'));
    // The size is asked again now that the file is in, which leaves between 0 and 3 letters to
    // add.
    prompt.append(Value(Object{{"type", "text"}, {"text", std::string(target - prompt.size() - tail_fixed, 'x')}}));
    EXPECT_EQ(prompt.size(), target);
    EXPECT_EQ(base::json::write_compact(Value(prompt.blocks())).size(), target);
    // A prompt of exactly the limit is still within it; the first byte more is over.
    EXPECT_EQ(prompt.size() > chat::kPromptLimit, target == chat::kPromptLimit + 1);
  }
}

TEST(ChatContent, CompletedText) {
  struct Case {
    std::string content;
    bool relay;
    std::string expected;
  };
  // Text blocks are joined without a separator, and one block of another type fails the whole
  // reply. The relay flag adds two rules: a reply of blanks alone counts as empty, and more than
  // 32,768 bytes is refused. Without it both pass unchanged.
  const Case cases[] = {
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"text","text":"c"}])", false, "abc"},
      {R"([{"type":"text","text":"a"},{"type":"image","data":""}])", false, "Unsupported chat reply content"},
      {R"([{"type":"text"}])", false, "Native text missing"},
      {R"([{"type":"text","text":7}])", false, "Native text missing"},
      {R"([])", false, "Native reply empty"},
      {R"([{"type":"text","text":"  "}])", false, "  "},
      {R"([{"type":"text","text":"  "}])", true, "Native reply empty"},
      {"[{\"type\":\"text\",\"text\":\"" + std::string(32'768, 'x') + "\"}]", true, std::string(32'768, 'x')},
      {"[{\"type\":\"text\",\"text\":\"" + std::string(32'769, 'x') + "\"}]", true, "completed response exceeds publication limit"},
      {"[{\"type\":\"text\",\"text\":\"" + std::string(32'769, 'x') + "\"}]", false, std::string(32'769, 'x')},
  };
  for (const Case& c : cases) {
    auto blocks = parse(c.content).as_array();
    auto text = chat::completed_text(std::vector<Value>(blocks.begin(), blocks.end()), c.relay);
    // The failure message shows only the first 80 characters, since some rows hold over 32,000.
    EXPECT_EQ(text ? *text : text.error().display(), c.expected) << c.content.substr(0, 80);
  }
}

TEST(ChatContent, ReplyAnswersTheMessageInItsThread) {
  adapters::core::IncomingEvent event;
  event.conversation = "conv";
  event.message.id = "msg";
  auto plain = chat::reply(event, "abc");
  // The reply points at the incoming message's own id, and the thread stays unset when the event
  // has none.
  EXPECT_EQ(plain, (adapters::core::SendMessage{"conv", "abc", std::string("msg"), std::nullopt}));
  event.message.thread = "1.5";
  // An empty text is passed on as it is; the refusal of empty replies lies in completed_text.
  EXPECT_EQ(chat::reply(event, ""), (adapters::core::SendMessage{"conv", "", std::string("msg"), std::string("1.5")}));
}

TEST(ChatContent, PlatformIndexes) {
  EXPECT_EQ(chat::platform_index("slack"), 0u);
  EXPECT_EQ(chat::platform_index("telegram"), 1u);
  EXPECT_EQ(chat::platform_index("teams"), 2u);
  EXPECT_EQ(chat::platform_index("mirel"), 3u);
  // An unknown name shares index 3 with the last known one and is not an error, so an index of 3
  // does not identify the platform.
  EXPECT_EQ(chat::platform_index("other"), 3u);
}

}  // namespace
