// The listener and the client against hostile peers: oversized trailers end one exchange and
// nothing more, silent and slow connections are closed in time, the connections at once and the
// bytes buffered across them are capped, and the accept loop outlives a shortage of descriptors.
// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log/log.hpp"
#include "base/net/http_client.hpp"
#include "base/net/http_listener.hpp"
#include "base/tests/net_test_util.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using base::net::BodyError;
using base::net::HttpExchange;
using base::net::HttpListener;
using base::net::ListenerLimits;
using net_test::run;
// Completes with the error code as the first tuple element instead of throwing, for the places
// where a closed or failing peer is an expected outcome the test wants to look at.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Answers 200 with the body's size, 413, 503 or 400 when the body cannot be read.
asio::awaitable<void> sizes(HttpExchange& exchange) {
  // The cap is 4 MiB, far above any body these tests send, so the failures seen here come from
  // framing, time or the shared buffer budget and not from this limit.
  auto body = co_await exchange.read_body(4 * 1024 * 1024);
  if (body) {
    co_await exchange.respond(200, {}, std::to_string(body->size()));
  } else {
    // Whatever is neither TooLarge nor Busy becomes 400; the oversized trailers end up in this
    // branch.
    const unsigned status = body.error() == BodyError::TooLarge ? 413 : body.error() == BodyError::Busy ? 503 : 400;
    co_await exchange.respond(status, {}, {});
  }
}

// Vouches for a request that carries "X-Key: right" and answers it as `sizes` does; refuses any
// other with 401 at once.
asio::awaitable<void> keyed(HttpExchange& exchange) {
  // The decision rests on the head alone, before any body byte is asked for, so a refusal does not
  // have to wait for a body that may never come.
  auto key = exchange.head().headers.get("x-key");
  if (!key || *key != "right") {
    co_await exchange.refuse(401);
    co_return;
  }
  // Vouching precedes the body read, so the connection already counts as vouched while the body is
  // still arriving.
  exchange.vouch();
  co_await sizes(exchange);
}

// A listener on 127.0.0.1 serving `sizes` (or `keyed`) on the current executor.
asio::awaitable<std::shared_ptr<HttpListener>> start(ListenerLimits limits = {}, bool with_key = false) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, so tests do not collide; they learn the choice from
  // listener->port().
  auto bound = HttpListener::bind(ex, "127.0.0.1", 0, limits);
  if (!bound) throw std::runtime_error(bound.error().message());
  // Ownership is shared between the serving coroutine and the test, so the listener stays alive
  // for whichever of the two holds it longer.
  auto listener = std::make_shared<HttpListener>(std::move(*bound));
  // The listener and the flag go in as parameters, not captures: parameters are kept in the
  // coroutine frame, while the closure is a temporary that is gone once this statement ends and
  // before the coroutine has finished.
  asio::co_spawn(
      ex,
      [](std::shared_ptr<HttpListener> l, bool k) -> asio::awaitable<void> {
        // This handler is not a coroutine itself; it only picks which awaitable to return, so
        // nothing refers to its captured flag once keyed or sizes has started.
        auto op = l->serve([k](HttpExchange& x) { return k ? keyed(x) : sizes(x); });
        co_await std::move(op);
      }(listener, with_key),
      asio::detached);
  co_return listener;
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<tcp::socket> connect_to(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  // Plain use_awaitable throws on failure, so a connection that cannot be made fails the test
  // through run_body instead of yielding a dead socket.
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_return socket;
}

// Everything the peer sends until it closes; "(still open)" when it stays open past a generous
// guard (the test then fails on the text).
asio::awaitable<std::string> read_all(tcp::socket& socket) {
  auto* s = &socket;
  bool expired = false;
  asio::steady_timer guard(socket.get_executor());
  guard.expires_after(std::chrono::seconds(20));
  guard.async_wait([s, &expired](boost::system::error_code ec) {
    // A cancelled wait still runs this handler, possibly after read_all has returned, so it must
    // leave before touching the socket or the flag, which lives in that coroutine's frame.
    if (ec) return;
    expired = true;
    boost::system::error_code ignored;
    // Closing the socket makes the pending read complete with an error, which is what gets the
    // loop below out of its wait.
    s->close(ignored);
  });
  std::string out;
  char piece[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), use_tuple);
    out.append(piece, n);
    // End of file and a reset both end the loop, so callers see only the bytes and not how the
    // peer closed.
    if (ec) break;
  }
  guard.cancel();
  co_return expired ? out + "(still open)" : out;
}

// Sends `bytes` on a fresh connection and gives what came back.
asio::awaitable<std::string> exchange_raw(std::uint16_t port, std::string bytes) {
  auto socket = co_await connect_to(port);
  // The write result is dropped on purpose: the listener may answer and close before it has taken
  // all the bytes, and the answer is still worth reading. Empty input writes nothing, which gives
  // a connection that stays silent.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
  (void)ec;
  (void)n;
  auto op = read_all(socket);
  co_return co_await std::move(op);
}

// Without a line end, find gives npos and the whole text comes back, so an empty response stays ""
// and a bare "(still open)" remains visible in the comparison.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// "Connection: close" makes the listener end the connection after its answer; otherwise read_all
// would wait until the idle time or its own guard ran out.
std::string post(std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// One chunk of 5 bytes, the zero chunk, then a single trailer field with `trailer` bytes of value.
// There is no "Connection: close" here, so a caller expecting success has to add it.
std::string chunked_with_trailer(std::size_t trailer) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: " +
         std::string(trailer, 'a') + "\r\n\r\n";
}

// Value lengths that both the listener and the client are expected to reject; the tests use 100 as
// the length that passes.
constexpr std::size_t kTrailers[] = {65530, 65540, 100000};

// Runs the test body on a fresh io_context and stops it when the body ends (listeners run on).
template <class T>
T run_body(asio::awaitable<T> body) {
  // Coroutines still suspended when the body ends, such as accept loops, are destroyed along with
  // this context, so nothing of one test runs on into the next.
  asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::move(body), [&](std::exception_ptr e, T value) {
    // When the body threw, the value carries no result, so only the exception is kept and `out`
    // stays empty.
    failure = e;
    if (!e) out.emplace(std::move(value));
    // Without the stop, run() would not return, since a listener's accept loop always has another
    // operation pending.
    ioc.stop();
  });
  ioc.run();
  // Rethrown here, after the loop has ended, so the test framework reports it as a failure of the
  // test that called.
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

TEST(HttpListener, OversizedTrailersAreRefusedAndTheListenerServesOn) {
  auto seen = run_body([]() -> asio::awaitable<std::vector<std::string>> {
    auto listener = co_await start();
    std::vector<std::string> out;
    // Each refusal is followed by an ordinary request on a new connection, so the results
    // alternate 400, 200 for three lengths; the small trailer makes the seventh entry.
    for (std::size_t trailer : kTrailers) {
      out.push_back(status_line(co_await exchange_raw(listener->port(), chunked_with_trailer(trailer))));
      out.push_back(status_line(co_await exchange_raw(listener->port(), post("still here"))));
    }
    // A small trailer is read as before.
    std::string small = chunked_with_trailer(100);
    // The first line end closes the request line, so position + 2 is where the header fields
    // begin.
    small.insert(small.find("\r\n") + 2, "Connection: close\r\n");
    out.push_back(co_await exchange_raw(listener->port(), small));
    co_return out;
  }());
  ASSERT_EQ(seen.size(), 7u);
  for (std::size_t i = 0; i < 6; i += 2) {
    EXPECT_EQ(seen[i], "HTTP/1.1 400 Bad Request") << kTrailers[i / 2];
    EXPECT_EQ(seen[i + 1], "HTTP/1.1 200 OK");
  }
  EXPECT_TRUE(seen[6].starts_with("HTTP/1.1 200 OK")) << seen[6];
  // The answer's body is "5", the size of "hello": the trailer is consumed but not counted as
  // body.
  EXPECT_TRUE(seen[6].ends_with("\r\n\r\n5")) << seen[6];
}

// A server that answers every connection with `response` once it has read a request head, then closes.
asio::awaitable<std::uint16_t> canned(std::string response) {
  auto ex = co_await asio::this_coro::executor;
  // The constructor binds and listens right away, so clients can connect to the returned port even
  // before the accepting coroutine has run.
  auto acceptor = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      ex,
      [](std::shared_ptr<tcp::acceptor> a, std::string text) -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await a->async_accept(use_tuple);
          if (ec) co_return;
          std::string head;
          char c;
          // Reading one byte at a time stops exactly at the blank line; a peer that closes early
          // breaks the loop and is sent the text anyway.
          while (!head.ends_with("\r\n\r\n")) {
            auto [rec, n] = co_await socket.async_read_some(asio::buffer(&c, 1), use_tuple);
            if (rec || n == 0) break;
            head += c;
          }
          auto [wec, written] = co_await asio::async_write(socket, asio::buffer(text), use_tuple);
          (void)wec;
          (void)written;
          boost::system::error_code ignored;
          // Shutting down the sending side marks the end of the response; the socket itself closes
          // when this round of the loop ends.
          socket.shutdown(tcp::socket::shutdown_send, ignored);
        }
      }(acceptor, std::move(response)),
      asio::detached);
  co_return acceptor->local_endpoint().port();
}

base::net::HttpOptions direct() {
  base::net::HttpOptions o;
  // A proxy named in the environment would otherwise be able to come between the client and the
  // loopback server.
  o.proxy_from_environment = false;
  o.timeout = std::chrono::seconds(20);
  return o;
}

std::string chunked_answer(std::size_t trailer) {
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: " + std::string(trailer, 'a') +
         "\r\n\r\n";
}

TEST(HttpClientTrailer, OversizedTrailersAreAnErrorOfTheRequestAlone) {
  auto seen = run_body([]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (std::size_t trailer : kTrailers) {
      const std::string url = "http://127.0.0.1:" + std::to_string(co_await canned(chunked_answer(trailer))) + "/";
      base::net::HttpRequest request;
      request.url = url;
      auto fetched = co_await base::net::fetch(request, direct());
      out.push_back(fetched ? "fetched " + fetched->body : "fetch failed");
      // The same answer is fetched whole and then as a stream. The head is valid, so open succeeds
      // and the error shows up only when read_to_end reaches the trailer; with 5 body bytes
      // against a limit of 1024, the size limit is not the cause.
      auto opened = co_await base::net::open(request, direct());
      if (!opened) {
        out.push_back("open failed");
        continue;
      }
      auto read = co_await opened->read_to_end(1024);
      out.push_back(read ? "read " + *read : "read failed");
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(co_await canned(chunked_answer(100))) + "/";
    base::net::HttpRequest request;
    request.url = url;
    auto fetched = co_await base::net::fetch(request, direct());
    out.push_back(fetched ? "fetched " + fetched->body : "fetch failed");
    auto opened = co_await base::net::open(request, direct());
    if (!opened) co_return out;
    auto read = co_await opened->read_to_end(1024);
    out.push_back(read ? "read " + *read : "read failed");
    co_return out;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"fetch failed", "read failed", "fetch failed", "read failed", "fetch failed",
                                             "read failed", "fetched hello", "read hello"}));
}

TEST(HttpListener, SilentAndSlowConnectionsAreClosedInTime) {
  // Each limit is 500 ms against the 20 second guard in read_all, so a connection the listener
  // fails to close shows up as "(still open)".
  ListenerLimits limits;
  limits.head_time = std::chrono::milliseconds(500);
  limits.idle_time = std::chrono::milliseconds(500);
  limits.body_time = std::chrono::milliseconds(500);
  auto seen = run_body([](ListenerLimits l) -> asio::awaitable<std::vector<std::string>> {
    auto listener = co_await start(l);
    std::vector<std::string> out;
    // Nothing at all; half a head; a body that stops short; a kept-alive connection left idle.
    out.push_back(co_await exchange_raw(listener->port(), ""));
    // The blank line that ends a head is missing, so the request never becomes complete.
    out.push_back(co_await exchange_raw(listener->port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    // Ten bytes are declared and five sent, leaving the body read waiting.
    out.push_back(status_line(co_await exchange_raw(
        listener->port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12345")));
    // HTTP/1.1 keeps this connection open by default, so exchange_raw returns only once the idle
    // time has closed it.
    const std::string kept = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nok";
    const std::string answered = co_await exchange_raw(listener->port(), kept);
    // The last character is the whole answer body, "2" for "ok".
    out.push_back(status_line(answered) + " " + answered.substr(answered.size() - 1));
    co_return out;
  }(limits));
  // A body that takes too long ends its connection unanswered.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "", "", "HTTP/1.1 200 OK 2"}));
}

TEST(HttpListener, TwoHostFieldsAreRefused) {
  auto seen = run_body([]() -> asio::awaitable<std::string> {
    auto listener = co_await start();
    // Apart from the repeated Host the request is well formed, so the 400 can only come from that
    // field.
    auto op = exchange_raw(listener->port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: example.com\r\nContent-Length: 2\r\n\r\nok");
    co_return status_line(co_await std::move(op));
  }());
  EXPECT_EQ(seen, "HTTP/1.1 400 Bad Request");
}

TEST(HttpListener, BeyondTheCapTheOldestWaitingConnectionGivesWay) {
  ListenerLimits limits;
  limits.max_connections = 4;
  auto seen = run_body([](ListenerLimits l) -> asio::awaitable<std::vector<std::string>> {
    auto listener = co_await start(l);
    std::vector<tcp::socket> idle;
    // Connected one after another, so idle.front() is the oldest.
    for (int i = 0; i < 4; ++i) idle.push_back(co_await connect_to(listener->port()));
    // Every one of them is accepted before the next comes.
    while (listener->connections() < 4) co_await pause_for(std::chrono::milliseconds(5));
    std::vector<std::string> out;
    out.push_back(status_line(co_await exchange_raw(listener->port(), post("fifth"))));
    out.push_back(co_await read_all(idle.front()));
    // Four idle connections less the one that gave way make 3; the fifth has closed after its
    // answer.
    out.push_back(std::to_string(listener->connections()));
    co_return out;
  }(limits));
  EXPECT_EQ(seen, (std::vector<std::string>{"HTTP/1.1 200 OK", "", "3"}));
}

TEST(HttpListener, ARefusedRequestEndsItsConnectionUnreadAndVouchedConnectionsGiveWayLast) {
  ListenerLimits limits;
  limits.max_connections = 4;
  auto seen = run_body([](ListenerLimits l) -> asio::awaitable<std::vector<std::string>> {
    auto listener = co_await start(l, true);
    std::vector<std::string> out;
    // A refused head whose declared body never comes: closed at once, not drained.
    const auto started = std::chrono::steady_clock::now();
    // Sixty million bytes are declared and two sent. Waiting for the rest would run past the 3
    // second bound checked below.
    const std::string refused =
        co_await exchange_raw(listener->port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000000\r\n\r\nxx");
    out.push_back(status_line(refused));
    out.push_back(std::chrono::steady_clock::now() - started < std::chrono::seconds(3) ? "closed at once" : "drained");
    // The oldest connection carried a vouched request and now idles; three newer ones never did.
    auto vouched = co_await connect_to(listener->port());
    const std::string kept = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: right\r\nContent-Length: 2\r\n\r\nok";
    co_await asio::async_write(vouched, asio::buffer(kept), asio::use_awaitable);
    std::string first(128, '\0');
    // A single read, not read_all, because this connection has to stay open for the second
    // request; the status line stands at the front of whatever arrives.
    auto [ec, n] = co_await vouched.async_read_some(asio::buffer(first), use_tuple);
    out.push_back(status_line(first.substr(0, n)));
    std::vector<tcp::socket> strangers;
    // Three strangers and the vouched connection fill the cap of 4, so the next arrival forces a
    // choice.
    for (int i = 0; i < 3; ++i) strangers.push_back(co_await connect_to(listener->port()));
    while (listener->connections() < 4) co_await pause_for(std::chrono::milliseconds(5));
    // A newcomer: the oldest stranger gives way, not the vouched connection older still.
    const std::string again =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: right\r\nConnection: close\r\nContent-Length: 3\r\n\r\nnew";
    out.push_back(status_line(co_await exchange_raw(listener->port(), again)));
    out.push_back(co_await read_all(strangers[0]));
    const std::string last = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: right\r\nConnection: close\r\nContent-Length: 4\r\n\r\nmore";
    // The vouched connection is used a second time to prove it survived; "Connection: close" lets
    // read_all finish, and the 4 bytes of "more" give the final "4".
    co_await asio::async_write(vouched, asio::buffer(last), asio::use_awaitable);
    const std::string answered = co_await read_all(vouched);
    out.push_back(status_line(answered) + " " + answered.substr(answered.size() - 1));
    co_return out;
  }(limits));
  EXPECT_EQ(seen, (std::vector<std::string>{"HTTP/1.1 401 Unauthorized", "closed at once", "HTTP/1.1 200 OK",
                                            "HTTP/1.1 200 OK", "", "HTTP/1.1 200 OK 4"}));
}

TEST(HttpListener, BodiesBeyondTheBufferedBudgetAreAnsweredBusy) {
  ListenerLimits limits;
  // The budget of 1,048,576 bytes holds one body of 716,800 bytes but not two, which would need
  // 1,433,600.
  limits.buffered_bytes = 1024 * 1024;
  auto seen = run_body([](ListenerLimits l) -> asio::awaitable<std::vector<std::string>> {
    auto listener = co_await start(l);
    const std::string body(700 * 1024, 'x');
    // The first holds its declared 700 KiB while it sends the rest slowly.
    auto first = co_await connect_to(listener->port());
    // Cutting the body's length off the full request leaves just the head, with its Content-Length
    // of 716800.
    std::string head = post(body).substr(0, post(body).size() - body.size());
    // Only 1000 body bytes go out, yet the wait below expects buffered() to reach the full size:
    // the declared length is charged, not what has arrived.
    std::string start_bytes = head + body.substr(0, 1000);
    co_await asio::async_write(first, asio::buffer(start_bytes), asio::use_awaitable);
    while (listener->buffered() < body.size()) co_await pause_for(std::chrono::milliseconds(5));
    std::vector<std::string> out;
    // The first request still holds its share, so this one is answered 503; the same request
    // passes further down, once the first has been answered.
    out.push_back(status_line(co_await exchange_raw(listener->port(), post(body))));
    std::string rest = body.substr(1000);
    co_await asio::async_write(first, asio::buffer(rest), asio::use_awaitable);
    const std::string answered = co_await read_all(first);
    out.push_back(status_line(answered));
    out.push_back(status_line(co_await exchange_raw(listener->port(), post(body))));
    co_return out;
  }(limits));
  EXPECT_EQ(seen, (std::vector<std::string>{"HTTP/1.1 503 Service Unavailable", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}));
}

// The number of descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    // The listing counts the descriptor that the iteration itself holds open, which is closed
    // again on return.
    ++n;
  }
  return n;
}

TEST(HttpListener, AcceptingGoesOnAfterDescriptorsRunOut) {
  base::log::Capture capture;
  rlimit before{};
  // An assertion, because every later step builds on the saved limit and restores it.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ListenerLimits limits;
  limits.accept_pause = std::chrono::milliseconds(20);
  auto seen = run_body([](ListenerLimits l, base::log::Capture* log, rlimit saved) -> asio::awaitable<std::string> {
    auto listener = co_await start(l);
    // A few descriptors to spare: the clients below take them, then accept finds none.
    rlimit tight = saved;
    // Only the soft limit is lowered; with the hard limit untouched, the process may raise it back
    // without privileges.
    tight.rlim_cur = open_descriptors() + 8;
    ::setrlimit(RLIMIT_NOFILE, &tight);
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 12; ++i) {
      tcp::socket socket(co_await asio::this_coro::executor);
      // Client and accepted sockets live in the same process and draw on the same 8 spare
      // descriptors, so 12 attempts exhaust them. A connect can succeed from the kernel's backlog
      // before the listener accepts it; the first that fails ends the loop.
      auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener->port()),
                                                use_tuple);
      if (ec) break;
      clients.push_back(std::move(socket));
    }
    // Polls the captured log for at most 1000 times 10 ms, about 10 seconds, so a listener that
    // never reports the failure yields a readable mismatch and not a hang.
    for (int i = 0; i < 1000 && log->find("accepting a connection failed; retrying shortly").empty(); ++i)
      co_await pause_for(std::chrono::milliseconds(10));
    const bool failed = !log->find("accepting a connection failed; retrying shortly").empty();
    clients.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // Descriptors are available again, so this succeeds only if the accept loop retried after its
    // pause instead of ending on the error.
    const std::string answered = co_await exchange_raw(listener->port(), post("after"));
    co_return (failed ? "accept failed, then " : "accept never failed, then ") + status_line(answered);
  }(limits, &capture, before));
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(seen, "accept failed, then HTTP/1.1 200 OK");
}

}  // namespace
