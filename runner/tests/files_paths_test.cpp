// The pure parts of the file commands: the relative-path rules, placing an absolute path inside a
// working directory, the listing order and the shape of a result.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/files/files.hpp"

namespace runner::files {
namespace {

using runner::protocol::AssignmentFileEntry;
using runner::protocol::FileEntryKind;

std::string verdict(const Coded<void>& r) { return r ? "ok" : std::string(r.error()); }

TEST(FilesPathRules, Table) {
  struct Case {
    std::string path;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"notes.txt", "ok"},
      {"a/b/c", "ok"},
      {".hidden", "ok"},
      {"...x", "ok"},
      {" leading blank", "ok"},
      {"dir.d/file", "ok"},
      {std::string(4096, 'a'), "ok"},
      {std::string(4097, 'a'), "invalid_path"},
      {"", "invalid_path"},
      {".", "invalid_path"},
      {"..", "invalid_path"},
      {"notes/../secret", "invalid_path"},
      {"a/./b", "invalid_path"},
      {"a//b", "invalid_path"},
      {"/etc/passwd", "invalid_path"},
      {"a/", "invalid_path"},
      {"notes.", "invalid_path"},
      {"dir./x", "invalid_path"},
      {"name ", "invalid_path"},
      {"dir /x", "invalid_path"},
      {"c:file", "invalid_path"},
      {"a\\b", "invalid_path"},
      {std::string("a\0b", 3), "invalid_path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(validate_path(c.path)), c.expected) << "path: " << c.path.substr(0, 40);
  }
}

TEST(FilesInside, AbsolutePathsAreMadeRelativeByComponents) {
  struct Case {
    const char* root;
    const char* path;
    const char* expected;  // the remainder, or the code
  };
  const std::vector<Case> cases = {
      {"/w/x", "/w/x/a/b", "a/b"},
      {"/w/x", "/w//x/a", "a"},
      {"/w/x", "/w/./x/a", "a"},
      {"/w/x", "/w/x/a/", "a"},
      {"/w/x", "/w/x/./a", "a"},
      {"/w/x/", "/w/x/a", "a"},
      {"/w/x", "/w/x", ""},
      {"/w/x", "/w/x/a//b", "a//b"},   // left for the path rules to refuse
      {"/w/x", "/w/x/../y", "../y"},   // likewise
      {"/", "/etc/hosts", "etc/hosts"},
      {"/w/x", "/w/xy/a", "not_supported"},
      {"/w/x", "/w", "not_supported"},
      {"/w/x", "/etc/passwd", "not_supported"},
  };
  for (const auto& c : cases) {
    auto r = inside(c.root, c.path);
    EXPECT_EQ(r ? *r : std::string(r.error()), c.expected) << c.root << " + " << c.path;
  }
}

AssignmentFileEntry file(std::string name) { return {std::move(name), FileEntryKind::File, 1}; }
AssignmentFileEntry dir(std::string name) { return {std::move(name), FileEntryKind::Directory, std::nullopt}; }

std::vector<std::string> names(const std::vector<AssignmentFileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(FilesListOrder, DirectoriesFirstThenLowerCasedNamesWithTiesInReadOrder) {
  std::vector<AssignmentFileEntry> entries = {file("b.txt"), dir("B"), file("a"), file("C"), dir("a_dir"),
                                              file("x"),     file("X"), file("X2")};
  sort_entries(entries);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"a_dir", "B", "a", "b.txt", "C", "x", "X", "X2"}));

  std::vector<AssignmentFileEntry> swapped = {file("X"), file("x")};
  sort_entries(swapped);
  EXPECT_EQ(names(swapped), (std::vector<std::string>{"X", "x"}));
}

TEST(FilesListOrder, LowerCasingCoversLettersBeyondAscii) {
  // By bytes "\xC3\x89z" (É) sorts before "\xC3\xA9a" (é); lower-cased, "éa" comes first.
  std::vector<AssignmentFileEntry> entries = {file("\xC3\x89z"), file("\xC3\xA9" "a"), file("\xC3\x84" "b")};
  sort_entries(entries);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"\xC3\x84" "b", "\xC3\xA9" "a", "\xC3\x89z"}));
}

TEST(FilesReceipt, CarriesExactlyTheMembersOfItsOutcome) {
  const auto done = receipt("c", "a", "g", Done{});
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.command_id, "c");
  EXPECT_EQ(done.assignment_id, "a");
  EXPECT_EQ(done.agent_id, "g");
  EXPECT_FALSE(done.content_base64 || done.entries || done.error);

  const auto content = receipt("c", "a", "g", Content{""});
  EXPECT_TRUE(content.ok);
  EXPECT_EQ(content.content_base64, "");
  EXPECT_FALSE(content.entries || content.error);

  const auto listed = receipt("c", "a", "g", Entries{{dir("d")}});
  EXPECT_TRUE(listed.ok);
  ASSERT_TRUE(listed.entries);
  EXPECT_EQ(listed.entries->size(), 1u);
  EXPECT_FALSE(listed.content_base64 || listed.error);

  const auto failed = receipt("c", "a", "g", Failure{"not_found"});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "not_found");
  EXPECT_FALSE(failed.content_base64 || failed.entries);
}

}  // namespace
}  // namespace runner::files
