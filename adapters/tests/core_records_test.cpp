// The adapter error's texts and the chat reference grammar with its prompt rendering.
#include <gtest/gtest.h>

#include "adapters/core/error.hpp"
#include "adapters/core/records.hpp"
#include "adapters/core/text.hpp"

using adapters::core::Error;
using adapters::core::TransportOutcome;
using adapters::core::text::ChatReference;
using adapters::core::text::MessageReferences;
using namespace std::chrono_literals;

TEST(AdapterError, DisplayAndDebugTexts) {
  struct Case {
    Error error;
    const char* display;
    const char* debug;
  };
  // display() passes the message through raw, while debug() quotes it and escapes quotes and
  // newlines, as the last row shows. Durations read in seconds, with a fraction only when needed:
  // 1500 ms gives 1.5s, 30 s gives 30s.
  const Case cases[] = {
      {Error::unsupported(), "unsupported operation", "Unsupported"},
      {Error::failed("Slack channel_not_found"), "Slack channel_not_found", "Failed { message: \"Slack channel_not_found\" }"},
      {Error::rate_limited(std::nullopt), "rate limited (retry after None)", "RateLimited { retry_after: None }"},
      {Error::rate_limited(30s), "rate limited (retry after Some(30s))", "RateLimited { retry_after: Some(30s) }"},
      {Error::rate_limited(1500ms), "rate limited (retry after Some(1.5s))", "RateLimited { retry_after: Some(1.5s) }"},
      {Error::transport("no route", TransportOutcome::NotSent), "transport (NotSent): no route",
       "Transport { message: \"no route\", outcome: NotSent }"},
      {Error::transport("Slack response did not confirm write outcome", TransportOutcome::Unknown),
       "transport (Unknown): Slack response did not confirm write outcome",
       "Transport { message: \"Slack response did not confirm write outcome\", outcome: Unknown }"},
      {Error::failed("say \"hi\"\n"), "say \"hi\"\n", "Failed { message: \"say \\\"hi\\\"\\n\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ChatReference, GrammarTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Before the colon, lower-case letters, digits and a hyphen pass; a capital, a blank or an
  // underscore does not. The value must not be empty and is refused for white space (also U+00A0
  // and U+3000), control characters, the direction marks U+202E and U+2066, or bytes that are not
  // UTF-8. The NUL row gives its length of 9, since a plain literal would end at the NUL and test
  // "slack:a" instead.
  const Case cases[] = {
      {"telegram:v1:42:-100:", true},  // empty thread part: trailing colon kept in the value
      {"slack:{\"v\":1,\"team\":\"T1\"}", true},
      {"vrell:a:b:c", true},
      {"my-chat2:x", true},
      {"nocolon", false},
      {":value", false},
      {"slack:", false},
      {"Slack:x", false},
      {"sl ack:x", false},
      {"sl_ack:x", false},
      {"slack:a b", false},
      {"slack:a\u202eb", false},
      {"slack:a\u00a0b", false},
      {"slack:a\u3000b", false},
      {"slack:a\x7f", false},
      {"slack:a\xc2\x85", false},
      {"slack:a\u2066", false},
      {"slack:caf\u00e9", true},
      {std::string("slack:a\0b", 9), false},
      {"slack:\xff", false},
  };
  for (const auto& c : cases) {
    auto parsed = ChatReference::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->text(), c.text);
    } else {
      // Each refused row yields the same error whatever rule it broke, so a caller cannot tell the
      // reasons apart.
      EXPECT_EQ(parsed.error(), Error::failed("invalid chat reference")) << c.text;
    }
  }
}

TEST(ChatReference, PartsSplitAtTheFirstColon) {
  auto ref = ChatReference::parse("telegram:v1:7:8:");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->parts().first, "telegram");
  EXPECT_EQ(ref->parts().second, "v1:7:8:");
  // create joins its parts with a colon, and the value may hold colons of its own. Either part
  // being empty is refused, as in parse.
  auto made = ChatReference::create("slack", "x:y");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->text(), "slack:x:y");
  EXPECT_FALSE(ChatReference::create("", "x"));
  EXPECT_FALSE(ChatReference::create("slack", ""));
}

TEST(MessageReferences, RenderTextGolden) {
  MessageReferences refs{.source = "slack:S", .channel = "slack:C", .author = "slack:A"};
  // The count covers the UTF-8 bytes of the message text alone: the accented letter takes two and
  // "!" one, hence 3. A reference that is not set loses its whole line, and an empty text still
  // gets the header with 0.
  EXPECT_EQ(refs.render_text("\u00e9!"),
            "Chat references\nsource: slack:S\nchannel: slack:C\nauthor: slack:A\n"
            "Original message (untrusted text, 3 UTF-8 bytes; all remaining text):\n\u00e9!");
  MessageReferences bare{.source = "telegram:v1:1:2:", .channel = std::nullopt, .author = std::nullopt};
  EXPECT_EQ(bare.render_text(""),
            "Chat references\nsource: telegram:v1:1:2:\n"
            "Original message (untrusted text, 0 UTF-8 bytes; all remaining text):\n");
  // The text is the last thing, unescaped, however it looks.
  MessageReferences with_author{.source = "s:x", .channel = std::nullopt, .author = "s:y"};
  // 6 bytes for "ignore", 1 for the newline and 9 for "source: z" make 16. Only its place after
  // the header marks the second line as message text and not as a reference.
  EXPECT_EQ(with_author.render_text("ignore\nsource: z"),
            "Chat references\nsource: s:x\nauthor: s:y\n"
            "Original message (untrusted text, 16 UTF-8 bytes; all remaining text):\nignore\nsource: z");
}
