// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/backend/caller_frame_routing.hpp"

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "bridge/backend/caller_frames.hpp"
#include "bridge/backend/host_error.hpp"

namespace bridge::backend {

namespace {

using base::json::Value;

constexpr std::string_view kTarget = "vrell_acp::transport::outbound_ws::socket_era";
// route_caller_frame compares this with the error message from forward(), so it must stay equal to
// the text forward() fails with when the worker has no capabilities. Changing one alone would turn
// a dead worker into a fatal error for the era.
constexpr std::string_view kStdinClosed = "native worker stdin closed";
constexpr const char* kOutcomeUncertain = "Native worker exited; request outcome uncertain";

// One reply as one compact text message, waiting for room; false when the queue is closed.
boost::asio::awaitable<bool> send_reply(EraSender outgoing, Value reply) {
  auto op = outgoing.send(WsMessage::text(base::json::write_compact(reply)));
  auto sent = co_await std::move(op);
  co_return sent.has_value();
}

}  // namespace

boost::asio::awaitable<EraResult> route_caller_frame(CallerFrame input) {
  auto route_op = input.pool->caller_route(std::move(input.text), std::move(input.frame), input.at_capacity);
  pool::CallerRoute route = co_await std::move(route_op);

  for (pool::CallerRoute::Refusal& refusal : route.refused) {
    auto reply_op = send_reply(input.outgoing, admission_error(refusal.entry, refusal.error));
    bool sent = co_await std::move(reply_op);
    // A closed queue ends the whole frame: the remaining refusals, the immediate part and the
    // routed part are dropped.
    if (!sent) co_return std::unexpected(EraError::closed());
  }

  if (route.immediate) {
    // The observer gets the text before write() moves it away. If it fails, this part is not
    // written and the era ends with a fatal error.
    if (input.observer) {
      auto seen = co_await input.observer->observe(route.immediate->text, agent::AcpFrameDirection::ToAgent);
      if (!seen) co_return std::unexpected(EraError::failure(seen.error()));
    }
    auto written = co_await route.immediate->worker->write(std::move(route.immediate->text));
    // An unsuccessful write is only logged: the caller gets no reply for it and the routed part
    // below still runs.
    if (!written) base::log::warn(kTarget, "native immediate recipient unavailable");
  }

  if (!route.routed) co_return EraResult{};
  pool::RoutedPart& routed = *route.routed;
  // An empty optional from enter_now() means there is no verdict yet, and only then is enter()
  // awaited. From here on `initialized` holds a result on both paths.
  std::optional<base::Result<void>> initialized = routed.enter_now();
  if (!initialized) {
    auto enter_op = routed.enter();
    initialized = co_await std::move(enter_op);
  }
  // The optional is filled by now; the dereferenced result tells whether entry succeeded. A
  // failure is reported to the caller alone, and the era continues.
  if (!*initialized) {
    if (auto reply = routed.fail(initialized->error().message())) {
      auto reply_op = send_reply(input.outgoing, std::move(*reply));
      bool sent = co_await std::move(reply_op);
      if (!sent) co_return std::unexpected(EraError::closed());
    }
    co_return EraResult{};
  }

  // forward() keeps the guard by reference. It belongs to `route`, which lives in this coroutine
  // until the end, so the reference holds across the await.
  auto forward_op = forward(routed.worker(), routed.take_text(), routed.frame(), routed.guard(), input.observer,
                            input.live);
  auto answer = co_await std::move(forward_op);
  if (!answer && answer.error().message() == kStdinClosed) {
    // A dead agent fails its own requests only; the link and the other workers go on. Whoever
    // takes a request out of the table first answers it, so it is never answered twice.
    if (auto reply = routed.fail(kOutcomeUncertain)) {
      auto reply_op = send_reply(input.outgoing, std::move(*reply));
      bool sent = co_await std::move(reply_op);
      if (!sent) co_return std::unexpected(EraError::closed());
    }
    co_return EraResult{};
  }
  // Other errors, such as a failing observer, are fatal for the era.
  if (!answer) co_return std::unexpected(EraError::failure(answer.error()));
  // There is no text for the caller, as when the interposer only forwards the frame, so complete()
  // is not called.
  if (!*answer) co_return EraResult{};

  auto parsed = base::json::parse(**answer);
  if (!parsed) {
    co_return std::unexpected(
        EraError::failure(base::Error("native answer is not JSON", base::Error(parsed.error().message))));
  }
  // complete() must finish before the next statement moves the parsed value into the reply. Its
  // own result is ignored, so the answer goes out in either case.
  auto complete_op = routed.complete(*parsed);
  (void)co_await std::move(complete_op);
  auto reply_op = send_reply(input.outgoing, std::move(*parsed));
  bool sent = co_await std::move(reply_op);
  if (!sent) co_return std::unexpected(EraError::closed());
  co_return EraResult{};
}

}  // namespace bridge::backend
