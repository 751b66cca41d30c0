// Runs the host-access publisher against a relay for the tests, reading commands as JSON lines on
// stdin and printing each outcome and event as one JSON line.
//
//   host_publisher_probe loop <relay base URL>
//     Opens the control socket (hello {"name": $HOST_PROBE_NAME or "mac"}), waits for
//     "advertised", prints {"advertised":true} and runs the control loop (without an event sink
//     when HOST_PROBE_NO_SINK is set). Commands:
//       {"op":"publish","agent":id,"operation":{...}}   -> {"published":exposure} | {"publish_error":text}
//       {"op":"drop","exposure":id}                      drops the publication's token
//       {"op":"withdraw","exposure":id}                  -> {"withdrawn":id,"confirmed":bool}
//       {"op":"decide","decision":"allow","handle":id}   -> {"decided":decision,"error":text|null}
//     Events: {"event":{"type":...}}; the loop's end: {"ended":text}, then the probe exits.
//   host_publisher_probe stream <relay base URL>
//     Reads {"ticket","operation","expires_at_ms","proof"} and serves one stream; {"op":"stop"}
//     raises the stop signal. Prints {"ended":"ok"} or {"ended":text}.
//
// The bearer comes from VRELL_AGENTS_API_KEY and the waits from VRELL_ACP_TEST_DURATIONS.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "sdk/host_access/publisher.hpp"

namespace {

namespace asio = boost::asio;
namespace ha = sdk::host_access;
namespace relay = sdk::host_access::relay;
using base::json::Object;
using base::json::Value;

void print(std::string_view key, Value value) {
  std::string line = base::json::write_compact(Object{{std::string(key), std::move(value)}});
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void print2(Object object) {
  std::string line = base::json::write_compact(object);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Lines of stdin, read on a thread of their own.
base::async::mpsc::Receiver<std::string> stdin_lines() {
  auto [tx, rx] = base::async::mpsc::unbounded_channel<std::string>();
  std::thread([tx = std::move(tx)]() mutable {
    std::string line;
    while (std::getline(std::cin, line))
      if (!line.empty()) (void)tx.try_send(line);
  }).detach();
  return std::move(rx);
}

Value event_json(const relay::PublisherEvent& event) {
  return std::visit(
      [](const auto& e) -> Value {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, relay::PublisherEvent::Request>) {
          return Object{{"type", "request"},
                        {"handle", e.notice.handle.to_string()},
                        {"request_id", e.notice.request_id.to_string()},
                        {"operation", ha::write_resource(e.notice.operation)}};
        } else if constexpr (std::is_same_v<E, relay::PublisherEvent::Choice>) {
          return Object{{"type", "choice"}, {"handle", e.handle.to_string()}, {"choice", std::string(ha::wire_name(e.choice))}};
        } else if constexpr (std::is_same_v<E, relay::PublisherEvent::Claimed>) {
          return Object{{"type", "claimed"}, {"handle", e.handle.to_string()}, {"expires_at_ms", e.expires_at_ms}};
        } else if constexpr (std::is_same_v<E, relay::PublisherEvent::Ready>) {
          return Object{{"type", "ready"}, {"handle", e.handle.to_string()}, {"port", e.port}};
        } else if constexpr (std::is_same_v<E, relay::PublisherEvent::Closed>) {
          return Object{{"type", "closed"}, {"handle", e.handle.to_string()}, {"state", e.state.text}};
        } else {
          return Object{{"type", "expired"}, {"handle", e.handle.to_string()}};
        }
      },
      event.value);
}

std::string text_of(const Value& v, std::string_view name) {
  const Value* m = v.find(name);
  return m && m->is_string() ? m->as_string() : std::string();
}

asio::awaitable<void> await_publish(base::async::oneshot::Receiver<std::expected<relay::PublishedExposure, ha::HostError>> reply,
                                    std::map<std::string, relay::PublishedExposure>* tokens) {
  auto got = co_await reply.recv();
  if (!got) co_return print("publish_error", "publisher disconnected");
  if (!*got) co_return print("publish_error", got->error().display());
  std::string id = (*got)->exposure().to_string();
  tokens->insert_or_assign(id, std::move(**got));
  print("published", id);
}

asio::awaitable<void> await_withdraw(std::string exposure, base::async::oneshot::Receiver<std::monostate> confirmed,
                                     ha::HostDurations durations) {
  auto waiting = base::async::timeout(durations.reply, confirmed.recv());
  auto got = co_await std::move(waiting);
  print2(Object{{"withdrawn", exposure}, {"confirmed", got.has_value() && got->has_value()}});
}

asio::awaitable<void> await_decide(std::string decision,
                                   base::async::oneshot::Receiver<std::expected<void, ha::HostError>> reply) {
  auto got = co_await reply.recv();
  Value error;
  if (!got) error = "publisher disconnected";
  else if (!*got) error = got->error().display();
  print2(Object{{"decided", decision}, {"error", error}});
}

asio::awaitable<void> loop_task(relay::Connection control, ha::Identity identity, relay::CommandSender self,
                                base::async::mpsc::Receiver<relay::PublisherCommand> commands,
                                ha::EventSink<relay::PublisherEvent> sink, ha::HostDurations durations,
                                base::async::oneshot::Sender<ha::HostError> done) {
  auto running = relay::relay_publisher_loop(std::move(control), std::move(identity), std::move(self),
                                             std::move(commands), std::move(sink), durations);
  (void)done.send(co_await std::move(running));
}

asio::awaitable<int> run_loop(ha::Identity identity, ha::HostDurations durations) {
  auto ex = co_await asio::this_coro::executor;
  const char* name = std::getenv("HOST_PROBE_NAME");
  auto opening = relay::socket(Object{{"name", name ? name : "mac"}}, identity, "control", durations);
  auto control = co_await std::move(opening);
  if (!control) {
    print("ended", control.error().display());
    co_return 1;
  }
  auto waiting = base::async::timeout(durations.reply, relay::event(*control));
  auto advertised = co_await std::move(waiting);
  if (!advertised || !*advertised || text_of(**advertised, "type") != "advertised" ||
      !(**advertised).find("host_proof") || !(**advertised).find("host_proof")->is_string()) {
    print("ended", "host not advertised");
    co_return 1;
  }
  identity.proof = sdk::config::SecretString(text_of(**advertised, "host_proof"));
  print("advertised", true);

  auto [command_tx, command_rx] = base::async::mpsc::unbounded_channel<relay::PublisherCommand>();
  auto [event_tx, events] = base::async::mpsc::unbounded_channel<relay::PublisherEvent>();
  ha::EventSink<relay::PublisherEvent> sink;
  bool has_sink = !std::getenv("HOST_PROBE_NO_SINK");
  if (has_sink) sink = std::move(event_tx);
  else auto nothing_listens = std::move(event_tx);
  auto [done_tx, done] = base::async::oneshot::make<ha::HostError>();
  asio::co_spawn(ex, loop_task(std::move(*control), std::move(identity), command_tx, std::move(command_rx),
                               std::move(sink), durations, std::move(done_tx)),
                 asio::detached);

  auto lines = stdin_lines();
  std::map<std::string, relay::PublishedExposure> tokens;
  base::async::Rotation fair;  // the branches take turns
  for (;;) {
    auto got = co_await base::async::select(fair, lines, base::async::when(has_sink, events), done);
    if (got.index() == 2) {
      auto& ended = std::get<2>(got);
      print("ended", ended ? ended->display() : std::string("loop dropped"));
      co_return 0;
    }
    if (got.index() == 1) {
      if (auto& event = std::get<1>(got)) print("event", event_json(*event));
      else has_sink = false;
      continue;
    }
    auto& line = std::get<0>(got);
    if (!line) continue;
    auto parsed = base::json::parse(*line);
    if (!parsed) continue;
    const std::string op = text_of(*parsed, "op");
    if (op == "publish") {
      const Value* operation = parsed->find("operation");
      auto resource = operation ? ha::read_resource(*operation) : ha::ReadResult<ha::Resource>(std::unexpected("no operation"));
      auto agent = base::uuid::Uuid::parse(text_of(*parsed, "agent"));
      if (!resource || !agent) {
        print("publish_error", "bad publish command");
        continue;
      }
      auto checked = ha::validate_exec_publication(*resource);
      if (!checked) {
        print("publish_error", checked.error().display());
        continue;
      }
      auto [reply_tx, reply_rx] = base::async::oneshot::make<std::expected<relay::PublishedExposure, ha::HostError>>();
      (void)command_tx.try_send(relay::PublisherCommand{
          relay::PublisherCommand::Publish{std::move(*resource), std::move(*checked), *agent, std::move(reply_tx)}});
      asio::co_spawn(ex, await_publish(std::move(reply_rx), &tokens), asio::detached);
    } else if (op == "drop") {
      tokens.erase(text_of(*parsed, "exposure"));
    } else if (op == "withdraw") {
      const std::string exposure = text_of(*parsed, "exposure");
      auto id = base::uuid::Uuid::parse(exposure);
      if (!id) continue;
      auto [confirm_tx, confirm_rx] = base::async::oneshot::make<std::monostate>();
      (void)command_tx.try_send(relay::PublisherCommand{relay::PublisherCommand::Withdraw{*id, std::move(confirm_tx)}});
      asio::co_spawn(ex, await_withdraw(exposure, std::move(confirm_rx), durations), asio::detached);
    } else if (op == "decide") {
      const std::string decision = text_of(*parsed, "decision");
      auto id = base::uuid::Uuid::parse(text_of(*parsed, "handle"));
      if (!id) continue;
      auto d = decision == "allow" ? ha::OwnerDecision::Allow
               : decision == "decline" ? ha::OwnerDecision::Decline
                                       : ha::OwnerDecision::Stop;
      auto [reply_tx, reply_rx] = base::async::oneshot::make<std::expected<void, ha::HostError>>();
      (void)command_tx.try_send(relay::PublisherCommand{relay::PublisherCommand::Decide{d, *id, std::move(reply_tx)}});
      asio::co_spawn(ex, await_decide(decision, std::move(reply_rx)), asio::detached);
    }
  }
}

asio::awaitable<int> run_stream(ha::Identity identity, ha::HostDurations durations) {
  auto lines = stdin_lines();
  auto first = co_await lines.recv();
  if (!first) co_return 2;
  auto args = base::json::parse(*first);
  if (!args) co_return 2;
  auto operation = ha::read_resource(*args->find("operation"));
  if (!operation) {
    print("ended", operation.error());
    co_return 2;
  }
  auto checked = ha::validate_exec_publication(*operation);
  if (!checked) {
    print("ended", checked.error().display());
    co_return 2;
  }
  identity.proof = sdk::config::SecretString(text_of(*args, "proof"));
  const auto expires = static_cast<std::int64_t>(args->find("expires_at_ms")->as_number().as_double());
  auto [stop_tx, stop_rx] = base::async::watch::make<bool>(false);
  auto ex = co_await asio::this_coro::executor;
  // Raises the stop signal on {"op":"stop"}.
  asio::co_spawn(
      ex,
      [](base::async::mpsc::Receiver<std::string> lines, base::async::watch::Sender<bool>* stop) -> asio::awaitable<void> {
        while (auto line = co_await lines.recv())
          if (line->find("\"stop\"") != std::string::npos) stop->send(true);
      }(std::move(lines), &stop_tx),
      asio::detached);
  auto serving = relay::relay_stream_loop(std::move(identity), text_of(*args, "ticket"), std::move(*checked), stop_rx,
                                          std::chrono::system_clock::time_point(std::chrono::milliseconds(expires)),
                                          durations);
  auto ended = co_await std::move(serving);
  print("ended", ended ? std::string("ok") : ended.error().display());
  std::fflush(stdout);
  std::_Exit(0);  // the stdin reader may still block
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: host_publisher_probe <loop|stream> <relay base URL>\n", stderr);
    return 2;
  }
  base::process::ignore_sigpipe();
  const char* bearer = std::getenv("VRELL_AGENTS_API_KEY");
  ha::Identity identity{argv[2], sdk::config::SecretString(bearer ? bearer : ""), "host", sdk::config::SecretString("")};
  auto durations = ha::HostDurations::from_env();
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  const std::string mode = argv[1];
  int code = mode == "loop" ? runtime.block_on(run_loop(std::move(identity), durations))
                            : runtime.block_on(run_stream(std::move(identity), durations));
  std::fflush(stdout);
  std::_Exit(code);
}
