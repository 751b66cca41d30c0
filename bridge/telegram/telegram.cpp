// The Telegram caller: gate, long-poll loop with back-off, batch validation and hand-over.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/telegram/telegram.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "adapters/telegram/updates.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"

namespace bridge::telegram {

namespace asio = boost::asio;
namespace json = base::json;
using adapters::core::IncomingEvent;
using adapters::telegram::PollError;
using adapters::telegram::TelegramAdapter;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::uint64_t kLongestBackoff = 30;
// A rate limit asks for at most this wait (seconds): a larger retry_after would park polling for good.
constexpr std::int64_t kLongestRateLimit = 300;

asio::awaitable<void> cancelled(Cancellation cancel) { co_await cancel.changed(); }

bool is_cancelled(const Cancellation& cancel) {
  Cancellation probe = cancel;
  return probe.poll_changed().has_value();
}

asio::awaitable<void> wait_for(std::chrono::milliseconds d) { co_await base::async::sleep(d); }

// The test-only API base of a fake Bot API, else the public one.
std::string api_base() {
  if (const char* base = std::getenv("VRELL_ACP_TEST_TELEGRAM_API_BASE"); base && *base) return base;
  return std::string(adapters::telegram::kPublicApiBase);
}

}  // namespace

Durations Durations::from_env() {
  const char* text = std::getenv("VRELL_ACP_TEST_DURATIONS");
  return text ? parse(text) : Durations{};
}

Durations Durations::parse(std::string_view text) {
  Durations out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos || item.substr(0, eq) != "telegram_poll_second") continue;
    const auto number = item.substr(eq + 1);
    long long ms = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
    if (ec == std::errc() && end == number.data() + number.size() && ms > 0) out.second = std::chrono::milliseconds(ms);
  }
  return out;
}

base::Result<bool> configured() {
  const char* token = std::getenv("TELEGRAM_BOT_TOKEN");
  if (!token || !base::text::is_valid_utf8(token) || base::text::trim(token).empty()) return false;
  const char* mode = std::getenv("TELEGRAM_MODE");
  if (mode && std::string_view(mode) == "polling") return true;
  return base::fail("Telegram requires polling mode; configured mode is unsupported or missing");
}

base::Result<void> validate_batch(const std::vector<json::Value>& batch) {
  std::optional<std::int64_t> previous;
  for (const json::Value& update : batch) {
    const json::Value* id = update.is_object() ? update.find("update_id") : nullptr;
    std::optional<std::int64_t> value;
    if (id && id->is_number() && id->as_number().is_integer()) value = id->as_number().as_int();
    if (!value) return base::fail("Telegram update ID missing");
    if (*value < 0 || *value == std::numeric_limits<std::int64_t>::max()) return base::fail("Invalid Telegram update ID");
    if (previous && *value < *previous) return base::fail("Unordered Telegram updates");
    previous = value;
  }
  return {};
}

namespace {

// Events the core had no room for yet, kept per conversation in arrival order, conversations in
// the order their first event was kept. A conversation with events kept hands over none before
// them; other conversations go on, so a flood of new conversations waiting for workers does not
// hold up one that has its agent session.
struct Parked {
  std::unordered_map<std::string, std::deque<IncomingEvent>> by_conversation;
  std::list<std::string> order;
  std::size_t count = 0;

  void keep(IncomingEvent event) {
    auto [it, fresh] = by_conversation.try_emplace(event.conversation);
    if (fresh) order.push_back(event.conversation);
    it->second.push_back(std::move(event));
    ++count;
  }
  bool holds(const std::string& conversation) const { return by_conversation.contains(conversation); }
};

// Past this many kept events no new poll starts until the core has taken some.
constexpr std::size_t kParkedLimit = 10'000;
// How often kept events try again when no permit of the common pool came free (a bound
// conversation's place may have).
constexpr std::chrono::milliseconds kParkedRetry{250};

enum class Handed { Progress, None, Closed };

// Offers each conversation's oldest kept events again, in order, until one finds no room.
Handed retry_parked(Parked& parked, chat::EventSender& inbox) {
  bool progress = false;
  for (auto it = parked.order.begin(); it != parked.order.end();) {
    auto& queue = parked.by_conversation.at(*it);
    while (!queue.empty()) {
      auto outcome = inbox.try_send(std::move(queue.front()));
      if (outcome.kind == chat::EventOutcome::Kind::Closed) return Handed::Closed;
      if (outcome.kind == chat::EventOutcome::Kind::Full) {
        queue.front() = std::move(*outcome.item);
        break;
      }
      queue.pop_front();
      --parked.count;
      progress = true;
    }
    if (queue.empty()) {
      parked.by_conversation.erase(*it);
      it = parked.order.erase(it);
    } else {
      ++it;
    }
  }
  return progress ? Handed::Progress : Handed::None;
}

// Hands kept events over as room comes free, until fewer than `below` are kept (never, with 0,
// until cancelled). An error when the core refuses one.
asio::awaitable<base::Result<void>> drain(Parked& parked, chat::EventSender& inbox, std::size_t below) {
  for (;;) {
    if (parked.count < below) co_return base::Result<void>{};
    if (parked.count == 0) {
      co_await base::async::sleep(std::chrono::hours(24));
      continue;
    }
    auto signal = inbox.permit_freed() || base::async::sleep(kParkedRetry);
    auto woke = co_await std::move(signal);
    if (woke.index() == 0 && !std::get<0>(woke)) co_return base::Result<void>{};  // closed: the caller sees it
    const Handed handed = retry_parked(parked, inbox);
    if (handed == Handed::Closed) co_return base::fail("Telegram core inbox unavailable");
    // A permit came free but nothing moved (the job channel was full): not again at once.
    if (handed == Handed::None && woke.index() == 0) co_await base::async::sleep(std::chrono::milliseconds(20));
  }
}

}  // namespace

asio::awaitable<base::Result<void>> receive(TelegramAdapter adapter, chat::EventSender inbox, Cancellation cancel,
                                            Durations durations) {
  std::int64_t offset = 0;
  std::uint64_t backoff = 1;
  Parked parked;
  // Kept events are lost when the loop ends on an error: said, not silent.
  struct Report {
    const Parked& parked;
    ~Report() {
      if (parked.count > 0)
        base::log::warn(chat::kChatTarget, "Telegram messages not handed to the chat core; dropped",
                        {{"provider", "telegram"}, {"count", parked.count}});
    }
  } report{parked};
  for (;;) {
    // Cancellation, then closure, then the poll: a poll in flight is dropped when either comes.
    if (is_cancelled(cancel) || inbox.is_closed()) co_return base::Result<void>{};
    if (parked.count >= kParkedLimit) {
      auto room_race = cancelled(cancel) || inbox.closed() || drain(parked, inbox, kParkedLimit);
      auto room = co_await std::move(room_race);
      if (room.index() != 2) co_return base::Result<void>{};
      if (auto drained = std::move(std::get<2>(room)); !drained) co_return std::unexpected(std::move(drained.error()));
      continue;
    }
    // Kept events go on to the core while the poll waits.
    auto poll_race = cancelled(cancel) || inbox.closed() || adapter.updates(offset) || drain(parked, inbox, 0);
    auto raced = co_await std::move(poll_race);
    if (raced.index() == 3) {
      if (auto drained = std::move(std::get<3>(raced)); !drained) co_return std::unexpected(std::move(drained.error()));
      continue;
    }
    if (raced.index() != 2) co_return base::Result<void>{};
    auto polled = std::move(std::get<2>(raced));

    if (!polled) {
      std::uint64_t seconds = 0;
      const PollError& error = polled.error();
      if (const auto* retry = std::get_if<PollError::Retry>(&error.kind())) {
        seconds = static_cast<std::uint64_t>(std::clamp<std::int64_t>(retry->after.count(), 1, kLongestRateLimit));
      } else if (std::holds_alternative<PollError::Transient>(error.kind())) {
        seconds = backoff;
        backoff = std::min(backoff * 2, kLongestBackoff);
      } else {
        co_return base::fail(error.display());
      }
      const auto wait = durations.second * static_cast<std::int64_t>(seconds);
      auto wait_race = cancelled(cancel) || inbox.closed() || wait_for(wait);
      auto waited = co_await std::move(wait_race);
      if (waited.index() != 2) co_return base::Result<void>{};
      continue;
    }

    backoff = 1;
    const std::vector<json::Value>& batch = *polled;
    if (auto valid = validate_batch(batch); !valid) co_return std::unexpected(std::move(valid.error()));
    for (const json::Value& update : batch) {
      const std::int64_t id = *update.find("update_id")->as_number().as_int();
      if (id < offset) continue;
      if (auto event = adapters::telegram::incoming_event(adapter, update)) {
        if (is_cancelled(cancel)) co_return base::Result<void>{};
        // Behind its conversation's kept events, else offered at once and kept when there is no room.
        if (parked.holds(event->conversation)) {
          parked.keep(std::move(*event));
        } else {
          auto outcome = inbox.try_send(std::move(*event));
          if (outcome.kind == chat::EventOutcome::Kind::Closed) co_return base::fail("Telegram core inbox unavailable");
          if (outcome.kind == chat::EventOutcome::Kind::Full) parked.keep(std::move(*outcome.item));
        }
      }
      offset = id + 1;
    }
  }
}

bool token_refused(const base::Error& error) {
  const std::string& text = error.message();
  for (const char* code : {"401", "403"}) {
    const std::string tail = std::string(" (code ") + code + ")";
    if (text == "Telegram polling refused" + tail || text == "Telegram API refused request" + tail) return true;
  }
  return false;
}

asio::awaitable<base::Result<void>> run_from_env(chat::ChatIngress ingress, Cancellation cancel) {
  auto enabled = configured();
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  if (!*enabled) co_return base::Result<void>{};
  const char* variable = std::getenv("TELEGRAM_BOT_TOKEN");
  std::string token = variable ? std::string(variable) : std::string();
  std::string api = api_base();
  // Arguments bound to locals first: GCC 12 mishandles temporaries inside a co_await expression.
  auto connecting = TelegramAdapter::connect(std::move(token), std::move(api));
  auto adapter = co_await std::move(connecting);
  if (!adapter) co_return base::fail(adapter.error().display());
  chat::EventSender inbox = ingress.telegram(*adapter);
  auto loop = receive(std::move(*adapter), std::move(inbox), std::move(cancel), Durations::from_env());
  co_return co_await std::move(loop);
}

}  // namespace bridge::telegram
