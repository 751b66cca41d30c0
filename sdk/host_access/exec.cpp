// Access requests, claims and remote exec: the exchanges of the agent end on relay connections.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/time.hpp"
#include "base/url/url.hpp"
#include "sdk/host_access/relay.hpp"
#include "sdk/host_access/runtime.hpp"
#include "sdk/host_access/internal.hpp"

namespace sdk::host_access {

namespace {

using base::json::Object;
using base::json::Value;
using relay::Connection;

bool has_type(const Value& value, std::string_view type) {
  const Value* t = value.find("type");
  return t && t->is_string() && t->as_string() == type;
}

asio::awaitable<std::expected<HostChoice, HostError>> request_access_here(const HostRuntime& runtime,
                                                                          HostAccessRequest request) {
  const std::string request_id = request.request_id;
  Object ask{{"type", "ask"},
             {"name", request.host},
             {"session_id", request.target_session_id},
             {"request_id", request.request_id},
             {"operation", write_resource(request.operation)}};
  auto opening = relay::socket(std::move(ask), runtime.identity, "control", runtime.durations);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  auto reply = co_await relay::event(*opened);
  const HostChoice unavailable{HostChoice::Kind::Unavailable, request_id, std::nullopt};
  if (!reply) {
    if (reply.error().kind == HostError::Kind::Unavailable) co_return unavailable;
    co_return std::unexpected(reply.error());
  }
  if (has_type(*reply, "unavailable")) co_return unavailable;
  if (!has_type(*reply, "choice")) co_return std::unexpected(relay::failed("unexpected host access reply"));
  wire::normalise_choice_reply(*reply);
  auto choice = read_host_choice(*reply);
  if (!choice) co_return std::unexpected(HostError::invalid_payload(choice.error()));
  if (choice->request_id != request_id) co_return std::unexpected(relay::failed("wrong host request"));
  co_return std::move(*choice);
}

// Pings the control connection every period; ends only with an error.
asio::awaitable<std::expected<void, HostError>> heartbeat(Connection& control, const HostDurations& durations) {
  const Value ping = Object{{"type", "ping"}};
  for (;;) {
    co_await base::async::sleep(durations.heartbeat);
    auto sending = relay::send(control, ping, durations);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error());
    auto answer = co_await relay::event(control);
    if (!answer) co_return std::unexpected(answer.error());
    if (!has_type(*answer, "pong")) co_return std::unexpected(relay::failed("unexpected control event"));
  }
}

// Sends the input frames and the end of input, then waits to be abandoned: the reader's final
// frame is the outcome even while the host has not taken all of the input.
asio::awaitable<std::expected<void, HostError>> upload(Connection& data, const std::optional<base::encode::Bytes>& input) {
  if (input) {
    for (std::size_t at = 0; at < input->size(); at += wire::kInputChunk) {
      const std::size_t n = std::min(wire::kInputChunk, input->size() - at);
      std::string frame = wire::input_frame(base::encode::ByteView(input->data() + at, n));
      auto sent = co_await data.send_binary(frame);
      if (!sent) co_return std::unexpected(relay::failed(sent.error().message));
    }
  }
  const std::string end(1, wire::kEndOfInput);
  auto sent = co_await data.send_binary(end);
  if (!sent) co_return std::unexpected(relay::failed(sent.error().message));
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer parked(ex, asio::steady_timer::time_point::max());
  co_await parked.async_wait(asio::use_awaitable);
  co_return std::expected<void, HostError>();
}

asio::awaitable<std::expected<ExecResult, HostError>> reader(Connection& data) {
  using Kind = base::net::WsEvent::Kind;
  wire::ExecOutput output;
  for (;;) {
    auto ev = co_await data.next();
    switch (ev.kind) {
      case Kind::Ping:
      case Kind::Pong: continue;
      case Kind::Binary: {
        auto taken = output.take(ev.data);
        data.recycle(std::move(ev.data));
        if (!taken) co_return std::unexpected(taken.error());
        if (*taken) co_return std::move(**taken);
        continue;
      }
      case Kind::Text:
      case Kind::Close:
      case Kind::Dropped: co_return std::unexpected(relay::failed("exec exit not delivered"));
    }
  }
}

asio::awaitable<std::expected<ExecResult, HostError>> exchange(Connection& data,
                                                               const std::optional<base::encode::Bytes>& input) {
  using namespace asio::experimental::awaitable_operators;
  auto both = reader(data) || upload(data, input);
  auto first = co_await std::move(both);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::unexpected(std::get<1>(first).error());
}

asio::awaitable<std::expected<ExecResult, HostError>> transfer(Connection& control, Connection& data,
                                                               const std::optional<base::encode::Bytes>& input,
                                                               const HostDurations& durations) {
  using namespace asio::experimental::awaitable_operators;
  auto both = heartbeat(control, durations) || exchange(data, input);
  auto first = co_await std::move(both);
  if (first.index() == 0) co_return std::unexpected(std::get<0>(first).error());
  co_return std::move(std::get<1>(first));
}

asio::awaitable<std::expected<ExecResult, HostError>> exec_lookup_here(const HostRuntime& runtime,
                                                                       wire::ExecLookup lookup,
                                                                       std::optional<base::encode::Bytes> input) {
  const auto& durations = runtime.durations;
  auto claiming = detail::claim_here(runtime, lookup);
  auto claimed = co_await std::move(claiming);
  if (!claimed) {
    if (claimed.error().kind == HostError::Kind::Unavailable) co_return ExecResult(ExecFailure::Unavailable);
    co_return std::unexpected(claimed.error());
  }
  Connection control = std::move(claimed->control);

  const auto* approved = std::get_if<ExecResource>(&claimed->operation);
  if (!approved) co_return std::unexpected(relay::failed("not an exec"));
  if (input && !approved->piped_stdin) co_return std::unexpected(relay::failed("stdin not published"));
  const auto run_limit = durations.run_margin + std::chrono::seconds(approved->timeout);

  const std::string client_id = base::uuid::Uuid::v4().to_string();
  const Value open = Object{{"type", "open"}, {"client_id", client_id}};
  auto opening = relay::send(control, open, durations);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  auto waiting = base::async::timeout(durations.reply, relay::event(control));
  auto reply = co_await std::move(waiting);
  if (!reply) co_return std::unexpected(relay::failed("deadline has elapsed"));
  if (!*reply) co_return std::unexpected(reply->error());
  const Value* id = (*reply)->find("client_id");
  if (!has_type(**reply, "open") || !id || !id->is_string() || id->as_string() != client_id)
    co_return std::unexpected(relay::failed("unexpected exec stream reply"));
  auto ticket = relay::field(**reply, "ticket");
  if (!ticket) co_return std::unexpected(ticket.error());

  auto pairing = relay::pair(Object{{"ticket", std::move(*ticket)}}, runtime.identity, durations);
  auto paired = co_await std::move(pairing);
  if (!paired) co_return std::unexpected(paired.error());

  auto running = base::async::timeout(run_limit, transfer(control, *paired, input, durations));
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(relay::failed("deadline has elapsed"));
  co_return std::move(*outcome);
}

}  // namespace

namespace detail {

asio::awaitable<std::expected<Claim, HostError>> claim_here(const HostRuntime& runtime, wire::Lookup lookup) {
  auto opening = relay::socket(wire::write_lookup(lookup), runtime.identity, "control", runtime.durations);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  auto waiting = base::async::timeout(runtime.durations.reply, relay::event(*opened));
  auto reply = co_await std::move(waiting);
  if (!reply) co_return std::unexpected(relay::failed("deadline has elapsed"));
  if (!*reply) co_return std::unexpected(reply->error());
  wire::normalise_lookup_reply(**reply);
  auto read = wire::read_lookup_reply(**reply);
  if (!read) co_return std::unexpected(HostError::invalid_payload(read.error()));
  if (std::holds_alternative<wire::Unavailable>(*read)) co_return std::unexpected(HostError::unavailable());
  co_return Claim{std::move(*opened), std::move(std::get<wire::Approved>(*read).operation)};
}

std::string system_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::Error::from_errno(ec.value()).message();
  return ec.message();
}

}  // namespace detail

base::Result<HostRuntime> runtime_from(std::string_view ws_url, sdk::config::SecretString bearer,
                                       sdk::config::SecretString proof, HostDurations durations) {
  auto url = base::url::Url::parse(ws_url);
  if (!url) return std::unexpected(std::move(url.error()));
  url->set_query(std::nullopt);
  url->set_fragment(std::nullopt);
  return HostRuntime{Identity{url->href(), std::move(bearer), "runtime", std::move(proof)}, durations};
}

asio::awaitable<std::expected<HostChoice, HostError>> request_access(const HostRuntime& runtime,
                                                                     HostAccessRequest request) {
  return detail::on_own_strand(request_access_here(runtime, std::move(request)));
}

asio::awaitable<std::expected<Claim, HostError>> claim(const HostRuntime& runtime, wire::Lookup lookup) {
  return detail::on_own_strand(detail::claim_here(runtime, std::move(lookup)));
}

asio::awaitable<std::expected<ExecResult, HostError>> exec_lookup(const HostRuntime& runtime, wire::ExecLookup lookup,
                                                                  std::optional<base::encode::Bytes> input) {
  return detail::on_own_strand(exec_lookup_here(runtime, lookup, std::move(input)));
}

asio::awaitable<std::expected<ExecResult, HostError>> exec(const HostRuntime& runtime, ExecRequest request) {
  wire::ExecLookup lookup{base::uuid::Uuid::v4(), request.exposure,
                          request.stdin_bytes ? wire::ExecKind::ExecWithStdin : wire::ExecKind::Exec};
  return detail::on_own_strand(exec_lookup_here(runtime, lookup, std::move(request.stdin_bytes)));
}

}  // namespace sdk::host_access
