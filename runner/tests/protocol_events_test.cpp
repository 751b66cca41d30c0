// Runner events: the exact bytes of every kind, omission and null rules, and the value rendering.

#include <gtest/gtest.h>

#include <set>

#include "base/json/json.hpp"
#include "runner/protocol/events.hpp"

namespace runner::protocol {
namespace {

struct Golden {
  const char* name;
  RunnerEvent event;
  std::string text;
};

AssignmentFileResult file_result(bool full) {
  AssignmentFileResult r{"c1", "a1", "g1", full, std::nullopt, std::nullopt, std::nullopt};
  if (full) {
    r.content_base64 = "aGk=";
    r.entries = std::vector<AssignmentFileEntry>{{"d", FileEntryKind::Directory, std::nullopt},
                                                 {"f.txt", FileEntryKind::File, 12}};
    r.error = "too_large";
  }
  return r;
}

std::vector<Golden> goldens() {
  AssignmentLogResult empty_log{"c", "a", "g", LogSource::Stderr, LogGeneration::Previous, std::nullopt,
                                std::nullopt, std::nullopt, false, "invalid_limit", std::nullopt, 3, "0.14.0",
                                std::nullopt, std::nullopt};
  AssignmentLogResult full_log{"c", "a", "g", LogSource::Stdout, LogGeneration::Current, std::string(64, 'a'),
                               4294967295u, "eA==", true, std::nullopt, LogCaptureHealth{"unknown", 0},
                               18446744073709551615ull, "0.14.0", std::string(40, 'f'), "ab"};
  return {
      {"transfer_minimal",
       {AssignmentFileTransferResult{file_result(false), "t1", 0, 0}},
       R"({"event":"assignment_file_transfer_result","command_id":"c1","assignment_id":"a1","agent_id":"g1","ok":false,"transfer_id":"t1","offset":0,"total":0})"},
      {"transfer_full",
       {AssignmentFileTransferResult{file_result(true), "t1", 5, 52428800}},
       R"({"event":"assignment_file_transfer_result","command_id":"c1","assignment_id":"a1","agent_id":"g1","ok":true,"content_base64":"aGk=","entries":[{"name":"d","type":"directory"},{"name":"f.txt","type":"file","size":12}],"error":"too_large","transfer_id":"t1","offset":5,"total":52428800})"},
      {"capabilities",
       {RunnerCapabilities{"r1", {std::string(kCapabilityLogTail), std::string(kCapabilityFileChunks)}}},
       R"({"event":"runner_capabilities","runner_id":"r1","capabilities":["captured_log_tail_v1","file_chunks_v1"]})"},
      {"log_result_unavailable", {empty_log},
       R"({"event":"assignment_log_result","command_id":"c","assignment_id":"a","agent_id":"g","source":"stderr","generation":"previous","file_generation":null,"launch_epoch":null,"content_base64":null,"truncated":false,"unavailable":"invalid_limit","capture":null,"diagnostics_dropped":3,"runner_version":"0.14.0","runner_revision":null,"executable_sha256":null})"},
      {"log_result_full", {full_log},
       R"({"event":"assignment_log_result","command_id":"c","assignment_id":"a","agent_id":"g","source":"stdout","generation":"current","file_generation":")" +
           std::string(64, 'a') +
           R"(","launch_epoch":4294967295,"content_base64":"eA==","truncated":true,"unavailable":null,"capture":{"state":"unknown","dropped_bytes":0},"diagnostics_dropped":18446744073709551615,"runner_version":"0.14.0","runner_revision":")" +
           std::string(40, 'f') + R"(","executable_sha256":"ab"})"},
      {"register",
       {RunnerRegister{"r1", "box", {"b", "a"}, "0.14.0", {"linux", "x86_64"}}},
       R"({"event":"runner_register","runner_id":"r1","name":"box","tags":["b","a"],"version":"0.14.0","platform":{"os":"linux","arch":"x86_64"}})"},
      {"heartbeat",
       {RunnerHeartbeat{"r1", "2024-05-01T12:00:00Z"}},
       R"({"event":"runner_heartbeat","runner_id":"r1","at":"2024-05-01T12:00:00Z"})"},
      {"inventory_empty", {RunnerInventory{"r1", {}}}, R"({"event":"runner_inventory","runner_id":"r1","entries":[]})"},
      {"inventory",
       {RunnerInventory{"r1",
                        {InventoryEntry{std::nullopt, "a1", "g1", AssignmentState::StartingFailed, std::nullopt,
                                        std::nullopt},
                         InventoryEntry{"/w", "a2", "g2", AssignmentState::Running, Executor::Docker, 4242}}}},
       R"({"event":"runner_inventory","runner_id":"r1","entries":[{"assignment_id":"a1","agent_id":"g1","state":"starting_failed"},{"workdir":"/w","assignment_id":"a2","agent_id":"g2","state":"running","executor":"docker","pid":4242}]})"},
      {"result_minimal",
       {AssignmentResult{"c", "a", "g", std::nullopt, true, std::nullopt}},
       R"({"event":"assignment_result","command_id":"c","assignment_id":"a","agent_id":"g","ok":true})"},
      {"result_full",
       {AssignmentResult{"c", "a", "g", 7, false, "boom"}},
       R"({"event":"assignment_result","command_id":"c","assignment_id":"a","agent_id":"g","launch_epoch":7,"ok":false,"error":"boom"})"},
      {"projection_minimal",
       {AssignmentProjection{std::nullopt, "a", "g", AssignmentState::Pending, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, "2024-05-01T12:00:00Z"}},
       R"({"event":"assignment_projection","assignment_id":"a","agent_id":"g","state":"pending","at":"2024-05-01T12:00:00Z"})"},
      {"projection_signal",
       {AssignmentProjection{"/w", "a", "g", AssignmentState::Exited, Executor::Process, 9, std::nullopt, 15,
                             "T"}},
       R"({"event":"assignment_projection","workdir":"/w","assignment_id":"a","agent_id":"g","state":"exited","executor":"process","pid":9,"signal":15,"at":"T"})"},
      {"projection_negative_exit",
       {AssignmentProjection{std::nullopt, "a", "g", AssignmentState::Failed, std::nullopt, std::nullopt, -2147483647 - 1,
                             std::nullopt, "T"}},
       R"({"event":"assignment_projection","assignment_id":"a","agent_id":"g","state":"failed","exit_code":-2147483648,"at":"T"})"},
      {"file_result", {file_result(false)},
       R"({"event":"assignment_file_result","command_id":"c1","assignment_id":"a1","agent_id":"g1","ok":false})"},
      {"file_result_escapes",
       {AssignmentFileResult{"c\"\\", "a", "g", false, std::nullopt, std::nullopt, "line\nnext \xc3\xa9 \x01\x7f/"}},
       "{\"event\":\"assignment_file_result\",\"command_id\":\"c\\\"\\\\\",\"assignment_id\":\"a\",\"agent_id\":\"g\","
       "\"ok\":false,\"error\":\"line\\nnext \xc3\xa9 \\u0001\x7f/\"}"},
  };
}

TEST(ProtocolEvents, GoldenBytesForEveryKind) {
  std::set<std::size_t> kinds;
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.name);
    auto text = g.event.to_json();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, g.text);
    // The value rendering writes the same bytes.
    EXPECT_EQ(base::json::write_compact(g.event.to_value()), g.text);
    // What was written reads back as the same members in the same order.
    auto reread = base::json::parse(*text);
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(*reread, g.event.to_value());
    kinds.insert(g.event.kind.index());
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<RunnerEvent::Kind>);
}

TEST(ProtocolEvents, NamesFollowTheKinds) {
  EXPECT_EQ(RunnerEvent{RunnerHeartbeat{}}.name(), "runner_heartbeat");
  EXPECT_EQ(RunnerEvent{AssignmentFileTransferResult{}}.name(), "assignment_file_transfer_result");
  EXPECT_EQ(RunnerEvent{AssignmentFileResult{}}.name(), "assignment_file_result");
}

TEST(ProtocolEvents, CopiesAreIndependent) {
  RunnerEvent original{
      RunnerInventory{"r", {InventoryEntry{"/w", "a", "g", AssignmentState::Running, std::nullopt, std::nullopt}}}};
  RunnerEvent copy = original;
  std::get<RunnerInventory>(copy.kind).entries[0].workdir = "/other";
  EXPECT_EQ(std::get<RunnerInventory>(original.kind).entries[0].workdir, "/w");
}

TEST(ProtocolValues, EnumerationNamesAndDisplay) {
  struct Case {
    AssignmentState state;
    const char* wire;
    const char* display;
  };
  const Case cases[] = {
      {AssignmentState::Pending, "pending", "Pending"},
      {AssignmentState::Starting, "starting", "Starting"},
      {AssignmentState::StartingFailed, "starting_failed", "StartingFailed"},
      {AssignmentState::Running, "running", "Running"},
      {AssignmentState::Stopping, "stopping", "Stopping"},
      {AssignmentState::Stopped, "stopped", "Stopped"},
      {AssignmentState::Exited, "exited", "Exited"},
      {AssignmentState::Failed, "failed", "Failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_name(c.state), c.wire);
    EXPECT_EQ(display_name(c.state), c.display);
    EXPECT_EQ(parse_assignment_state(c.wire), c.state);
  }
}

TEST(ProtocolValues, UnknownNamesAreRefusedWithTheList) {
  const std::string states =
      "expected one of `pending`, `starting`, `starting_failed`, `running`, `stopping`, `stopped`, `exited`, `failed`";
  EXPECT_EQ(parse_assignment_state("Running").error(), "unknown variant `Running`, " + states);
  EXPECT_EQ(parse_assignment_state(" running").error(), "unknown variant ` running`, " + states);
  EXPECT_EQ(parse_executor("Docker").error(), "unknown variant `Docker`, expected `process` or `docker`");
  EXPECT_EQ(parse_log_source("out").error(), "unknown variant `out`, expected `stdout` or `stderr`");
  EXPECT_EQ(parse_log_generation("").error(), "unknown variant ``, expected `current` or `previous`");
  EXPECT_EQ(parse_log_generation("previous"), LogGeneration::Previous);
}

TEST(ProtocolValues, SharedRecordsKeepTheirMemberOrder) {
  EXPECT_EQ(base::json::write_compact(to_value(LogCaptureHealth{"capturing", 12})),
            R"({"state":"capturing","dropped_bytes":12})");
  EXPECT_EQ(base::json::write_compact(to_value(AssignmentFileEntry{"x", FileEntryKind::Directory, std::nullopt})),
            R"({"name":"x","type":"directory"})");
  EXPECT_EQ(base::json::write_compact(to_value(Platform{"linux", "x86_64"})), R"({"os":"linux","arch":"x86_64"})");
}

}  // namespace
}  // namespace runner::protocol
