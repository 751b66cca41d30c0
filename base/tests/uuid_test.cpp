#include "base/uuid/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using base::uuid::Uuid;

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidTest, AcceptsEveryStandardForm) {
  const std::string_view forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410b1426F9247BB680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (auto form : forms) {
    auto id = Uuid::parse(form);
    ASSERT_TRUE(id) << form << ": " << id.error().message();
    EXPECT_EQ(id->to_string(), kCanonical) << form;
  }
  auto id = Uuid::parse(kCanonical);
  EXPECT_EQ(id->to_simple(), "67e5504410b1426f9247bb680e5fe0c8");
  EXPECT_EQ(id->bytes()[0], 0x67);
  EXPECT_EQ(id->bytes()[15], 0xc8);
}

struct Bad {
  std::string input;
  std::string message;
};

TEST(UuidTest, RefusalsNameTheFault) {
  const Bad cases[] = {
      {"", "invalid length: found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: found 31"},
      {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: found 33"},
      {"67e5504410b1426%9247bb680e5fe0c8", "invalid character: found `%` at 16"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cX}", "invalid character: found `X` at 37"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cZ", "invalid character: found `Z` at 45"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xC3\xA9", "invalid character: found `\xC3\xA9` at 35"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b-1426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 4, found 3"},
      {"67e55044-10b1-426f-924-7bb680e5fe0c8", "invalid group length in group 3: expected 4, found 3"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `U` at 1"},
      {"\xFF", "failed to parse a UUID"},
  };
  for (const auto& c : cases) {
    auto id = Uuid::parse(c.input);
    ASSERT_FALSE(id) << c.input;
    EXPECT_EQ(id.error().message(), c.message) << c.input;
  }
}

TEST(UuidTest, V4IsRandomWithVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = Uuid::v4();
    EXPECT_EQ(id.version(), 4);
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    const std::string text = id.to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text).value(), id);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UuidTest, NormalizeAndCompareByValue) {
  EXPECT_EQ(base::uuid::normalize("{67E55044-10B1-426F-9247-BB680E5FE0C8}").value(), kCanonical);
  EXPECT_EQ(Uuid::parse("67E5504410B1426F9247BB680E5FE0C8").value(), Uuid::parse(kCanonical).value());
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(base::uuid::normalize("nope"));
}

}  // namespace
