// Session fingerprints against a Node oracle (JSON.parse, key-sorted stringify and node:crypto
// SHA-1), plus the bookkeeping rules that decide when a fingerprint exists at all.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "bridge/fingerprint/fingerprint.hpp"

namespace {

using base::json::Value;
using bridge::fingerprint::SessionState;

// Malformed JSON in a test is an error of the test itself, so it throws instead of passing on a
// value the checks could misread.
Value parse(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) throw std::runtime_error("bad test json: " + std::string(text));
  return *v;
}

// The body is inserted as it stands, so it must be a complete JSON object, and the session id must
// need no escaping.
std::string update(std::string_view session, std::string_view body) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" + std::string(session) +
         R"(","update":)" + std::string(body) + "}}";
}

// One scripted session: ops are "begin KEY METHOD", "ok KEY", "fail KEY", "u JSON" (an update of
// native session N), "native-less JSON" (an update from a worker without native id).
struct Script {
  std::vector<std::string> ops;
};

// Runs the operations in order against a new session state and returns it, so two calls with the
// same list start from the same point and share nothing.
SessionState play(const std::vector<std::string>& ops) {
  SessionState s;
  for (const std::string& op : ops) {
    std::istringstream in(op);
    std::string verb;
    in >> verb;
    std::string rest;
    std::getline(in, rest);
    // Reading the verb leaves the separating space at the front of the rest. Just that one is
    // removed, so the JSON of an update reaches the parser as written.
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (verb == "begin") {
      // Splits at the first space: "1 session/new" opens the request with key "1" and method
      // "session/new".
      auto sp = rest.find(' ');
      s.begin(rest.substr(0, sp), rest.substr(sp + 1));
    } else if (verb == "ok" || verb == "fail") {
      s.complete(rest, verb == "ok");
    } else if (verb == "u") {
      // The second argument is the native session the worker is bound to. Here it equals the
      // session named in the message; "other" makes them differ, and "unbound" gives none.
      s.observe(parse(update("N", rest)), std::string("N"));
    } else if (verb == "other") {
      s.observe(parse(update("OTHER", rest)), std::string("N"));
    } else if (verb == "unbound") {
      s.observe(parse(update("N", rest)), std::nullopt);
    } else {
      // A misspelt verb must stop the test, because skipping it would quietly test a different
      // session.
      throw std::runtime_error("bad op " + op);
    }
  }
  return s;
}

// The updates are placed between the start of session/new and its success, so they belong to the
// turn whose completion commits the history.
std::vector<std::string> opened(std::vector<std::string> updates) {
  std::vector<std::string> ops{"begin 1 session/new"};
  for (auto& u : updates) ops.push_back("u " + u);
  ops.push_back("ok 1");
  return ops;
}

struct OracleCase {
  std::string name;
  std::vector<std::string> ops;
  // The history the digest must cover, as plain JSON that Node reads: [count, entry].
  std::string expected;
};

std::string run_node(const std::string& script, const std::string& input) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("fp-oracle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, closed at the end of the statement, so the script is complete on
  // disk before Node starts. The same holds for the input below.
  std::ofstream(dir / "oracle.mjs") << script;
  std::ofstream(dir / "input.json") << input;
  std::string cmd = std::string(VRELL_NODE) + " " + (dir / "oracle.mjs").string() + " " + (dir / "input.json").string();
  std::string out;
  // Only standard output is collected. If the command cannot be started, the result stays empty,
  // which the caller treats as a failure.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  // Removed only after the process has been waited for, since Node reads both files while it runs.
  std::filesystem::remove_all(dir);
  return out;
}

// Sorts keys by their UTF-8 bytes, because JavaScript's default sort goes by UTF-16 units and can
// order some characters differently. JavaScript also lists integer-like keys first whatever their
// insertion order, and writes 1.0 as 1, so the cases avoid such keys and number forms. A mismatch
// prints Node's text and hash for comparison.
constexpr const char* kOracle = R"JS(
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
const cmp = (a, b) => Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
const canon = (v) => Array.isArray(v) ? v.map(canon)
  : (v && typeof v === 'object') ? Object.fromEntries(Object.keys(v).sort(cmp).map(k => [k, canon(v[k])])) : v;
const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
for (const c of cases) {
  const text = JSON.stringify(canon(JSON.parse(c.expected)));
  const sha = createHash('sha1').update(text, 'utf8').digest('hex');
  const verdict = (text === c.text && sha === c.digest) ? 'ok' : `mismatch node=${text} ${sha}`;
  console.log(`${c.name}\t${verdict}`);
}
)JS";

// Each case is checked along two paths. SessionState supplies the digest after replaying the
// operations, and the expected history supplies the canonical text; Node then derives both from
// the expected history on its own. Agreement shows that the session hashed this very history and
// that the canonical writer orders and escapes as Node does.
TEST(FingerprintOracle, DigestsAgreeWithNodeOverSessionStates) {
  // An expected history holds the number of entries and the last entry. Two chunks of message m1,
  // "Hel" and "lo", join into one entry, so the count is 1 and the text "Hello"; chunks of m1 and
  // m2 stay apart, so the count is 2 and only "b" is shown. An update of tool call t1 that arrives
  // after t2 has begun changes neither.
  const std::vector<OracleCase> cases = {
      {"empty new", {"begin 1 session/new", "ok 1"}, "[0,null]"},
      {"joined chunks",
       opened({R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"Hel"}})",
               R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"lo"}})"}),
       R"([1,{"kind":"agent_message_chunk","content":{"type":"text","text":"Hello"}}])"},
      {"new message id starts an entry",
       opened({R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"a"}})",
               R"({"sessionUpdate":"agent_message_chunk","messageId":"m2","content":{"type":"text","text":"b"}})"}),
       R"([2,{"kind":"agent_message_chunk","content":{"type":"text","text":"b"}}])"},
      {"keys sorted by bytes, unicode kept",
       opened({R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","zeta":1,"Alpha":"é/\u0001","text":"ü"}})"}),
       R"([1,{"kind":"user_message_chunk","content":{"type":"text","zeta":1,"Alpha":"é/\u0001","text":"ü"}}])"},
      {"tool call fields",
       opened({R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Run","status":"pending","extra":true})",
               R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":{"b":2,"a":[1,2]}})"}),
       R"([1,{"kind":"tool_call","toolCallId":"t1","fields":{"title":"Run","status":"completed","rawOutput":{"a":[1,2],"b":2}}}])"},
      {"older tool call update ignored",
       opened({R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"A"})",
               R"({"sessionUpdate":"tool_call","toolCallId":"t2","title":"B"})",
               R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed"})"}),
       R"([2,{"kind":"tool_call","toolCallId":"t2","fields":{"title":"B"}}])"},
      {"compaction summary chunks",
       opened({R"({"sessionUpdate":"compaction_update","compactionId":"c1","status":"running"})",
               R"({"sessionUpdate":"compaction_summary_chunk","compactionId":"c1","content":{"type":"text","text":"x"}})",
               R"({"sessionUpdate":"compaction_summary_chunk","compactionId":"c1"})"}),
       R"([1,{"kind":"compaction","compactionId":"c1","status":"running","summary":[{"type":"text","text":"x"},null]}])"},
      {"image chunk and empty text change nothing",
       opened({R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})",
               R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AAAA","mimeType":"image/png"}})",
               R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":""}})",
               R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})"}),
       R"([1,{"kind":"agent_message_chunk","content":{"type":"text","text":"hi"}}])"},
      {"binary tool content slimmed",
       opened({R"({"sessionUpdate":"tool_call","toolCallId":"t","content":[{"type":"content","content":{"type":"audio","data":"x"}},{"type":"content","content":{"type":"text","text":"keep"}}],"rawOutput":{"attachments":[{"url":"data:image/png;base64,AAA","name":"p"},{"url":"https://x/y.png"}]}})"}),
       R"([1,{"kind":"tool_call","toolCallId":"t","fields":{"content":[{"type":"content","content":{"type":"text","text":"keep"}}],"rawOutput":{"attachments":[{"name":"p"},{"url":"https://x/y.png"}]}}}])"},
      {"chunk after prompt starts a new entry",
       {"begin 1 session/new", "u {\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"a\"}}",
        "ok 1", "begin 2 session/prompt",
        "u {\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"b\"}}", "ok 2"},
       R"([2,{"kind":"agent_message_chunk","content":{"type":"text","text":"b"}}])"},
  };

  std::string input = "[";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SessionState s = play(cases[i].ops);
    auto digest = s.digest();
    // Without a digest there is nothing to compare, and the value is dereferenced just below, so
    // the test stops here and names the case.
    ASSERT_TRUE(digest) << cases[i].name;
    // The text the digest covers is rebuilt here the way the pool builds it.
    base::json::Object c{{"name", cases[i].name}, {"expected", cases[i].expected}, {"digest", *digest}};
    if (i) input += ",";
    input += base::json::write_compact(Value(std::move(c)));
  }
  input += "]";
  // The text itself: recompute per case from the session through a fresh replay of the ops.
  auto doc = parse(input);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto expected = parse(cases[i].expected);
    // The text comes from the expected history and not from the session, whose own content is
    // checked through the digest alone. Cases are matched by index, so the document must keep the
    // order of the list.
    doc.as_array()[i].as_object().set("text", base::json::write_canonical(expected));
  }
  std::string out = run_node(kOracle, base::json::write_compact(doc));
  ASSERT_FALSE(out.empty()) << "node did not run";
  std::istringstream lines(out);
  std::string line;
  std::size_t seen = 0;
  // The script prints one line per case, the name and a verdict separated by a tab, so a line that
  // does not end in "ok" already carries the details of the mismatch.
  while (std::getline(lines, line)) {
    ++seen;
    EXPECT_TRUE(line.ends_with("\tok")) << line;
  }
  // Guards against a script that stops halfway: the lines it had printed would pass, and the
  // missing cases would go unnoticed.
  EXPECT_EQ(seen, cases.size());
}

TEST(FingerprintDigest, EmptyHistoryIsShaOfZeroNull) {
  SessionState s = play({"begin 1 session/new", "ok 1"});
  // The text hashed is [0,null]: no entries, and null in place of the last one. The fixed value
  // pins this form without needing Node.
  EXPECT_EQ(s.digest(), "baec7c64166e38055750c2b2cc81af5f187a8355");
}

TEST(FingerprintDigest, NumbersKeepTheirWrittenForm) {
  // Wraps the number, as written, in the raw input of a tool call, so the digests differ only if
  // that spelling reaches the hashed text.
  auto with = [](std::string_view number) {
    return play(opened({R"({"sessionUpdate":"tool_call","toolCallId":"t","rawInput":{"n":)" + std::string(number) + "}}"}))
        .digest();
  };
  // The three forms are equal in value, but they are hashed as written and give three digests.
  // Node would write each of them as 1, which is why this is tested apart from the oracle.
  auto one = with("1"), one_point_zero = with("1.0"), exp = with("1e0");
  ASSERT_TRUE(one && one_point_zero && exp);
  EXPECT_NE(*one, *one_point_zero);
  EXPECT_NE(*one, *exp);
  EXPECT_NE(*one_point_zero, *exp);
  // Key order of the agent's update does not matter.
  auto a = play(opened({R"({"sessionUpdate":"tool_call","toolCallId":"t","rawInput":{"x":1,"y":2}})"})).digest();
  // The same update with its keys in another order, both inside rawInput and around it.
  auto b = play(opened({R"({"sessionUpdate":"tool_call","rawInput":{"y":2,"x":1},"toolCallId":"t"})"})).digest();
  EXPECT_EQ(a, b);
}

struct AbsentCase {
  std::string name;
  std::vector<std::string> ops;
  // Whether a digest must exist at the end; its value plays no part in these cases.
  bool present;
};

TEST(FingerprintDigest, PresenceFollowsTheTurnRules) {
  const std::string chunk = R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}})";
  // A digest needs a committed history and no request still open. In "prompt in flight" the first
  // turn is committed, but request 2 hides it until it ends; if it fails, the earlier commitment
  // is still good. In "overlap discards" requests 2 and 3 are open together, so nothing is left to
  // show even though both succeed. A cancel opens no turn, and the completion of the unknown key 9
  // changes nothing.
  const std::vector<AbsentCase> cases = {
      {"nothing committed", {}, false},
      {"failed load even with replay", {"begin 1 session/load", "u " + chunk, "fail 1"}, false},
      {"turn still open", {"begin 1 session/new"}, false},
      {"prompt in flight", {"begin 1 session/new", "ok 1", "begin 2 session/prompt"}, false},
      {"prompt done", {"begin 1 session/new", "ok 1", "begin 2 session/prompt", "ok 2"}, true},
      {"failed prompt keeps committed", {"begin 1 session/new", "ok 1", "begin 2 session/prompt", "fail 2"}, true},
      {"overlap discards",
       {"begin 1 session/new", "ok 1", "begin 2 session/prompt", "begin 3 session/set_mode", "ok 3", "ok 2"},
       false},
      {"cancel is not a request", {"begin 1 session/new", "ok 1", "begin 2 session/cancel"}, true},
      {"resume opens no turn", {"begin 1 session/resume", "ok 1"}, false},
      {"update without native binding", {"begin 1 session/new", "ok 1", "unbound " + chunk}, false},
      {"overlapped new commits nothing", {"begin 1 session/new", "begin 2 session/prompt", "ok 2", "ok 1"}, false},
      {"unknown completion ignored", {"begin 1 session/new", "ok 1", "fail 9"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(play(c.ops).digest().has_value(), c.present) << c.name;
  }
}

TEST(FingerprintDigest, UpdatesOfOtherSessionsAreIgnored) {
  // The reference is the same session without the foreign update. Equal digests show that a
  // message naming another session is skipped while the worker is bound; the previous test shows
  // that with no binding an update costs the digest.
  auto base_digest = play({"begin 1 session/new", "ok 1"}).digest();
  auto other = play({"begin 1 session/new",
                     "other {\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"a\"}}",
                     "ok 1"})
                   .digest();
  EXPECT_EQ(base_digest, other);
}

TEST(FingerprintDigest, FailureResetKeepsIdleCommitment) {
  SessionState idle = play({"begin 1 session/new", "ok 1"});
  // No request is open here, so the committed history is still known to be right and survives the
  // reset.
  idle.reset_after_failure();
  EXPECT_TRUE(idle.digest());
  SessionState busy = play({"begin 1 session/new", "ok 1", "begin 2 session/prompt"});
  // The prompt had begun and its effect on the history is unknown, so the reset gives up the
  // commitment along with the open request.
  busy.reset_after_failure();
  EXPECT_FALSE(busy.digest());
  // The count must return to zero; a request left over would overlap the next one and keep a new
  // digest from appearing.
  EXPECT_EQ(busy.in_flight(), 0u);
  // A later successful set-up commits again.
  busy.begin("3", "session/load");
  busy.complete("3", true);
  // The successful load under the new key 3 gives the session a commitment again, so the loss
  // after a failure is not permanent.
  EXPECT_TRUE(busy.digest());
}

// keep is what retain returns, false when the whole message is to be dropped, and out is the
// message afterwards, since retain edits its argument in place.
struct RetainCase {
  std::string name;
  std::string in;
  bool keep;
  std::string out;  // empty: unchanged
};

TEST(ReplayRetain, SlimsAndDropsBinaryContent) {
  using bridge::fingerprint::replay::retain;
  // A chunk whose only content is binary is dropped as a whole, while a list, such as a compaction
  // summary, just loses its binary items. A resource counts as binary by having a blob key, even a
  // null one. Attachment URLs stay when they lack base64 or are not an image. Messages with an id,
  // and kinds of update not known here, pass unchanged.
  const std::vector<RetainCase> cases = {
      {"not an update", R"({"method":"session/prompt","params":{}})", true, ""},
      {"update with id untouched", R"({"id":1,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image"}}}})", true, ""},
      {"params not object", R"({"method":"session/update","params":[1]})", true, ""},
      {"image chunk dropped", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image"}}}})", false, ""},
      {"blob resource dropped", R"({"method":"session/update","params":{"update":{"sessionUpdate":"user_message_chunk","content":{"type":"resource","resource":{"blob":null}}}}})", false, ""},
      {"text resource kept", R"({"method":"session/update","params":{"update":{"sessionUpdate":"user_message_chunk","content":{"type":"resource","resource":{"text":"x"}}}}})", true, ""},
      {"compaction summary slimmed", R"({"method":"session/update","params":{"update":{"sessionUpdate":"compaction_update","summary":[{"type":"audio"},{"type":"text","text":"t"}]}}})", true,
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"compaction_update","summary":[{"type":"text","text":"t"}]}}})"},
      {"non-base64 data url kept", R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call","rawOutput":{"attachments":[{"url":"data:image/png,abc"},{"url":"data:text/plain;base64,QQ=="}]}}}})", true, ""},
      {"unknown kind kept", R"({"method":"session/update","params":{"update":{"sessionUpdate":"plan","content":{"type":"image"}}}})", true, ""},
  };
  for (const auto& c : cases) {
    Value v = parse(c.in);
    EXPECT_EQ(retain(v), c.keep) << c.name;
    // Both sides go through the same writer, so only content is compared. A dropped message has an
    // empty out as well, which means that retain must leave it unaltered.
    EXPECT_EQ(base::json::write_compact(v), c.out.empty() ? base::json::write_compact(parse(c.in)) : c.out) << c.name;
  }
}

}  // namespace

namespace {

// The fingerprint reads an update as slimming leaves it: fed the message as the agent sent it, it
// must come out as if fed the slimmed copy (or nothing, when slimming drops the message).
TEST(FingerprintObserve, ReadsUpdatesAsSlimmingLeavesThem) {
  using bridge::fingerprint::Fingerprint;
  using bridge::fingerprint::replay::retain;
  const std::string image = R"({"type":"image","data":"AAAA","mimeType":"image/png"})";
  // The list mixes updates that slimming drops, shortens and leaves alone, so agreement is tested
  // for each of these outcomes.
  const std::vector<std::string> updates = {
      R"({"sessionUpdate":"agent_message_chunk","messageId":"m","content":)" + image + "}",
      R"({"sessionUpdate":"user_message_chunk","content":{"type":"resource","resource":{"blob":"QQ=="}}})",
      R"({"sessionUpdate":"user_message_chunk","content":{"type":"resource","resource":{"text":"x"}}})",
      R"({"sessionUpdate":"agent_thought_chunk","content":)" + image + "}",
      R"({"sessionUpdate":"compaction_summary_chunk","compactionId":"c","content":{"type":"audio"}})",
      R"({"sessionUpdate":"compaction_update","compactionId":"c","summary":[{"type":"audio"},{"type":"text","text":"t"}]})",
      R"({"sessionUpdate":"tool_call","toolCallId":"t","rawOutput":{"attachments":[{"url":"data:image/png;base64,AA"},{"url":"https://x"}]},"content":[{"type":"content","content":)" +
          image + R"(},{"type":"content","content":{"type":"text","text":"ok"}}]})",
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed","content":[{"type":"content","content":{"type":"audio"}}]})",
      R"({"sessionUpdate":"plan","entries":[]})",
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})",
  };
  for (const std::string& body : updates) {
    // Slimming leaves a message with an id as it is, so in that round the second fingerprint sees
    // the full content too, and the first must not slim it on its own account.
    for (const bool with_id : {false, true}) {
      const std::string text = with_id ? R"({"jsonrpc":"2.0","id":7,"method":"session/update","params":{"sessionId":"N","update":)" + body + "}}"
                                       : update("N", body);
      // A text entry first, so that a dropped update shows as the entry left unchanged.
      Fingerprint fed;
      // Both fingerprints are new in each round, so no earlier update can hide or cause a
      // difference.
      Fingerprint expected;
      const Value seed = parse(update("N", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}})"));
      fed.observe(seed);
      expected.observe(seed);
      fed.observe(parse(text));
      // Parsed again because retain changes its argument; the first fingerprint has to get the
      // message exactly as sent.
      Value slim = parse(text);
      // When the message is dropped, the second fingerprint keeps just the seed entry "a", and the
      // first must come out the same after reading the full message.
      if (retain(slim)) expected.observe(slim);
      // The text is compared as well as the digest because on a mismatch it shows which part of
      // the history differs, which two hashes cannot.
      EXPECT_EQ(fed.digest_text(), expected.digest_text()) << body << (with_id ? " with an id" : "");
      EXPECT_EQ(fed.digest(), expected.digest()) << body;
    }
  }
}

}  // namespace
