// Slack intake: a Socket Mode server on 127.0.0.1 sends events_api envelopes to the receiver,
// whose send function runs an admission table already holding 4,096 entries. Reports the time
// from an envelope's send to its event reaching the send function and to the acknowledgement's
// arrival, one envelope at a time and pipelined, against a raw WebSocket echo of a same-size text
// through WsClient to the same server; and resident memory over the pipelined run.
//
//   bench_slack_intake [events=100000] [window=64] [single=2000]
// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "adapters/core/admission.hpp"
#include "adapters/slack/socket.hpp"
#include "tests/support/server.hpp"
#include "base/net/websocket.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using adapters::core::IncomingEvent;
using Outcome = adapters::core::inbox::SendOutcome<IncomingEvent>;

namespace {

// Envelopes are numbered through both phases: the single ones take 0 to single - 1, the pipelined
// ones follow up to total() - 1. The defaults make 102,000.
struct Plan {
  std::size_t single = 2000;   // envelopes sent one at a time
  std::size_t events = 100000;  // envelopes pipelined
  std::size_t window = 64;
  std::size_t total() const { return single + events; }
};

// Shared by the server's link handler, the admission callback and main. The three time vectors are
// indexed by envelope number. The handler fills sent and acked, the callback fills inbox, and main
// reads them after the receiver has finished.
struct State {
  Plan plan;
  std::vector<Clock::time_point> sent, inbox, acked;
  std::size_t acks = 0;  // server thread only
  std::size_t awaited = 0;  // acks the sender waits for; only reaching it wakes the sender
  std::unique_ptr<asio::steady_timer> wake;
  std::size_t rss_at_10 = 0, rss_at_end = 0;
  Clock::time_point pipelined_start, pipelined_end;
};

// The second field of statm is resident pages, so 5,000 pages of 4,096 bytes give 20,480,000.
std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The number goes into envelope_id, ts and event_id, which lets both sides find their slot again:
// "e17" comes back in the acknowledgement and "Ev17" reaches the callback. Doubled braces are
// fmt's escape for one brace.
std::string envelope(std::size_t i) {
  return fmt::format(
      R"({{"envelope_id":"e{0}","type":"events_api","accepts_response_payload":false,"payload":{{"token":"x",)"
      R"("team_id":"T1","api_app_id":"A1","event":{{"type":"message","user":"W1","text":"message number {0}",)"
      R"("channel":"D1","channel_type":"im","ts":"{0}.000100"}},"type":"event_callback","event_id":"Ev{0}",)"
      R"("event_time":1,"authorizations":[{{"enterprise_id":null,"team_id":"T1","user_id":"U1","is_bot":true}}]}}}})",
      i);
}

// n is a running total since the link opened, not a batch size. The timer never expires by itself;
// read_acks cancels it to wake this coroutine, and as_tuple turns that cancellation into a value
// instead of an exception. The loop checks the count again after each wake.
asio::awaitable<void> wait_acks(State* s, std::size_t n) {
  s->awaited = n;
  while (s->acks < n) {
    s->wake->expires_at(Clock::time_point::max());
    auto [ec] = co_await s->wake->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

// Runs beside serve_link on the same executor and borrows its peer and done flag, so serve_link
// must not return before this ends.
asio::awaitable<void> read_acks(base::net::WsPeer* peer, State* s, bool* done) {
  for (;;) {
    auto ev = co_await peer->read();
    // The search skips the colon, the quote and the e, and stoul stops at the closing quote:
    // {"envelope_id":"e17"} gives 17.
    if (ev.kind == base::net::WsEvent::Kind::Text) {
      // {"envelope_id":"e<i>"}
      std::size_t i = std::stoul(ev.data.substr(ev.data.find(":\"e") + 3));
      s->acked[i] = Clock::now();
      // With awaited at 2,064, acknowledgements 2,001 to 2,063 only raise the count and the last
      // one wakes the sender, which keeps needless wake-ups out of the pipelined figure.
      if (++s->acks >= s->awaited) s->wake->cancel();
    } else if (ev.kind == base::net::WsEvent::Kind::Close || ev.kind == base::net::WsEvent::Kind::Dropped) {
      break;
    }
  }
  *done = true;
  // done is set before the cancel, so the loop at the end of serve_link sees it when it wakes.
  s->wake->cancel();
}

asio::awaitable<void> serve_link(base::net::WsPeer& peer, State* s) {
  auto ex = co_await asio::this_coro::executor;
  // The timer must exist before read_acks is spawned, because that coroutine cancels it.
  s->wake = std::make_unique<asio::steady_timer>(ex);
  bool done = false;
  co_await peer.send_text(R"({"type":"hello","num_connections":1,"connection_info":{"app_id":"A1"}})");
  asio::co_spawn(ex, read_acks(&peer, s, &done), asio::detached);
  std::size_t i = 0;
  for (; i < s->plan.single; ++i) {
    auto text = envelope(i);
    s->sent[i] = Clock::now();
    co_await peer.send_text(text);
    // Waiting for i + 1 acknowledgements leaves one envelope in flight, so the single latencies
    // contain no queueing behind others.
    co_await wait_acks(s, i + 1);
  }
  s->pipelined_start = Clock::now();
  // A whole batch is acknowledged before the next begins; the window does not slide. With 100,000
  // events and a window of 64 there are 1,562 full batches and a last one of 32.
  while (i < s->plan.total()) {
    std::size_t batch_end = std::min(i + s->plan.window, s->plan.total());
    for (; i < batch_end; ++i) {
      auto text = envelope(i);
      s->sent[i] = Clock::now();
      co_await peer.send_text(text);
    }
    co_await wait_acks(s, batch_end);
    // Zero means not yet sampled. The sample falls on the first batch end at or past a tenth of
    // the events: for 100,000 that is 10,048, since 156 batches reach only 9,984.
    if (s->rss_at_10 == 0 && i - s->plan.single >= s->plan.events / 10) s->rss_at_10 = rss_bytes();
  }
  s->pipelined_end = Clock::now();
  s->rss_at_end = rss_bytes();
  co_await peer.send_text(R"({"type":"disconnect","reason":"link_disabled"})");
  // Keeps peer and done alive until read_acks has seen the link close.
  while (!done) {
    s->wake->expires_at(Clock::time_point::max());
    co_await s->wake->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Sends each text back unchanged and ends at the first event of another kind.
asio::awaitable<void> serve_echo(base::net::WsPeer& peer) {
  for (;;) {
    auto ev = co_await peer.read();
    if (ev.kind != base::net::WsEvent::Kind::Text) co_return;
    co_await peer.send_text(ev.data);
  }
}

struct Echo {
  std::vector<double> single_us;
  double rate = 0;
};

// Repeats the two phases of serve_link with plain texts, so the rates compare like with like: the
// same counts, and batches that are sent whole and then read back whole. A failed dial throws, and
// the exception surfaces in main through echo_future.get().
asio::awaitable<Echo> raw_echo(std::string url, Plan plan, std::size_t size) {
  Echo out;
  base::net::WsOptions options;
  auto ws = co_await base::net::WsClient::dial(url, options);
  if (!ws) throw std::runtime_error(ws.error().message);
  const std::string text(size, 'x');
  for (std::size_t i = 0; i < plan.single; ++i) {
    auto start = Clock::now();
    co_await ws->send_text(text);
    co_await ws->next();
    out.single_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  auto start = Clock::now();
  for (std::size_t done = 0; done < plan.events;) {
    std::size_t batch = std::min(plan.window, plan.events - done);
    for (std::size_t k = 0; k < batch; ++k) co_await ws->send_text(text);
    for (std::size_t k = 0; k < batch; ++k) co_await ws->next();
    done += batch;
  }
  out.rate = plan.events / std::chrono::duration<double>(Clock::now() - start).count();
  co_return out;
}

// Errors from connecting or creating the socket mode come back as the result, which main prints.
// The mode object lives in this coroutine's frame for as long as run is awaited.
asio::awaitable<adapters::core::Result<void>> run_receiver(std::string api_base, State* s,
                                                           adapters::slack::Inbox* inbox) {
  std::string token = "xoxb";
  auto adapter = co_await adapters::slack::SlackAdapter::connect(token, api_base, adapters::slack::Durations{});
  if (!adapter) co_return std::unexpected(adapter.error());
  std::string app_token = "xapp";
  auto mode = co_await adapters::slack::SocketMode::create(std::move(*adapter), app_token);
  if (!mode) co_return std::unexpected(mode.error());
  (void)s;
  co_return co_await mode->run(*inbox);
}

// Takes a copy because sorting reorders it. The index is rounded to the nearest rank: 2,000
// samples at 0.99 give 1,979.01 + 0.5, so index 1,979.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

base::net::ServerResponse json(std::string body) {
  return base::net::ServerResponse{.status = 200, .reason = {}, .headers = {{"Content-Type", "application/json"}},
                                   .body = std::move(body)};
}

}  // namespace

int main(int argc, char** argv) {
  State state;
  if (argc > 1) state.plan.events = std::stoul(argv[1]);
  if (argc > 2) state.plan.window = std::stoul(argv[2]);
  if (argc > 3) state.plan.single = std::stoul(argv[3]);
  const auto total = state.plan.total();
  // Sized once the arguments are known and before any traffic, so the callbacks can write by index
  // without the vectors ever moving.
  state.sent.resize(total);
  state.inbox.resize(total);
  state.acked.resize(total);

  base::net::Server server;
  const std::string ws_url = fmt::format("ws://127.0.0.1:{}", server.port());
  server.route("GET", "/api/auth.test", [](base::net::ServerRequest) -> asio::awaitable<base::net::ServerResponse> {
    co_return json(R"({"ok":true,"team_id":"T1","user_id":"U1","bot_id":"B1"})");
  });
  server.route("GET", "/api/bots.info", [](base::net::ServerRequest) -> asio::awaitable<base::net::ServerResponse> {
    co_return json(R"({"ok":true,"bot":{"id":"B1","user_id":"U1","deleted":false,"app_id":"A1"}})");
  });
  const std::string ticket = fmt::format(R"({{"ok":true,"url":"{}/link"}})", ws_url);
  // The inner coroutine takes the text as a parameter, which is copied into its own frame. A
  // captured string would belong to the lambda object, which the coroutine does not keep alive.
  server.route("POST", "/api/apps.connections.open", [ticket](base::net::ServerRequest) {
    return [](std::string body) -> asio::awaitable<base::net::ServerResponse> { co_return json(body); }(ticket);
  });
  State* s = &state;
  // The raw pointer holds because state is declared before server and so is destroyed after it.
  server.websocket("/link", [s](base::net::WsPeer& peer) { return serve_link(peer, s); });
  server.websocket("/echo", [](base::net::WsPeer& peer) { return serve_echo(peer); });

  // The chat core's side: an admission table already full, permits that come back at once.
  auto table = std::make_shared<adapters::core::admission::MessageAdmissions>();
  // The "fill" scope differs from the "slack" scope used below, so no benchmark event matches one
  // of these keys.
  for (int i = 0; i < 4096; ++i) {
    table->admit<IncomingEvent>(adapters::core::admission::MessageKey::scoped("fill", "c", std::to_string(i)),
                                [] { return Outcome::queued(); });
  }
  base::async::Semaphore permits(17);
  auto [stop_tx, stop_rx] = base::async::watch::make<bool>(false);
  std::mutex conversations;
  adapters::slack::Inbox inbox(permits, stop_rx, [&](IncomingEvent event) {
    // Building the key and entering the table come before the timestamp, so send -> inbox includes
    // them.
    std::lock_guard lock(conversations);
    auto key = adapters::core::admission::MessageKey::scoped("slack", event.conversation, event.message.id);
    return table->admit<IncomingEvent>(key, [&]() -> Outcome {
      // The permit is a local, so it is given back when this lambda returns. If none is free, the
      // event is handed back inside the outcome.
      auto permit = permits.try_acquire();
      if (!permit) return Outcome::full(std::move(event));
      // Dropping the two letters of "Ev17" leaves 17, the envelope's slot.
      std::size_t i = std::stoul(event.event_id->substr(2));
      state.inbox[i] = Clock::now();
      return Outcome::queued();
    });
  });

  asio::io_context io;
  auto finished = asio::co_spawn(io, run_receiver(server.url() + "/api/", s, &inbox), asio::use_future);
  // Runs the receiver on this thread until it has no work left, so the get that follows does not
  // wait.
  io.run();
  auto result = finished.get();
  if (!result) {
    std::fprintf(stderr, "receiver failed: %s\n", result.error().display().c_str());
    return 1;
  }
  // An io_context that ran out of work stays stopped. Without the restart the second run would
  // return at once and echo_future.get() would wait forever.
  io.restart();
  // The last envelope has the longest number, so the echo text is as long as the largest envelope
  // sent.
  auto echo_future = asio::co_spawn(io, raw_echo(ws_url + "/echo", state.plan, envelope(state.plan.total() - 1).size()),
                                    asio::use_future);
  io.run();
  Echo echo = echo_future.get();

  std::vector<double> to_inbox, to_ack;
  // Pipelined envelopes are left out, since their times include waiting behind others in the
  // window.
  for (std::size_t i = 0; i < state.plan.single; ++i) {
    to_inbox.push_back(std::chrono::duration<double, std::micro>(state.inbox[i] - state.sent[i]).count());
    to_ack.push_back(std::chrono::duration<double, std::micro>(state.acked[i] - state.sent[i]).count());
  }
  // 100,000 events in 2 s give 50,000 per second. A printed ratio below 1 means intake is slower
  // than the echo.
  const double rate =
      state.plan.events / std::chrono::duration<double>(state.pipelined_end - state.pipelined_start).count();
  std::printf("slack intake, %zu envelopes of %zu bytes one at a time, then %zu pipelined (window %zu)\n",
              state.plan.single, envelope(0).size(), state.plan.events, state.plan.window);
  std::printf("  send -> inbox        p50 %8.1f us   p99 %8.1f us\n", percentile(to_inbox, 0.5), percentile(to_inbox, 0.99));
  std::printf("  send -> ack          p50 %8.1f us   p99 %8.1f us\n", percentile(to_ack, 0.5), percentile(to_ack, 0.99));
  std::printf("  raw echo round trip  p50 %8.1f us   p99 %8.1f us\n", percentile(echo.single_us, 0.5),
              percentile(echo.single_us, 0.99));
  std::printf("  throughput           %10.0f events/s   raw echo %10.0f msg/s   ratio %.2f\n", rate, echo.rate,
              rate / echo.rate);
  std::printf("  resident memory      %.1f MiB at 10%%, %.1f MiB at the end\n", state.rss_at_10 / 1048576.0,
              state.rss_at_end / 1048576.0);
  return 0;
}
