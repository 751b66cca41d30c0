// The agent's host-access records: strict readers, written forms, reply normalisations, exec
// frames, the relay endpoint rule and the runtime's relay base.

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "sdk/host_access/relay.hpp"
#include "sdk/host_access/runtime.hpp"
#include "sdk/host_access/wire.hpp"

namespace sdk::host_access {
namespace {

using base::json::Value;

Value json(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
  return *v;
}

template <class T>
std::string written(const T& value) {
  return base::json::write_compact(value);
}

enum class Reader { Resource, Connect, Exec, Access, Choice, Choice_Normalised, Lookup, Lookup_Normalised };

// The written form of what was read (for the records the agent writes back), "ok" otherwise;
// the reader's message when refused.
std::expected<std::string, std::string> read_with(Reader reader, std::string_view text) {
  Value v = json(text);
  auto text_of = [](auto r) -> std::expected<std::string, std::string> {
    if (!r) return std::unexpected(r.error());
    return std::string("ok");
  };
  switch (reader) {
    case Reader::Resource: {
      auto r = read_resource(v);
      if (!r) return std::unexpected(r.error());
      return written(write_resource(*r));
    }
    case Reader::Connect: {
      auto r = read_connect_request(v);
      if (!r) return std::unexpected(r.error());
      return fmt::format("{} {} {}", r->host, r->port, r->local_port ? std::to_string(*r->local_port) : "none");
    }
    case Reader::Exec: {
      auto r = read_exec_request(v);
      if (!r) return std::unexpected(r.error());
      return fmt::format("{} {}", r->exposure.to_string(),
                         r->stdin_bytes ? std::to_string(r->stdin_bytes->size()) + " bytes" : "none");
    }
    case Reader::Access: return text_of(read_host_access_request(v));
    case Reader::Choice_Normalised: wire::normalise_choice_reply(v); [[fallthrough]];
    case Reader::Choice: {
      auto r = read_host_choice(v);
      if (!r) return std::unexpected(r.error());
      return written(write_host_choice(*r));
    }
    case Reader::Lookup_Normalised: wire::normalise_lookup_reply(v); [[fallthrough]];
    case Reader::Lookup: {
      auto r = wire::read_lookup_reply(v);
      if (!r) return std::unexpected(r.error());
      if (std::holds_alternative<wire::Unavailable>(*r)) return std::string("unavailable");
      return "approved " + written(write_resource(std::get<wire::Approved>(*r).operation));
    }
  }
  return std::unexpected(std::string("unreachable"));
}

constexpr const char* kId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

TEST(HostAccessRecords, ReadersAcceptAndRefuse) {
  struct Case {
    const char* name;
    Reader reader;
    std::string input;
    std::string accepted;  // the read record's form; empty when refused
    std::string refusal = {};  // a part of the reader's message
  };
  const std::string id = kId;
  const Case cases[] = {
      // Operations: defaults always written, `cwd` only when given, `kind` first.
      {"exec defaults", Reader::Resource, R"({"kind":"exec","argv":["ls"]})",
       R"({"kind":"exec","argv":["ls"],"timeout":30,"piped_stdin":false})"},
      {"exec members in any order", Reader::Resource,
       R"({"piped_stdin":true,"timeout":65535,"cwd":"/srv","argv":["a","b"],"kind":"exec"})",
       R"({"kind":"exec","argv":["a","b"],"cwd":"/srv","timeout":65535,"piped_stdin":true})"},
      {"exec null cwd is none", Reader::Resource, R"({"kind":"exec","argv":[],"cwd":null,"timeout":1})",
       R"({"kind":"exec","argv":[],"timeout":1,"piped_stdin":false})"},
      {"exec timeout 0", Reader::Resource, R"({"kind":"exec","argv":["ls"],"timeout":0})", "", "integer `0`"},
      {"exec timeout 65536", Reader::Resource, R"({"kind":"exec","argv":["ls"],"timeout":65536})", "", "65536"},
      {"exec timeout null", Reader::Resource, R"({"kind":"exec","argv":["ls"],"timeout":null})", "", "null"},
      {"exec timeout negative", Reader::Resource, R"({"kind":"exec","argv":["ls"],"timeout":-1})", "", "-1"},
      {"exec timeout fraction", Reader::Resource, R"({"kind":"exec","argv":["ls"],"timeout":1.5})", "", "1.5"},
      {"exec timeout text", Reader::Resource, R"({"kind":"exec","argv":["ls"],"timeout":"30"})", "", "string"},
      {"exec piped_stdin null", Reader::Resource, R"({"kind":"exec","argv":["ls"],"piped_stdin":null})", "", "null"},
      {"exec argv missing", Reader::Resource, R"({"kind":"exec"})", "", "missing field `argv`"},
      {"exec argv of numbers", Reader::Resource, R"({"kind":"exec","argv":[1]})", "", "integer `1`"},
      {"exec unknown member", Reader::Resource, R"({"kind":"exec","argv":["ls"],"env":{}})", "", "unknown field `env`"},
      {"connect", Reader::Resource, R"({"port":65535,"kind":"connect"})", R"({"kind":"connect","port":65535})"},
      {"connect port 0", Reader::Resource, R"({"kind":"connect","port":0})", "", "integer `0`"},
      {"connect port 65536", Reader::Resource, R"({"kind":"connect","port":65536})", "", "65536"},
      {"connect null local_port", Reader::Resource, R"({"kind":"connect","port":80,"local_port":null})", "",
       "unknown field `local_port`"},
      {"kind missing", Reader::Resource, R"({"port":80})", "", "missing field `kind`"},
      {"kind unknown", Reader::Resource, R"({"kind":"shell","port":80})", "", "unknown variant `shell`"},
      {"kind not text", Reader::Resource, R"({"kind":5,"port":80})", "", "integer `5`"},
      {"operation not an object", Reader::Resource, R"(["exec"])", "", "sequence"},
      // Tunnel arguments.
      {"connect request", Reader::Connect, R"({"host":"mac","port":65535})", "mac 65535 none"},
      {"connect request null local_port", Reader::Connect, R"({"host":"mac","port":22,"local_port":null})",
       "mac 22 none"},
      {"connect request local_port", Reader::Connect, R"({"host":"mac","port":22,"local_port":2222})", "mac 22 2222"},
      {"connect request local_port 0", Reader::Connect, R"({"host":"mac","port":22,"local_port":0})", "", "`0`"},
      {"connect request port 0", Reader::Connect, R"({"host":"mac","port":0})", "", "`0`"},
      {"connect request port 65536", Reader::Connect, R"({"host":"mac","port":65536})", "", "65536"},
      {"connect request unknown member", Reader::Connect, R"({"host":"mac","port":1,"kind":"connect"})", "",
       "unknown field `kind`"},
      {"connect request host missing", Reader::Connect, R"({"port":1})", "", "missing field `host`"},
      // Exec arguments: the empty text is empty input, null or absent none, base64 canonical only.
      {"exec request no input", Reader::Exec, R"({"exposure":")" + id + R"("})", id + " none"},
      {"exec request null input", Reader::Exec, R"({"exposure":")" + id + R"(","stdin_base64":null})", id + " none"},
      {"exec request empty input", Reader::Exec, R"({"exposure":")" + id + R"(","stdin_base64":""})", id + " 0 bytes"},
      {"exec request input", Reader::Exec, R"({"exposure":")" + id + R"(","stdin_base64":"aGk="})", id + " 2 bytes"},
      {"exec request unpadded input", Reader::Exec, R"({"exposure":")" + id + R"(","stdin_base64":"aGk"})", "", ""},
      {"exec request leftover bits", Reader::Exec, R"({"exposure":")" + id + R"(","stdin_base64":"aGl="})", "", ""},
      {"exec request braced upper-case exposure", Reader::Exec,
       R"({"exposure":"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}"})", id + " none"},
      {"exec request exposure not a UUID", Reader::Exec, R"({"exposure":"mac"})", "", "UUID parsing failed"},
      {"exec request unknown member", Reader::Exec, R"({"exposure":")" + id + R"(","argv":[]})", "",
       "unknown field `argv`"},
      // Access request arguments.
      {"access request", Reader::Access,
       R"({"host":"mac","targetSessionId":"s","requestId":"r","operation":{"kind":"connect","port":5432}})", "ok"},
      {"access request id not text", Reader::Access,
       R"({"host":"mac","targetSessionId":"s","requestId":7,"operation":{"kind":"connect","port":5432}})", "",
       "integer `7`"},
      {"access request bad operation", Reader::Access,
       R"({"host":"mac","targetSessionId":"s","requestId":"r","operation":{"kind":"exec","argv":[],"timeout":0}})", "",
       "`0`"},
      {"access request operation missing", Reader::Access, R"({"host":"mac","targetSessionId":"s","requestId":"r"})",
       "", "missing field `operation`"},
      // Choices, read raw and as the agent reads a relay's choice reply.
      {"choice approved", Reader::Choice, R"({"exposure":")" + id + R"(","request_id":"R-1","choice":"approved"})",
       R"({"choice":"approved","request_id":"R-1","exposure":")" + id + R"("})"},
      {"choice approved without exposure", Reader::Choice, R"({"choice":"approved","request_id":"r"})", "",
       "missing field `exposure`"},
      {"choice declined with exposure", Reader::Choice,
       R"({"choice":"declined","request_id":"r","exposure":")" + id + R"("})", "", "unknown field `exposure`"},
      {"choice reply raw", Reader::Choice, R"({"type":"choice","choice":"declined","request_id":"r","exposure":null})",
       "", "unknown field"},
      {"choice reply normalised", Reader::Choice_Normalised,
       R"({"type":"choice","choice":"declined","request_id":"r","exposure":null})",
       R"({"choice":"declined","request_id":"r"})"},
      {"choice reply extra member", Reader::Choice_Normalised,
       R"({"type":"choice","choice":"expired","request_id":"r","note":1})", "", "unknown field `note`"},
      {"choice unknown", Reader::Choice, R"({"choice":"maybe","request_id":"r"})", "", "unknown variant `maybe`"},
      // Lookup replies.
      {"lookup unavailable", Reader::Lookup, R"({"type":"unavailable"})", "unavailable"},
      {"lookup unavailable with a member", Reader::Lookup, R"({"type":"unavailable","reason":"gone"})", "",
       "unknown field `reason`"},
      {"lookup approved", Reader::Lookup, R"({"type":"approved","operation":{"kind":"connect","port":5432}})",
       R"(approved {"kind":"connect","port":5432})"},
      {"lookup null local_port raw", Reader::Lookup,
       R"({"type":"approved","operation":{"kind":"connect","port":5432,"local_port":null}})", "",
       "unknown field `local_port`"},
      {"lookup null local_port normalised", Reader::Lookup_Normalised,
       R"({"type":"approved","operation":{"kind":"connect","port":5432,"local_port":null}})",
       R"(approved {"kind":"connect","port":5432})"},
      {"lookup local_port kept", Reader::Lookup_Normalised,
       R"({"type":"approved","operation":{"kind":"connect","port":5432,"local_port":7}})", "",
       "unknown field `local_port`"},
      {"lookup exec null timeout kept", Reader::Lookup_Normalised,
       R"({"type":"approved","operation":{"kind":"exec","argv":["ls"],"timeout":null}})", "", "null"},
      {"lookup type unknown", Reader::Lookup, R"({"type":"claimed"})", "", "unknown variant `claimed`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_with(c.reader, c.input);
    if (!c.accepted.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.accepted);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_NE(got.error().find(c.refusal), std::string::npos) << got.error();
    }
  }
}

TEST(HostAccessRecords, WrittenForms) {
  auto id = *base::uuid::Uuid::parse(kId);
  struct Case {
    const char* name;
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {"completed without output", write_exec_result(ExecCompleted{}), R"({"stdoutBase64":"","stderrBase64":"","exit":0})"},
      {"completed", write_exec_result(ExecCompleted{{'h', 'i', 0xff}, {'!'}, -1}),
       R"({"stdoutBase64":"aGn/","stderrBase64":"IQ==","exit":-1})"},
      {"timed out", write_exec_result(ExecFailure::TimedOut), R"({"state":"timed_out"})"},
      {"unavailable", write_exec_result(ExecFailure::Unavailable), R"({"state":"unavailable"})"},
      {"launch failed", write_exec_result(ExecFailure::LaunchFailed), R"({"state":"launch_failed"})"},
      {"tunnel ready", write_connect_result({ConnectResult::State::Ready, id, "127.0.0.1:4100"}),
       R"({"state":"ready","id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","address":"127.0.0.1:4100"})"},
      {"tunnel bind failed", write_connect_result({ConnectResult::State::BindFailed, {}, {}}), R"({"state":"bind_failed"})"},
      {"access lookup", wire::write_lookup(ConnectRequest{"mac", 5432, 2222}.lookup(id)),
       R"({"request_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","name":"mac","operation":{"kind":"connect","port":5432}})"},
      {"exec lookup", wire::write_lookup(wire::ExecLookup{id, id, wire::ExecKind::ExecWithStdin}),
       R"({"request_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","exposure":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","kind":"exec_with_stdin"})"},
      {"unavailable choice", write_host_choice({HostChoice::Kind::Unavailable, "Req", std::nullopt}),
       R"({"choice":"unavailable","request_id":"Req"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.value), c.text);
  }
  EXPECT_EQ(wire::input_frame(base::encode::as_bytes("abc")), "Iabc");
}

TEST(HostAccessRecords, ExecOutputFrames) {
  using Frames = std::vector<std::string>;
  struct Case {
    const char* name;
    Frames frames;
    std::string outcome;  // the written result, or the error's display text
  };
  const std::string quarter(65'535, 'x');
  const Case cases[] = {
      {"exit -1", {std::string("X\xff\xff\xff\xff", 5)}, R"({"stdoutBase64":"","stderrBase64":"","exit":-1})"},
      {"exit 258 with output", {"Oab", "Ec", std::string("X\0\0\x01\x02", 5)},
       R"({"stdoutBase64":"YWI=","stderrBase64":"Yw==","exit":258})"},
      {"timed out drops output", {"Oab", "ZT"}, R"({"state":"timed_out"})"},
      {"launch failed", {"ZL"}, R"({"state":"launch_failed"})"},
      {"stopped", {"ZS"}, R"({"state":"stopped"})"},
      {"unknown", {"ZU"}, R"({"state":"unknown"})"},
      {"failure code X", {"ZX"}, "host call transport failed: invalid terminal frame"},
      {"short exit", {std::string("X\0\0\0", 4)}, "host call transport failed: invalid frame or output limit exceeded"},
      {"long failure", {"ZTT"}, "host call transport failed: invalid frame or output limit exceeded"},
      {"empty frame", {""}, "host call transport failed: invalid frame or output limit exceeded"},
      {"unknown letter", {"Qx"}, "host call transport failed: invalid frame or output limit exceeded"},
      {"output at the limit", {"O" + quarter, "E" + quarter, "O" + quarter, "E" + quarter + "xxxx", "ZU"},
       R"({"state":"unknown"})"},
      {"output past the limit", {"O" + quarter, "E" + quarter, "O" + quarter, "E" + quarter + "xxxxx"},
       "host call transport failed: invalid frame or output limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::ExecOutput output;
    std::string outcome = "no final frame";
    for (const auto& frame : c.frames) {
      auto taken = output.take(frame);
      if (!taken) {
        outcome = taken.error().display();
        break;
      }
      if (*taken) {
        outcome = written(write_exec_result(**taken));
        break;
      }
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(HostAccessRecords, RelayEndpoints) {
  struct Case {
    const char* base;
    const char* endpoint;
    const char* url;  // empty: refused
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9/ws///", "control", "ws://127.0.0.1:9/ws/hosts/control"},
      {"ws://LOCALHOST:9", "streams", "ws://localhost:9/hosts/streams"},
      {"ws://[::1]:9/", "control", "ws://[::1]:9/hosts/control"},
      {"wss://relay.example/base/?token=x#top", "streams", "wss://relay.example/base/hosts/streams"},
      {"wss://10.0.0.2:8443", "control", "wss://10.0.0.2:8443/hosts/control"},
      {"ws://127.0.0.2:9", "control", ""},
      {"ws://relay.example", "control", ""},
      {"http://127.0.0.1:9", "control", ""},
      {"https://relay.example", "control", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto url = relay::endpoint_url(c.base, c.endpoint);
    if (*c.url) {
      ASSERT_TRUE(url.has_value()) << url.error().display();
      EXPECT_EQ(*url, c.url);
    } else {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error().display(), "host call transport failed: expected secure relay or local test endpoint");
    }
  }
}

TEST(HostAccessRecords, FieldTakesOnlyText) {
  EXPECT_EQ(relay::field(json(R"({"ticket":"t-1"})"), "ticket"), "t-1");
  for (auto text : {R"({"ticket":5})", R"({"ticket":null})", R"({})", R"("ticket")"}) {
    SCOPED_TRACE(text);
    auto got = relay::field(json(text), "ticket");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "host call transport failed: missing ticket");
  }
}

TEST(HostAccessRecords, RuntimeBaseAndDurations) {
  auto runtime = runtime_from("ws://127.0.0.1:4000/ws?token=abc#x", sdk::config::SecretString("key"),
                              sdk::config::SecretString("proof"));
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(runtime->identity.base_url, "ws://127.0.0.1:4000/ws");
  EXPECT_EQ(runtime->identity.role, "runtime");
  EXPECT_FALSE(runtime_from("not a url", {}, {}).has_value());

  auto d = HostDurations::parse("host_pair=200,host_silence=900,ping_interval=5,host_open=x");
  EXPECT_EQ(d.pair, Millis(200));
  EXPECT_EQ(d.silence, Millis(900));
  EXPECT_EQ(d.open, Millis(5000));
  EXPECT_EQ(d.run_margin, Millis(12000));

  EXPECT_EQ(HostError::unavailable().display(), "host exposure unavailable");
  EXPECT_EQ(HostError::invalid_payload("eof").display(), "invalid host payload: eof");
}

}  // namespace
}  // namespace sdk::host_access
