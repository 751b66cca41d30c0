// Backend commands: which frames are read into which record, and how refusals are worded.

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "runner/protocol/commands.hpp"

namespace runner::protocol {
namespace {

const char* kStartFrame =
    R"({"event":"assignment_start","command_id":"c","assignment_id":"a","agent_id":"g","launch_epoch":3,)"
    R"("launch_config":{"executor":"process","command":["bin"],"args":[],"env":{},"secrets":{}},)"
    R"("runtime_key":"k","acp_ws_url":"ws://h/x"})";

LaunchConfig process_launch() {
  LaunchConfig c;
  c.command = {"bin"};
  return c;
}

struct Accepted {
  const char* name;
  std::string frame;
  BackendEvent expected;
};

TEST(ProtocolCommands, ReadsEveryKind) {
  const Accepted cases[] = {
      {"transfer_defaults",
       R"({"event":"assignment_file_transfer","command_id":"c","assignment_id":"a","agent_id":"g","transfer_id":"t","action":"anything"})",
       {AssignmentFileTransfer{"c", "a", "g", "t", "anything", "", 0, 0, ""}}},
      {"transfer_full",
       R"({"event":"assignment_file_transfer","command_id":"c","assignment_id":"a","agent_id":"g","transfer_id":"t","action":"write","path":"p","total":10,"offset":4,"content_base64":"eA=="})",
       {AssignmentFileTransfer{"c", "a", "g", "t", "write", "p", 10, 4, "eA=="}}},
      {"log_tail",
       R"({"event":"assignment_log_tail","command_id":"c","assignment_id":"a","agent_id":"g","source":"stderr","generation":{"previous":null},"max_bytes":18446744073709551615,"max_lines":0})",
       {AssignmentLogTail{"c", "a", "g", LogSource::Stderr, LogGeneration::Previous, UINT64_MAX, 0}}},
      {"log_tail_enum_as_empty_object",
       R"({"event":"assignment_log_tail","command_id":"c","assignment_id":"a","agent_id":"g","source":{"stdout":{}},"generation":"current","max_bytes":1,"max_lines":2})",
       {AssignmentLogTail{"c", "a", "g", LogSource::Stdout, LogGeneration::Current, 1, 2}}},
      {"registered_default_flag", R"({"event":"runner_registered","runner_id":"r","runner_heartbeat_interval_s":15,"extra":[1]})",
       {RunnerRegistered{false, "r", 15}}},
      {"registered_flag", R"({"request_capabilities":true,"runner_id":"r","runner_heartbeat_interval_s":0,"event":"runner_registered"})",
       {RunnerRegistered{true, "r", 0}}},
      {"heartbeat_ack", R"({"event":"heartbeat_ack","at":"whenever","x":1})", {HeartbeatAck{"whenever"}}},
      {"inventory_request", R"({"event":"inventory_request","runner_id":"r"})", {InventoryRequest{"r"}}},
      {"create_without_workdir", R"({"event":"assignment_create","command_id":"c","assignment_id":"a","agent_id":"g","runtime":"rt"})",
       {AssignmentCreate{"c", "a", "g", "rt", std::nullopt}}},
      {"create_null_workdir", R"({"event":"assignment_create","command_id":"c","assignment_id":"a","agent_id":"g","runtime":"rt","workdir":null})",
       {AssignmentCreate{"c", "a", "g", "rt", std::nullopt}}},
      {"create_workdir", R"({"event":"assignment_create","command_id":"c","assignment_id":"a","agent_id":"g","runtime":"rt","workdir":"/w"})",
       {AssignmentCreate{"c", "a", "g", "rt", "/w"}}},
      {"start", kStartFrame, {AssignmentStart{"c", "a", "g", 3, process_launch(), "k", "ws://h/x"}}},
      {"start_ignores_unlisted",
       std::string(kStartFrame).insert(1, R"("reason":{"deep":[1]},"reason":2,)"),
       {AssignmentStart{"c", "a", "g", 3, process_launch(), "k", "ws://h/x"}}},
      {"start_max_epoch",
       std::string(R"({"event":"assignment_start","command_id":"c","assignment_id":"a","agent_id":"g","launch_epoch":4294967295,"launch_config":{"executor":"process","command":["bin"],"args":[],"env":{},"secrets":{}},"runtime_key":"k","acp_ws_url":"u"})"),
       {AssignmentStart{"c", "a", "g", 4294967295u, process_launch(), "k", "u"}}},
      {"stop", R"({"event":"assignment_stop","command_id":"c","assignment_id":"a","agent_id":"g"})", {AssignmentStop{"c", "a", "g"}}},
      {"delete", R"({"agent_id":"g","assignment_id":"a","command_id":"c","event":"assignment_delete"})", {AssignmentDelete{"c", "a", "g"}}},
      {"file_read_default", R"({"event":"assignment_file_read","command_id":"c","assignment_id":"a","agent_id":"g","path":"p"})",
       {AssignmentFileRead{"c", "a", "g", "p", 52428800}}},
      {"file_read_max", R"({"event":"assignment_file_read","command_id":"c","assignment_id":"a","agent_id":"g","path":"p","max_bytes":7})",
       {AssignmentFileRead{"c", "a", "g", "p", 7}}},
      {"file_write", R"({"event":"assignment_file_write","command_id":"c","assignment_id":"a","agent_id":"g","path":"p","content_base64":""})",
       {AssignmentFileWrite{"c", "a", "g", "p", ""}}},
      {"file_list", R"({"event":"assignment_file_list","command_id":"c","assignment_id":"a","agent_id":"g","path":"."})",
       {AssignmentFileList{"c", "a", "g", "."}}},
      {"file_delete", R"({"event":"assignment_file_delete","command_id":"c","assignment_id":"a","agent_id":"g","path":"p"})",
       {AssignmentFileDelete{"c", "a", "g", "p"}}},
      {"ping_event_last", R"({"at":"t","event":"ping"})", {Ping{"t"}}},
      {"ping_escaped_and_spaced", " \r\n\t{\"event\":\"p\\u0069ng\",\"at\":\"\\u00e9\\ud83d\\ude00\"} \t\r\n", {Ping{"\xc3\xa9\xf0\x9f\x98\x80"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = BackendEvent::parse(c.frame);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().report();
    EXPECT_EQ(*parsed, c.expected);
  }
}

std::string nested(std::size_t levels) {
  std::string s = R"({"event":"ping","at":"t","x":)";
  for (std::size_t i = 1; i < levels; ++i) s += "[";
  for (std::size_t i = 1; i < levels; ++i) s += "]";
  return s + "}";
}

const std::string kKinds =
    "one of `assignment_file_transfer`, `assignment_log_tail`, `runner_registered`, `heartbeat_ack`, "
    "`inventory_request`, `assignment_create`, `assignment_start`, `assignment_stop`, `assignment_delete`, "
    "`assignment_file_read`, `assignment_file_write`, `assignment_file_list`, `assignment_file_delete`, `ping`";

struct Refused {
  const char* name;
  std::string frame;
  std::string cause;
};

TEST(ProtocolCommands, RefusesWithTheReadersCause) {
  const std::string ids = R"("command_id":"c","assignment_id":"a","agent_id":"g")";
  const std::string start_head = R"({"event":"assignment_start",)" + ids + R"(,"runtime_key":"k","acp_ws_url":"u",)";
  const std::string launch = R"("launch_config":{"executor":"process","command":[],"args":[],"env":{},"secrets":{}})";
  const Refused cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"bare_string", R"("ping")", "invalid type: string \"ping\", expected internally tagged enum BackendEvent at line 1 column 6"},
      {"number", "12", "invalid type: integer `12`, expected internally tagged enum BackendEvent at line 1 column 2"},
      {"array", R"(["ping","t"])", "invalid type: sequence, expected internally tagged enum BackendEvent at line 1 column 12"},
      {"syntax", R"({"event":"ping","at":})", "expected value at line 1 column 22"},
      {"trailing_object", R"({"event":"ping","at":"t"} {})", "trailing characters at line 1 column 27"},
      {"trailing_text", "{\"event\":\"ping\",\"at\":\"t\"}\nx", "trailing characters at line 2 column 1"},
      {"member_fault_before_trailing", R"({"event":"ping"}x)", "missing field `at`"},
      {"depth_128", nested(128), "recursion limit exceeded at line 1 column 156"},
      {"empty_object", "{}", "missing field `event` at line 1 column 2"},
      {"no_event", R"({"at":"t"})", "missing field `event` at line 1 column 10"},
      {"exponent_beyond_the_shared_reader", R"({"event":"ping","at":"t","x":4E-7779999999999999999999})",
       "number out of range at line 1 column 54"},
      {"event_twice", R"({"event":"ping","event":"ping","at":"t"})", "duplicate field `event` at line 1 column 23"},
      {"event_not_string", R"({"event":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {"unknown_kind_capital", R"({"event":"Ping","at":"t"})", "unknown variant `Ping`, expected " + kKinds + " at line 1 column 15"},
      {"unknown_kind_space", R"({"event":" ping","at":"t"})", "unknown variant ` ping`, expected " + kKinds + " at line 1 column 16"},
      {"unknown_kind_before_syntax", R"({"event":"nope",)", "unknown variant `nope`, expected " + kKinds + " at line 1 column 15"},
      {"unlisted_in_stop", R"({"event":"assignment_stop",)" + ids + R"(,"reason":"x"})",
       "unknown field `reason`, expected one of `command_id`, `assignment_id`, `agent_id`"},
      {"missing_heartbeat_interval", R"({"event":"runner_registered","runner_id":"r"})", "missing field `runner_heartbeat_interval_s`"},
      {"repeated_runner_id", R"({"event":"runner_registered","runner_id":"r","runner_id":"s","runner_heartbeat_interval_s":1})",
       "duplicate field `runner_id`"},
      {"repeated_in_ignoring_kind", R"({"event":"ping","at":"a","at":"b"})", "duplicate field `at`"},
      {"file_read_null_max", R"({"event":"assignment_file_read",)" + ids + R"(,"path":"p","max_bytes":null})",
       "invalid type: null, expected u64"},
      {"create_numeric_workdir", R"({"event":"assignment_create",)" + ids + R"(,"runtime":"r","workdir":5})",
       "invalid type: integer `5`, expected a string"},
      {"epoch_too_large", start_head + R"("launch_epoch":4294967296,)" + launch + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {"epoch_negative", start_head + R"("launch_epoch":-1,)" + launch + "}", "invalid value: integer `-1`, expected u32"},
      {"epoch_fraction", start_head + R"("launch_epoch":1.5,)" + launch + "}", "invalid type: floating point `1.5`, expected u32"},
      {"epoch_exponent", start_head + R"("launch_epoch":1e2,)" + launch + "}", "invalid type: floating point `100.0`, expected u32"},
      {"epoch_minus_zero", start_head + R"("launch_epoch":-0,)" + launch + "}", "invalid type: floating point `-0.0`, expected u32"},
      {"start_missing_launch", start_head + R"("launch_epoch":1})", "missing field `launch_config`"},
      {"launch_not_object", start_head + R"("launch_epoch":1,"launch_config":"x"})",
       "invalid type: string \"x\", expected struct LaunchConfig"},
      {"launch_missing_secrets", start_head + R"("launch_epoch":1,"launch_config":{"executor":"docker","command":[],"args":[],"env":{}}})",
       "missing field `secrets`"},
      {"launch_unknown_executor", start_head + R"("launch_epoch":1,"launch_config":{"executor":"vm"}})",
       "unknown variant `vm`, expected `process` or `docker`"},
      {"launch_executor_number", start_head + R"("launch_epoch":1,"launch_config":{"executor":1}})",
       "invalid type: integer `1`, expected string or map"},
      {"launch_executor_two_keys", start_head + R"("launch_epoch":1,"launch_config":{"executor":{"process":null,"docker":null}}})",
       "invalid value: map, expected map with a single key"},
      {"launch_executor_map_value", start_head + R"("launch_epoch":1,"launch_config":{"executor":{"process":1}}})",
       "invalid type: integer `1`, expected unit"},
      {"launch_args_number", start_head + R"("launch_epoch":1,"launch_config":{"executor":"process","command":[],"args":[1]}})",
       "invalid type: integer `1`, expected a string"},
      {"launch_env_number", start_head + R"("launch_epoch":1,"launch_config":{"executor":"process","command":[],"args":[],"env":{"A":true}}})",
       "invalid type: boolean `true`, expected a string"},
      {"launch_command_null", start_head + R"("launch_epoch":1,"launch_config":{"executor":"process","command":null}})",
       "invalid type: null, expected a sequence"},
      {"launch_repeated", start_head + R"("launch_epoch":1,"launch_config":{"args":[],"args":[]}})", "duplicate field `args`"},
      {"auth_unknown_member", start_head + R"("launch_epoch":1,"launch_config":{"registry_auth":{"username":"u","token":"t"}}})",
       "unknown field `token`, expected `username` or `password`"},
      {"auth_missing_password", start_head + R"("launch_epoch":1,"launch_config":{"registry_auth":{"username":"u"}}})",
       "missing field `password`"},
      {"auth_not_object", start_head + R"("launch_epoch":1,"launch_config":{"registry_auth":[]}})",
       "invalid type: sequence, expected struct RegistryAuth"},
      {"docker_unknown_member", start_head + R"("launch_epoch":1,"launch_config":{"docker":{"volume":[]}}})",
       "unknown field `volume`, expected `volumes`"},
      {"docker_null_volumes", start_head + R"("launch_epoch":1,"launch_config":{"docker":{"volumes":null}}})",
       "invalid type: null, expected a sequence"},
      {"docker_not_object", start_head + R"("launch_epoch":1,"launch_config":{"docker":true}})",
       "invalid type: boolean `true`, expected struct DockerOptions"},
      {"log_source_case", R"({"event":"assignment_log_tail",)" + ids + R"(,"source":"STDOUT","generation":"current","max_bytes":1,"max_lines":1})",
       "unknown variant `STDOUT`, expected `stdout` or `stderr`"},
      {"log_tail_unlisted", R"({"event":"assignment_log_tail",)" + ids + R"(,"source":"stdout","generation":"current","max_bytes":1,"max_lines":1,"since":0})",
       "unknown field `since`, expected one of `command_id`, `assignment_id`, `agent_id`, `source`, `generation`, `max_bytes`, `max_lines`"},
      {"string_escape", R"({"event":"ping","at":"\q"})", "invalid escape at line 1 column 24"},
      {"lone_surrogate", R"({"event":"ping","at":"\ud800"})", "unexpected end of hex escape at line 1 column 28"},
      {"raw_control", "{\"event\":\"ping\",\"at\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = BackendEvent::parse(c.frame);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), kParseFrameError);
    ASSERT_NE(parsed.error().cause(), nullptr);
    EXPECT_EQ(parsed.error().cause()->message(), c.cause);
  }
}

TEST(ProtocolCommands, NestingJustBelowTheLimitIsRead) {
  EXPECT_TRUE(BackendEvent::parse(nested(127)).has_value());
}

TEST(ProtocolCommands, DiagnosticNamesTheKindAndCommand) {
  auto ping = BackendEvent::parse(R"({"event":"ping","at":"t"})");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->diagnostic().first, "ping");
  EXPECT_FALSE(ping->diagnostic().second.has_value());
  EXPECT_FALSE(ping->is_assignment_command());
  auto transfer = BackendEvent::parse(
      R"({"event":"assignment_file_transfer","command_id":"cmd-9","assignment_id":"a","agent_id":"g","transfer_id":"t","action":"abort"})");
  ASSERT_TRUE(transfer);
  EXPECT_EQ(transfer->diagnostic().first, "assignment_file_transfer");
  EXPECT_EQ(transfer->diagnostic().second, "cmd-9");
  EXPECT_TRUE(transfer->is_assignment_command());
  EXPECT_EQ(BackendEvent{RunnerRegistered{}}.diagnostic().first, "runner_registered");
  EXPECT_FALSE(BackendEvent{InventoryRequest{}}.diagnostic().second.has_value());
}

TEST(ProtocolCommands, StartSerializesInDeclaredOrderWhateverTheFrameOrder) {
  const char* reversed =
      R"({"acp_ws_url":"ws://h/acp","runtime_key":"rk",)"
      R"("launch_config":{"registry_auth":{"password":"pw","username":"me"},"registry_url":"reg.example",)"
      R"("docker":{"volumes":["/a:/b:ro"]},"secrets":{"Z":"1","B":"2"},"env":{"b":"x","a":"y","a":"z"},)"
      R"("workdir":"/w","args":["--x"],"command":["img"],"executor":"docker","unknown":1},)"
      R"("launch_epoch":42,"agent_id":"g","assignment_id":"a","command_id":"c","event":"assignment_start"})";
  auto parsed = BackendEvent::parse(reversed);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().report();
  auto value = std::get<AssignmentStart>(parsed->kind).serialize();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(base::json::write_compact(*value),
            R"({"command_id":"c","assignment_id":"a","agent_id":"g","launch_epoch":42,)"
            R"("launch_config":{"executor":"docker","command":["img"],"args":["--x"],"workdir":"/w",)"
            R"("env":{"a":"z","b":"x"},"secrets":{"B":"2","Z":"1"},"docker":{"volumes":["/a:/b:ro"]},)"
            R"("registry_url":"reg.example","registry_auth":{"username":"me","password":"pw"}},)"
            R"("runtime_key":"rk","acp_ws_url":"ws://h/acp"})");
  // The epoch is a JSON integer, not text.
  EXPECT_TRUE(value->find("launch_epoch")->is_number());
}

}  // namespace
}  // namespace runner::protocol
