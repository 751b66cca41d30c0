#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "runner/persistence/record.hpp"

namespace runner::persistence {
namespace {

using S = AssignmentState;

std::filesystem::path fresh(std::string_view name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / (std::string(name) + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(AssignmentRecordTest, TransitionTableAllowsExactlyTheListedMoves) {
  const std::vector<std::pair<S, std::vector<S>>> allowed = {
      {S::Pending, {S::Starting, S::StartingFailed}},
      {S::Starting, {S::StartingFailed, S::Running}},
      {S::StartingFailed, {S::Starting}},
      {S::Running, {S::Stopping, S::Exited}},
      {S::Stopping, {S::Stopped, S::Failed}},
      {S::Stopped, {S::Starting}},
      {S::Exited, {S::Starting}},
      {S::Failed, {S::Starting, S::Stopping}},
  };
  const S all[] = {S::Pending, S::Starting, S::StartingFailed, S::Running, S::Stopping, S::Stopped, S::Exited, S::Failed};
  for (const auto& [from, targets] : allowed) {
    for (S to : all) {
      auto r = AssignmentRecord::make("as", "ag", 1);
      r.state = from;
      r.updated_at = "before";
      const bool ok = std::find(targets.begin(), targets.end(), to) != targets.end();
      auto moved = r.transition_to(to);
      EXPECT_EQ(moved.has_value(), ok) << protocol::display_name(from) << " -> " << protocol::display_name(to);
      if (ok) {
        EXPECT_EQ(r.state, to);
        EXPECT_NE(r.updated_at, "before");
      } else {
        EXPECT_EQ(moved.error().message(), "illegal assignment state transition " +
                                               std::string(protocol::display_name(from)) + " -> " +
                                               std::string(protocol::display_name(to)));
        EXPECT_EQ(r.state, from);
        EXPECT_EQ(r.updated_at, "before");
      }
    }
  }
}

TEST(AssignmentRecordTest, NewRecordRendersNullsAndOmitsPortThenReadsBack) {
  AgentsFile file;
  file.assignments.push_back(AssignmentRecord::make("as-1", "ag-1", 2));
  auto text = render_agents(file);
  ASSERT_TRUE(text);
  const auto& r = file.assignments[0];
  EXPECT_EQ(*text, "{\n  \"version\": 1,\n  \"assignments\": [\n    {\n      \"assignment_id\": \"as-1\",\n"
                   "      \"agent_id\": \"ag-1\",\n      \"launch_epoch\": 2,\n      \"executor\": \"process\",\n"
                   "      \"pid\": null,\n      \"pgid\": null,\n      \"start_identity\": null,\n"
                   "      \"workdir\": null,\n      \"state\": \"pending\",\n      \"created_at\": \"" +
                       r.created_at + "\",\n      \"updated_at\": \"" + r.updated_at + "\"\n    }\n  ]\n}\n");
  auto back = parse_agents(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, file);
}

TEST(AssignmentRecordTest, ParsingRulesForRecords) {
  const std::string full =
      R"({"assignment_id":"a","agent_id":"g","launch_epoch":1,"executor":{"docker":null},"state":"running",)"
      R"("created_at":"c","updated_at":"u","extra":1})";
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {R"({"version":1,"assignments":[)" + full + "]}", std::nullopt},
      {R"({"version":1,"assignments":[["a","g",1,"process",18521,5,5,"1:2","/w","stopped","c","u"]]})", std::nullopt},
      {R"({"version":1,"assignments":[{"assignment_id":"a","agent_id":"g","launch_epoch":1,"executor":"process","state":"pending","updated_at":"u"}]})",
       "missing field `created_at`"},
      {R"({"version":1,"assignments":[{"assignment_id":"a","assignment_id":"b"}]})", ""},
      {R"({"version":1})", "missing field `assignments`"},
      {R"({"version":1,"assignments":[{"assignment_id":"a","agent_id":"g","launch_epoch":1,"executor":"vm","state":"pending","created_at":"c","updated_at":"u"}]})",
       ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_agents(c.text);
    EXPECT_EQ(parsed.has_value(), !c.error.has_value()) << c.text;
    if (!parsed && c.error && !c.error->empty()) {
      EXPECT_EQ(parsed.error().message(), *c.error) << c.text;
    }
  }
  auto docker = parse_agents(R"({"version":1,"assignments":[)" + full + "]}");
  ASSERT_TRUE(docker);
  const auto& r = docker->assignments[0];
  EXPECT_EQ(r.executor, Executor::Docker);
  EXPECT_FALSE(r.mcp_port || r.pid || r.pgid || r.start_identity || r.workdir);
}

TEST(AgentsStoreTest, UpsertRemoveAndVersionRules) {
  const auto dir = fresh("agents-store");
  AgentsStore store(dir);
  auto missing = store.get("x");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(std::filesystem::exists(dir / "agents.json"));

  auto a = AssignmentRecord::make("as-a", "a", 1);
  auto b = AssignmentRecord::make("as-b", "b", 1);
  auto c = AssignmentRecord::make("as-c", "c", 1);
  ASSERT_TRUE(store.upsert(a));
  ASSERT_TRUE(store.upsert(b));
  ASSERT_TRUE(store.upsert(c));
  a.state = S::Running;
  ASSERT_TRUE(store.upsert(a));  // keeps its position
  auto order = [&] {
    std::string ids;
    auto file = load_agents(dir);
    for (const auto& r : file->assignments) ids += r.agent_id;
    return ids;
  };
  EXPECT_EQ(order(), "abc");
  EXPECT_EQ((*store.get("a"))->state, S::Running);

  auto before = std::filesystem::last_write_time(dir / "agents.json");
  auto none = store.remove("zzz");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(std::filesystem::last_write_time(dir / "agents.json"), before);
  auto removed = store.remove("b");
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ((*removed)->assignment_id, "as-b");
  EXPECT_EQ(order(), "ac");

  auto relative = AssignmentRecord::make("as-d", "d", 1);
  relative.workdir = "work/here";
  auto refused = store.upsert(relative);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "workdir must be absolute when set: work/here");
  EXPECT_EQ(order(), "ac");

  std::ofstream(dir / "agents.json") << R"({"version":2,"assignments":[]})";
  auto v2 = load_agents(dir);
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().message(), "unsupported agents.json version 2; expected 1");
}

}  // namespace
}  // namespace runner::persistence
