// Channel message and presence builders, and the channel of an event.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/mirel_sdk/builders.hpp"

namespace {

using namespace relay::mirel_sdk;
using relay::nostr::Tag;
using relay::nostr::Tags;

const base::uuid::Uuid kChannel = *base::uuid::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
// The lower-case hyphenated form is the one the builder writes into the "h" tag.
const std::string kChannelText = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Repeats one byte 32 times so that the expected hex is easy to write: 0x11 gives 64 times the
// digit 1.
relay::nostr::EventId id_of(std::uint8_t fill) {
  relay::nostr::EventId id{};
  id.fill(fill);
  return id;
}

TEST(BuildMessage, TagsComeInTheirFixedOrder) {
  // "AbC" and "abc" fold to the same mention, so three mentions leave two "p" tags, in the order
  // first seen. The true flag is what adds the "broadcast" tag.
  auto event = build_message(kChannel, "hello", Thread{id_of(0xab), id_of(0xcd)}, {"AbC", "def", "abc"}, true,
                             {{"imeta", "url https://m/x", "m image/png"}}, {{"emoji", "wave", "https://e/w.png"}});
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(event->kind, 9);
  EXPECT_EQ(event->content, "hello");
  std::string root, parent;
  // 32 rounds of two digits give the 64-digit hex of the ids filled with 0xab and 0xcd.
  for (int i = 0; i < 32; ++i) root += "ab", parent += "cd";
  const Tags expected = {
      {"h", kChannelText},
      {"e", root, "", "root"},
      {"e", parent, "", "reply"},
      {"p", "abc"},
      {"p", "def"},
      {"broadcast", "1"},
      {"imeta", "url https://m/x", "m image/png"},
      {"emoji", "wave", "https://e/w.png"},
  };
  EXPECT_EQ(event->tags, expected);
}

// Empty content is accepted, and each part left out adds no tag at all, not an empty one.
TEST(BuildMessage, MinimalMessageHasOnlyTheChannelTag) {
  auto event = build_message(kChannel, "", std::nullopt, {}, false, {}, {});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->tags, (Tags{{"h", kChannelText}}));
}

TEST(BuildMessage, LimitsAndFilters) {
  std::vector<std::string> fifty, fifty_one_duplicates(51, "same");
  for (int i = 0; i < 50; ++i) fifty.push_back("m" + std::to_string(i));
  // 65,537 bytes that are fewer characters: 'é' is two bytes.
  std::string multibyte;
  // 32,768 times two bytes plus the "x" is 65,537 bytes but only 32,769 characters, so a limit
  // counted in characters would let this text through.
  for (int i = 0; i < 32768; ++i) multibyte += "\u00e9";
  multibyte += "x";

  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> mentions;
    std::vector<Entry> media;
    std::vector<Entry> extra;
    std::string error;  // empty: builds
    // Includes the "h" tag, so fifty mentions make 51. Rows that expect an error leave it at 0
    // because it is not read for them.
    std::size_t tag_count = 0;
  };
  // The mention limit counts the list as given: 51 copies of one name fail although they would
  // fold to a single tag. An empty media entry fails the whole build, whereas an extra entry is
  // kept only if it is named "emoji" and has exactly three elements, and is otherwise dropped
  // silently.
  const std::vector<Case> cases = {
      {"65,536 bytes build", std::string(65536, 'x'), {}, {}, {}, "", 1},
      {"65,537 bytes fail", std::string(65537, 'x'), {}, {}, {}, "ContentTooLarge { max: 65536, got: 65537 }"},
      {"65,537 bytes of fewer characters fail", multibyte, {}, {}, {}, "ContentTooLarge { max: 65536, got: 65537 }"},
      {"fifty mentions build", "", fifty, {}, {}, "", 51},
      {"fifty-one duplicates fail", "", fifty_one_duplicates, {}, {}, "TooManyMentions"},
      {"empty media entry fails", "", {}, {{"imeta", "url x"}, {}}, {}, "InvalidTag(\"empty tag\")"},
      {"short or foreign extras dropped", "", {}, {}, {{"emoji", "x"}, {"emojo", "a", "b"}, {"emoji", "a", "b", "c"}, {}}, "", 1},
      {"long emoji kept", "", {}, {}, {{"emoji", std::string(200, 'e'), "u"}}, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = build_message(kChannel, c.content, std::nullopt, c.mentions, false, c.media, c.extra);
    if (c.error.empty()) {
      ASSERT_TRUE(event) << event.error().message();
      EXPECT_EQ(event->tags.size(), c.tag_count);
      EXPECT_EQ(event->content, c.content);
    } else {
      ASSERT_FALSE(event);
      EXPECT_EQ(event.error().debug(), c.error);
    }
  }
  // The rows above compare the debug form; these two checks cover the display text of the same
  // errors.
  EXPECT_EQ(build_message(kChannel, std::string(65537, 'x'), std::nullopt, {}, false, {}, {}).error().message(),
            "content exceeds maximum size of 65536 bytes (got 65537)");
  EXPECT_EQ(build_message(kChannel, "", std::nullopt, fifty_one_duplicates, false, {}, {}).error().message(),
            "too many mentions (max 50)");
}

// With a root equal to the parent there is no "root" tag. A reader still finds the root, because
// ThreadMarkers::resolve() treats a lone reply as its own root.
TEST(ThreadTags, RootEqualToParentGivesOneReplyTag) {
  Tags tags;
  ASSERT_TRUE(thread_tags(Thread{id_of(0x11), id_of(0x11)}, tags));
  EXPECT_EQ(tags, (Tags{{"e", std::string(64, '1'), "", "reply"}}));
}

TEST(MentionTags, CaseFoldedDuplicatesKeepTheFirstOccurrenceOrder) {
  // The existing tag shows that mention_tags appends and leaves what is there alone. Seven
  // mentions then become five "p" tags, written in folded form.
  Tags tags{{"h", "x"}};
  ASSERT_TRUE(mention_tags({"BB", "aa", "bB", "Aa", "cc", "É", "é"}, tags));
  // Only ASCII letters fold: "É" and "é" stay distinct.
  EXPECT_EQ(tags, (Tags{{"h", "x"}, {"p", "bb"}, {"p", "aa"}, {"p", "cc"}, {"p", "É"}, {"p", "é"}}));
}

// The empty list is refused here with the display form of the error that an empty media entry
// causes in build_message.
TEST(TagBuilder, EmptyListFails) {
  EXPECT_EQ(tag({}).error().message(), "invalid tag: empty tag");
  EXPECT_EQ(*tag({"a", "b"}), (Tag{"a", "b"}));
}

// The word must match exactly: another case or a trailing space is refused, and the error quotes
// the input unchanged. An accepted word appears twice in the event, as the content and in the
// "status" tag.
TEST(PresenceUpdate, StatusWords) {
  for (const char* status : {"online", "away", "offline"}) {
    auto event = build_presence_update(status);
    ASSERT_TRUE(event) << status;
    EXPECT_EQ(event->kind, 20001);
    EXPECT_EQ(event->content, status);
    EXPECT_EQ(event->tags, (Tags{{"status", status}}));
  }
  for (const char* status : {"Online", "", "busy", "online "}) {
    auto event = build_presence_update(status);
    ASSERT_FALSE(event) << status;
    EXPECT_EQ(event.error().kind(), SdkError::Kind::InvalidInput);
    EXPECT_EQ(event.error().message(),
              std::string("invalid input: status must be online, away, or offline (got: ") + status + ")");
  }
}

TEST(ExtractChannelId, FirstParsableHTagWins) {
  // The same id as kChannel in upper case without hyphens. Values are compared after parsing, so
  // the simple, braced and urn forms all yield kChannel, while the tag name itself is
  // case-sensitive.
  const std::string upper_simple = "0F8FAD5BD9CB469FA16570867728950E";
  struct Case {
    const char* name;
    Tags tags;
    std::optional<base::uuid::Uuid> channel;
  };
  const std::vector<Case> cases = {
      {"hyphenated", {{"h", kChannelText}}, kChannel},
      {"bad value passed over", {{"h", "not-a-uuid"}, {"h", kChannelText}}, kChannel},
      {"single-element h skipped", {{"h"}, {"h", upper_simple}}, kChannel},
      {"braced", {{"h", "{" + kChannelText + "}"}}, kChannel},
      {"urn", {{"h", "urn:uuid:" + kChannelText}}, kChannel},
      {"other names ignored", {{"H", kChannelText}, {"e", kChannelText}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_channel_id(c.tags), c.channel) << c.name;
}

TEST(SdkErrorText, DisplayAndDebugForms) {
  EXPECT_EQ(SdkError::emoji_too_long().message(), "emoji exceeds maximum length of 64 characters");
  EXPECT_EQ(SdkError::emoji_too_long().debug(), "EmojiTooLong");
  EXPECT_EQ(SdkError::invalid_diff_meta("m").message(), "invalid diff metadata: m");
  // The debug form escapes its text: the quote and the newline each turn into two characters, so
  // the four characters given print as six between the quotes.
  EXPECT_EQ(SdkError::invalid_input("a\"b\n").debug(), "InvalidInput(\"a\\\"b\\n\")");
}

}  // namespace
