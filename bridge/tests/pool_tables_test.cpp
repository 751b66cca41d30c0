// The pool's session registry and request table on their own: which entries each keeps, which a
// worker's end or an era's end removes, and the units of work their entries hold on a slot.

#include <gtest/gtest.h>

#include "base/async/oneshot.hpp"
#include "base/json/json.hpp"
#include "bridge/pool/request_table.hpp"
#include "bridge/pool/session_registry.hpp"
#include "bridge/pool/workers.hpp"
#include "bridge/tests/test_support.hpp"

namespace {

using base::json::Value;
namespace w = bridge::pool;
using bridge::test::parse;

// The text must be a valid UUID, because the parse result is dereferenced without a check.
base::uuid::Uuid uuid(std::string_view text) { return *base::uuid::Uuid::parse(text); }

constexpr std::string_view kS1 = "11111111-0000-4000-8000-000000000001";
constexpr std::string_view kS2 = "22222222-0000-4000-8000-000000000002";
constexpr std::string_view kC1 = "cccccccc-0000-4000-8000-000000000001";
constexpr std::string_view kC2 = "cccccccc-0000-4000-8000-000000000002";

// Builds a record with a fixed source and no native session. Passing nullopt for the connection
// gives a record that adds to setups() but not to connections(), which the counts below depend on.
w::SessionSetup setup_of(std::string_view session, std::optional<std::string_view> connection) {
  w::SessionSetup record;
  record.session_id = uuid(session);
  if (connection) record.connection_id = uuid(*connection);
  record.source = Value("desktop");
  return record;
}

TEST(SessionRegistry, SetupRecordsAndTheirConnections) {
  w::SessionRegistry r;
  ASSERT_TRUE(r.add_setup("1", setup_of(kS1, kC1)));
  // A second record under the same request id is refused and changes nothing.
  auto duplicate = r.add_setup("1", setup_of(kS2, kC2));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "duplicate setup context");
  EXPECT_EQ(r.setups(), 1u);
  // The refused record named another connection, kC2. The count staying at 1 shows that the
  // duplicate check comes before the connection is attached.
  EXPECT_EQ(r.connections(), 1u);
  EXPECT_EQ(r.setup_session("1"), std::optional<std::string>(std::string(kS1)));

  ASSERT_TRUE(r.add_setup("2", setup_of(kS2, kC2)));
  // Shares the first record's session and has no connection, so there are now three records but
  // only two connections.
  ASSERT_TRUE(r.add_setup("3", setup_of(kS1, std::nullopt)));
  auto taken = r.take_setup("2");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->session_key(), kS2);
  EXPECT_FALSE(r.take_setup("2"));
  // Taking the record leaves its connection attached to its session.
  EXPECT_EQ(r.connections(), 2u);
  // An id without a record is skipped. Of the requests 1, 2 and 3, the second was taken and the
  // first is discarded here, which leaves one.
  r.discard_setups({"1", "missing"});
  EXPECT_EQ(r.setups(), 1u);

  // The connections of one session only, once.
  auto s1 = r.take_connections(std::string(kS1));
  ASSERT_EQ(s1.size(), 1u);
  EXPECT_EQ(s1[0], uuid(kC1));
  // Taking the connections also detaches them, so a second call for the session finds none, and
  // the other session's connection is the one still counted.
  EXPECT_TRUE(r.take_connections(std::string(kS1)).empty());
  EXPECT_EQ(r.connections(), 1u);
  // A detachment names the connection and its session both.
  r.detach_connection(uuid(kC2), uuid(kS1));
  EXPECT_EQ(r.connections(), 1u);
  r.detach_connection(uuid(kC2), uuid(kS2));
  EXPECT_EQ(r.connections(), 0u);
}

// Bindings describe what a worker holds, which outlives the socket era, while set-up records and
// connections belong to the era that sent them.
TEST(SessionRegistry, AnEraEndClearsSetupsAndConnectionsButNotBindings) {
  w::SessionRegistry r;
  ASSERT_TRUE(r.add_setup("1", setup_of(kS1, kC1)));
  ASSERT_TRUE(r.add_setup("2", setup_of(kS2, std::nullopt)));
  r.bind("native-1", w::NativeBinding{std::string(kS1), Value("desktop")});
  // The pair gives what was removed, records first and connections second: two records, of which
  // one had a connection, give {2, 1}. A repeated call removes nothing and reports {0, 0}.
  EXPECT_EQ(r.clear_era(), (std::pair<std::size_t, std::size_t>{2, 1}));
  EXPECT_EQ(r.setups(), 0u);
  EXPECT_EQ(r.connections(), 0u);
  EXPECT_EQ(r.clear_era(), (std::pair<std::size_t, std::size_t>{0, 0}));
  auto bound = r.binding("native-1");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->session, kS1);
  EXPECT_EQ(bound->source, Value("desktop"));
  EXPECT_FALSE(r.binding("native-2"));
}

// Each case opens a session/new, observes an update and completes the request, with an optional
// disturbance before the completion. A digest may exist afterwards only if the request succeeded
// and its session was not reset meanwhile.
TEST(SessionRegistry, FingerprintsFollowEachSessionsOwnRequests) {
  const Value update = parse(
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"n1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}})");
  struct Case {
    std::string name;
    // Handed to complete() as the outcome; a refused creation leaves no digest even though an
    // update was observed.
    bool succeed;
    bool abandon_other;  // a request of another session that never reached its agent
    bool reset;          // the worker failed with the request in flight
    bool digest;
  };
  const std::vector<Case> cases = {
      {"answered", true, false, false, true},
      {"refused", false, false, false, false},
      {"other session's request dropped", true, true, false, true},
      {"worker failed in flight", true, false, true, false},
  };
  for (const auto& c : cases) {
    w::SessionRegistry r;
    r.begin("s1", "1", "session/new");
    r.observe("s1", update, std::string("n1"));
    if (c.abandon_other) {
      // Uses the same request id "1" on another session. Abandoning it must leave s1's open
      // request alone, so requests have to be told apart by session and id together.
      r.begin("s2", "1", "session/prompt");
      r.abandon("s2", {"1"});
    }
    // Runs while the request is still open, so the successful completion that follows arrives too
    // late and must not bring a fingerprint back.
    if (c.reset) r.reset_after_failure("s1");
    r.complete("s1", "1", c.succeed);
    EXPECT_EQ(r.digest("s1").has_value(), c.digest) << c.name;
  }
  // Nothing dropped on a session without a fingerprint makes one.
  w::SessionRegistry r;
  r.abandon("s3", {"1"});
  r.reset_after_failure("s3");
  EXPECT_FALSE(r.digest("s3"));
}

// Two workers without a process, each on a slot of its own, so that the units of work held by
// table entries can be read per worker from the slot's in_flight count.
struct Table {
  w::RequestTable table;
  std::shared_ptr<w::Slot> slot1 = std::make_shared<w::Slot>();
  std::shared_ptr<w::Slot> slot2 = std::make_shared<w::Slot>();
  // Members are initialized in the order they are declared, and this reads kS1's slot, so slot1
  // and slot2 have to stay above the two workers.
  w::WorkerPtr one = w::Worker::unspawned(std::string(kS1), slot1);
  w::WorkerPtr two = w::Worker::unspawned(std::string(kS2), slot2);

  // The key is the JSON text of the request id: the number 1 gives 1, while a string id carries
  // its quotes. Without the last argument the request counts as a remote caller's.
  static w::Request request(std::string key, std::string method, w::WorkerPtr worker, bool local = false) {
    w::Request r;
    r.key = std::move(key);
    r.method = std::move(method);
    r.worker = std::move(worker);
    r.local = local;
    return r;
  }
};

TEST(RequestTable, RequestsBelongToTheWorkerTheyWereRoutedTo) {
  Table t;
  ASSERT_TRUE(t.table.add(Table::request("1", "session/prompt", t.one)));
  // A key already open keeps its first worker and takes no second unit of work.
  EXPECT_FALSE(t.table.add(Table::request("1", "session/prompt", t.two)));
  EXPECT_EQ(t.table.owner("1"), t.one);
  EXPECT_EQ(t.slot1->activity().in_flight, 1u);
  EXPECT_EQ(t.slot2->activity().in_flight, 0u);
  ASSERT_TRUE(t.table.add(Table::request("2", "session/prompt", t.two, true)));
  EXPECT_EQ(t.table.size(), 2u);
  // The local request counts in size() but not in remote_size(), hence 2 and 1.
  EXPECT_EQ(t.table.remote_size(), 1u);

  // Another worker's answer under the same id completes nothing.
  EXPECT_FALSE(t.table.complete("1", t.two));
  // The owner check applies to this query too: a worker that does not own the request is told
  // nothing about it.
  EXPECT_EQ(t.table.answering("1", t.two).prompt, false);
  EXPECT_EQ(t.table.answering("1", t.one).prompt, true);
  auto done = t.table.complete("1", t.one);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->request.method, "session/prompt");
  EXPECT_FALSE(done->waiter);
  // The completed entry still holds its unit of work on the slot, so it has to be dropped before
  // the count can return to 0.
  done.reset();
  EXPECT_EQ(t.slot1->activity().in_flight, 0u);
  EXPECT_FALSE(t.table.complete("1", t.one));

  // Dropping unsent requests drops the worker's own only.
  EXPECT_EQ(t.table.drop(t.one, {"2"}), std::vector<std::string>{});
  // The result lists the keys really removed: "3" was not open, so only "2" comes back.
  EXPECT_EQ(t.table.drop(t.two, {"2", "3"}), std::vector<std::string>{"2"});
  EXPECT_EQ(t.table.size(), 0u);

  // A retiring slot takes no request.
  t.slot1->mark_retiring();
  EXPECT_FALSE(t.table.add(Table::request("4", "session/prompt", t.one)));
  EXPECT_EQ(t.table.owner("4"), nullptr);
}

// Waiting for a binding takes a set-up request that names no native session yet and comes from a
// local caller. The last three cases each fail at least one of these conditions.
TEST(RequestTable, OnlyALocalCreationWaitsForTheBackendsBinding) {
  struct Case {
    std::string method;
    bool setup;
    std::optional<std::string> native;
    bool local;
    bool awaits;
  };
  const std::vector<Case> cases = {
      {"session/new", true, std::nullopt, true, true},
      {"session/new", true, std::nullopt, false, false},
      {"session/load", true, "n1", true, false},
      {"session/prompt", false, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    Table t;
    auto r = Table::request("1", c.method, t.one, c.local);
    r.setup = c.setup;
    r.native = c.native;
    ASSERT_TRUE(t.table.add(std::move(r)));
    EXPECT_EQ(t.table.awaits_binding("1", t.one), c.awaits) << c.method << " local=" << c.local;
    EXPECT_FALSE(t.table.awaits_binding("1", t.two));
  }
}

// An agent's own request gets an entry that leads the caller's answer back to that agent.
// Notifications and answers get none. Permission requests keep their id when keep_permission_ids
// is set, but are recorded either way.
TEST(RequestTable, OutboundAgentRequestsBecomeCallbacks) {
  struct Case {
    std::string name;
    std::string frame;
    bool keep_permission_ids;
    bool rewritten;  // the id the callers see is a fresh callback id
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"request", R"({"jsonrpc":"2.0","id":7,"method":"fs/read_text_file","params":{}})", true, true, true},
      {"permission, own ids", R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{}})", true,
       false, true},
      {"permission through a hub", R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{}})",
       false, true, true},
      {"notification", R"({"jsonrpc":"2.0","method":"session/update","params":{}})", true, false, false},
      {"answer", R"({"jsonrpc":"2.0","id":7,"result":{}})", true, false, false},
  };
  for (const auto& c : cases) {
    Table t;
    Value entry = parse(c.frame);
    // record_outbound edits the entry in place, so a copy is needed to show that frames which keep
    // their id are otherwise untouched as well.
    const Value before = entry;
    t.table.record_outbound(t.one, entry, c.keep_permission_ids);
    const Value* id = entry.find("id");
    const bool rewritten = id && id->is_string() && id->as_string().starts_with("native-callback:");
    EXPECT_EQ(rewritten, c.rewritten) << c.name;
    if (!c.rewritten) {
      EXPECT_EQ(entry, before) << c.name;
    }
    EXPECT_EQ(t.table.callbacks(), c.recorded ? 1u : 0u) << c.name;
    EXPECT_EQ(t.slot1->activity().in_flight, c.recorded ? 1u : 0u) << c.name;
    if (!c.recorded) continue;
    // Callbacks are keyed by the compact JSON of the id the caller sees, 7 for the kept number and
    // a quoted text for a rewritten id.
    const std::string key = base::json::write_compact(*id);
    EXPECT_EQ(t.table.callback_owner(key), t.one) << c.name;
    // Settled on the host by another worker: not forgotten; by its own: forgotten.
    t.table.forget_callback(key, t.two);
    EXPECT_EQ(t.table.callbacks(), 1u) << c.name;
    auto taken = t.table.take_callback(key);
    ASSERT_TRUE(taken) << c.name;
    // The agent's own id is kept in the entry whether or not the caller saw another one; an answer
    // needs it to be recognised by the agent.
    EXPECT_EQ(taken->agent_id, Value(7)) << c.name;
    EXPECT_FALSE(t.table.take_callback(key)) << c.name;
  }
}

// The agent knows its request as "a1" while the caller was shown a fresh id, so a cancellation has
// to be translated on the way out or the caller could not match it.
TEST(RequestTable, AnAgentsCancellationNamesTheCallersId) {
  Table t;
  Value ask = parse(R"({"jsonrpc":"2.0","id":"a1","method":"elicitation/create","params":{}})");
  t.table.record_outbound(t.one, ask, true);
  const Value caller_id = *ask.find("id");
  Value cancel = parse(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":"a1"}})");
  // Another worker's cancellation of the same agent id is left as it is.
  Value foreign = cancel;
  t.table.record_outbound(t.two, foreign, true);
  EXPECT_EQ(foreign, cancel);
  t.table.record_outbound(t.one, cancel, true);
  EXPECT_EQ(*cancel.find("params")->find("requestId"), caller_id);
  // Translating the cancellation does not settle the request: its callback stays until it is
  // answered or forgotten.
  EXPECT_EQ(t.table.callbacks(), 1u);

  // A retiring slot: the id is still rewritten, but nothing is recorded.
  t.slot2->mark_retiring();
  Value late = parse(R"({"jsonrpc":"2.0","id":"a2","method":"elicitation/create","params":{}})");
  t.table.record_outbound(t.two, late, true);
  EXPECT_NE(*late.find("id"), Value("a2"));
  EXPECT_EQ(t.table.callbacks(), 1u);
}

// The function passed in decides whether the frame goes on. It runs in both cases and its result
// is returned, but a frame it turns down must leave no callback, since nobody would answer it.
TEST(RequestTable, RouteOutboundRecordsOnlyWhatItKeeps) {
  for (bool keep : {true, false}) {
    Table t;
    Value ask = parse(R"({"jsonrpc":"2.0","id":"p","method":"session/request_permission","params":{}})");
    bool ran = false;
    EXPECT_EQ(t.table.route_outbound(t.one, ask, true, [&] { ran = true; return keep; }), keep);
    EXPECT_TRUE(ran);
    EXPECT_EQ(t.table.callbacks(), keep ? 1u : 0u);
  }
}

TEST(RequestTable, AWorkersEndFailsItsWaitersAndReturnsItsUnansweredRequests) {
  Table t;
  // The key is the JSON text of a string id, so the quotes are part of it.
  ASSERT_TRUE(t.table.add(Table::request("\"init\"", "initialize", t.one)));
  ASSERT_TRUE(t.table.add(Table::request("1", "session/prompt", t.one)));
  ASSERT_TRUE(t.table.add(Table::request("2", "session/new", t.one)));
  ASSERT_TRUE(t.table.add(Table::request("3", "session/prompt", t.two)));
  auto [room_tx, room_rx] = base::async::oneshot::make<base::Result<Value>>();
  // The waiter owns the sending half. Ending the worker has to send the error through it, because
  // request 2 is not reported back for an answer to a caller.
  t.table.add_waiter("2", w::RoomWaiter{t.one, std::move(room_tx)});
  auto [other_tx, other_rx] = base::async::oneshot::make<base::Result<Value>>();
  t.table.add_waiter("3", w::RoomWaiter{t.two, std::move(other_tx)});
  Value ask = parse(R"({"jsonrpc":"2.0","id":"a","method":"elicitation/create","params":{}})");
  t.table.record_outbound(t.one, ask, true);
  EXPECT_TRUE(t.table.answering("2", t.one).waited);

  // The initialize and the room's own request are not answered to a caller.
  EXPECT_EQ(t.table.end_worker(t.one, "gone"), std::vector<std::string>{"1"});
  auto failed = room_rx.try_recv();
  // There are two levels to check: whether a message has arrived at all, and whether the result
  // inside it is a value or an error.
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().message(), "gone");
  EXPECT_EQ(t.table.callbacks(), 0u);
  // The requests and the callback each held a unit of work. Ending the worker must release all of
  // them, or its slot would go on looking busy.
  EXPECT_EQ(t.slot1->activity().in_flight, 0u);
  // The other worker keeps its request and its waiter.
  EXPECT_EQ(t.table.owner("3"), t.two);
  EXPECT_FALSE(other_rx.try_recv());
  auto done = t.table.complete("3", t.two);
  ASSERT_TRUE(done && done->waiter);
  EXPECT_EQ(t.table.outstanding().size(), 0u);
}

}  // namespace
