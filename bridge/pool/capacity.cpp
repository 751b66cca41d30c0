// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/pool/capacity.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text/text.hpp"

namespace bridge::pool {

namespace {

// capacity_full() recognises a refusal by this text, so it must stay identical to the start of the
// sentence built in CapacityFull::message(). If the two drift apart, a full pool is no longer told
// from other errors.
constexpr std::string_view kFullPrefix = "All worker slots are occupied (";

// Unsigned decimal with an optional leading "+"; the error texts follow the usual integer parser.
base::Result<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return base::fail("cannot parse integer from empty string");
  std::uint64_t value = 0;
  // Digits are checked before conversion, so a bad character wins over size: twenty nines followed
  // by "x" is an invalid digit, not a number too large. It also refuses "-1", and "++5" after its
  // first plus is removed.
  for (char c : text) {
    if (c < '0' || c > '9') return base::fail("invalid digit found in string");
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return base::fail("number too large to fit in target type");
  if (ec != std::errc() || ptr != text.data() + text.size()) return base::fail("invalid digit found in string");
  return value;
}

// Three outcomes: an error for text that is not UTF-8, an empty optional for an unset variable,
// otherwise the raw text. Callers test the Result first and then the optional inside it.
base::Result<std::optional<std::string>> read_var(const Settings::Lookup& lookup, std::string_view name) {
  auto value = lookup(name);
  if (value && !base::text::is_valid_utf8(*value)) {
    return base::fail(std::string(name) + " must be valid Unicode", base::Error("environment variable was not valid unicode"));
  }
  return value;
}

}  // namespace

// An unset variable keeps the default from the header, while one set to an empty string is an
// error. Parsing stops at the first bad variable, and the worker maximum is checked first.
base::Result<Settings> Settings::from_env(const Lookup& lookup) {
  Settings s;
  {
    auto raw = read_var(lookup, "VRELL_ACP_MAX_WORKERS");
    if (!raw) return std::unexpected(raw.error());
    if (*raw) {
      auto v = parse_unsigned(**raw);
      if (!v) return base::fail("VRELL_ACP_MAX_WORKERS must be a positive integer", v.error());
      // Zero parses but is refused here, because reserve() admits a slot only while the live count
      // is below max and would turn every caller away. The other two settings accept zero.
      if (*v == 0) return base::fail("VRELL_ACP_MAX_WORKERS must be a positive integer");
      s.max = *v;
    }
  }
  for (std::string_view name : {"VRELL_ACP_ACTIVE_WORKERS", "VRELL_ACP_IDLE_TIMEOUT"}) {
    auto raw = read_var(lookup, name);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) continue;
    auto v = parse_unsigned(**raw);
    if (!v) return base::fail(std::string(name) + " must be a nonnegative integer", v.error());
    if (name == "VRELL_ACP_ACTIVE_WORKERS") {
      s.active = *v;
    } else {
      // The value is capped before the cast because the seconds count is signed; a very large
      // unsigned number would otherwise become a negative timeout.
      s.idle_timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
          std::min<std::uint64_t>(*v, static_cast<std::uint64_t>(std::chrono::seconds::max().count() / 2))));
    }
  }
  return s;
}

base::Result<Settings> Settings::from_process_env() {
  return from_env([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string and a string_view does not promise one, hence the temporary
    // copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

// With 3 of 3 places taken this gives "All worker slots are occupied (3/3). Try again shortly."
// The wording is also a format that capacity_full() parses back, so both must change together.
std::string CapacityFull::message() const {
  return fmt::format("All worker slots are occupied ({}/{}). Try again shortly.", occupied, max);
}

base::json::Value CapacityFull::frame(const base::json::Value& request_id) const {
  return base::json::Object{{"type", "sessionStartupError"},
                            {"requestId", request_id},
                            {"error", base::json::Object{{"code", "unavailable"}, {"message", message()}}}};
}

base::Error CapacityFull::error() const { return base::Error(message()); }

// Recovers the numbers from the message text, trying the error itself and then each cause. A layer
// that does not fit the pattern exactly is skipped and the search goes on below it.
std::optional<CapacityFull> capacity_full(const base::Error& error) {
  for (const base::Error* e = &error; e; e = e->cause()) {
    std::string_view m = e->message();
    if (!m.starts_with(kFullPrefix)) continue;
    m.remove_prefix(kFullPrefix.size());
    CapacityFull full;
    // After the prefix is cut, "3/3). Try again shortly." remains: slash is 1 and close is 3, so
    // occupied is the text before 1 and max is the one character at 2.
    auto slash = m.find('/');
    auto close = m.find(')');
    // A closing bracket before the slash must be ruled out first, since the unsigned length close
    // - slash - 1 would wrap.
    if (slash == std::string_view::npos || close == std::string_view::npos || close < slash) continue;
    auto a = parse_unsigned(m.substr(0, slash));
    auto b = parse_unsigned(m.substr(slash + 1, close - slash - 1));
    if (!a || !b || m.substr(close) != "). Try again shortly.") continue;
    full.occupied = *a;
    full.max = *b;
    return full;
  }
  return std::nullopt;
}

// Only the sending ends are kept; receivers are made later by subscribing. The reaped cell starts
// empty, meaning no outcome yet, and later holds true for a reaped child or false for a failed
// reap.
Slot::Slot()
    : retire_(base::async::watch::make<bool>(false).first),
      reaped_(base::async::watch::make<std::optional<bool>>(std::nullopt).first) {
  auto now = Clock::now();
  activity_.idle_since = now;
  activity_.last_used = now;
}

// The retiring check and the count change share one lock with the test in retire_idle(), so a slot
// cannot be given work and chosen for retirement at once. The slot must be owned by a shared_ptr,
// as make_slot() arranges.
base::Result<Work> Slot::work() {
  std::lock_guard lock(activity_mutex_);
  if (activity_.retiring) return base::fail("native worker retiring");
  ++activity_.in_flight;
  activity_.last_used = Clock::now();
  return Work(shared_from_this());
}

void Slot::release_work() {
  std::lock_guard lock(activity_mutex_);
  // Only the last unit restarts the idle clock: going from 2 to 1 leaves idle_since alone, going
  // from 1 to 0 stamps it. The test for zero keeps the unsigned count from wrapping.
  if (activity_.in_flight > 0 && --activity_.in_flight == 0) activity_.idle_since = Clock::now();
}

Activity Slot::activity() const {
  std::lock_guard lock(activity_mutex_);
  return activity_;
}

// The return value tells the caller whether it was the first to retire the slot. The flag is sent
// after the mutex is released, and on repeated calls too.
bool Slot::mark_retiring() {
  bool was;
  {
    std::lock_guard lock(activity_mutex_);
    was = activity_.retiring;
    activity_.retiring = true;
  }
  retire_.send(true);
  return !was;
}

std::optional<Slot::Negotiation> Slot::negotiation() const {
  std::lock_guard lock(negotiation_mutex_);
  return negotiation_;
}

void Slot::set_negotiation(Negotiation n) {
  std::lock_guard lock(negotiation_mutex_);
  negotiation_ = std::move(n);
}

Work& Work::operator=(Work&& other) noexcept {
  if (this != &other) {
    // The unit already held must be given back before it is overwritten, or its slot would count
    // as busy forever.
    reset();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void Work::reset() {
  // Moving the pointer out leaves this object empty, so a second reset or the destructor does not
  // release the same unit twice.
  if (auto slot = std::move(slot_)) slot->release_work();
}

Capacity::Capacity(Settings settings) : settings_(settings) {}

// Takes one place in the live count, which reaped() or reap_failed() later gives back. An empty
// result means success.
std::optional<CapacityFull> Capacity::reserve() {
  std::uint64_t live = live_.load();
  while (live < settings_.max) {
    // A failed exchange reloads live and the limit is tested again. With max 3 and live 2, two
    // racing callers cannot both win: one makes it 3, the other reads 3 and is refused.
    if (live_.compare_exchange_weak(live, live + 1)) return std::nullopt;
  }
  return CapacityFull{live, settings_.max};
}

CapacityFull Capacity::full() const { return CapacityFull{live_.load(), settings_.max}; }

std::vector<std::shared_ptr<Slot>> Capacity::retire_idle(bool expired) {
  std::lock_guard lock(slots_mutex_);
  // reaped() leaves its slot in the list, so successfully reaped slots are dropped here.
  std::erase_if(slots_, [](const std::shared_ptr<Slot>& s) { return s->reaped() == std::optional<bool>(true); });
  std::vector<std::pair<Clock::time_point, std::shared_ptr<Slot>>> candidates;
  for (const auto& slot : slots_) {
    Activity a = slot->activity();
    if (a.in_flight == 0 && !a.retiring) candidates.emplace_back(a.last_used, slot);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t examine = 1;
  // The timer's pass spares the most recently used candidates: with 5 idle slots and active 2, the
  // 3 oldest are examined. The comparison avoids an unsigned wrap when there are fewer candidates
  // than active.
  if (expired) examine = candidates.size() > settings_.active ? candidates.size() - settings_.active : 0;
  std::vector<std::shared_ptr<Slot>> result;
  auto now = Clock::now();
  for (std::size_t i = 0; i < examine && i < candidates.size(); ++i) {
    Slot& slot = *candidates[i].second;
    {
      std::lock_guard activity(slot.activity_mutex_);
      // The candidate list was built from copies, so work() may have taken the slot since; the
      // state is tested again under its own lock.
      if (slot.activity_.in_flight != 0 || slot.activity_.retiring) continue;
      if (expired && now - slot.activity_.idle_since < settings_.idle_timeout) continue;
      // Set directly because mark_retiring() would lock the same non-recursive mutex again.
      slot.activity_.retiring = true;
    }
    slot.retire_.send(true);
    result.push_back(candidates[i].second);
  }
  return result;
}

void Capacity::reaped(const std::shared_ptr<Slot>& slot) {
  // The place is freed before the outcome is published, so an acquire() woken by it can find room.
  live_.fetch_sub(1);
  slot->reaped_.send(true);
}

// The slot leaves the list here because the sweep in retire_idle() only drops slots whose outcome
// is true. A waiting acquire() sees false and fails.
void Capacity::reap_failed(const std::shared_ptr<Slot>& slot) {
  live_.fetch_sub(1);
  {
    std::lock_guard lock(slots_mutex_);
    std::erase_if(slots_, [&](const std::shared_ptr<Slot>& s) { return s == slot; });
  }
  slot->reaped_.send(false);
}

std::vector<std::shared_ptr<Slot>> Capacity::slots() const {
  std::lock_guard lock(slots_mutex_);
  return slots_;
}

boost::asio::awaitable<base::Result<std::pair<std::shared_ptr<Slot>, Work>>> Capacity::acquire() {
  // The permit lets one caller at a time retire a slot and wait for its reap. Others do not queue;
  // they take a free place or are refused at once.
  auto permit = acquire_permit_.try_acquire();
  if (!permit) {
    // Another acquire holds the permit, possibly waiting for a reap; a free slot is still free.
    if (auto f = reserve()) co_return std::unexpected(f->error());
    co_return make_slot();
  }
  if (live_.load() >= settings_.max) {
    auto retired = retire_idle(false);
    if (retired.empty()) co_return std::unexpected(full().error());
    auto cell = retired.front()->reaped_cell();
    for (;;) {
      // The value is read before waiting, so a reap that has already finished is noticed without
      // another change.
      std::optional<bool> state = cell.borrow_and_update();
      if (state) {
        if (!*state) co_return base::fail("native child could not be reaped");
        break;
      }
      bool alive = co_await cell.changed();
      if (!alive && !cell.borrow()) {
        co_return base::fail(base::Error("native reaper unavailable", base::Error("reaped cell sender dropped")));
      }
    }
  }
  // The freed place is not set aside for this caller: one without the permit may have taken it
  // meanwhile, so the count is claimed again and may be full.
  if (auto f = reserve()) co_return std::unexpected(f->error());
  co_return make_slot();
}

// Expects a successful reserve() beforehand. The unit of work is taken before the slot is listed,
// so retire_idle() cannot see the new slot as idle; a fresh slot is not retiring, so work()
// succeeds.
std::pair<std::shared_ptr<Slot>, Work> Capacity::make_slot() {
  auto slot = std::make_shared<Slot>();
  auto work = slot->work();
  {
    std::lock_guard lock(slots_mutex_);
    slots_.push_back(slot);
  }
  return {std::move(slot), std::move(*work)};
}

std::string frame_preview(std::string_view text) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < 80) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the UTF-8 character, so the cut does not split one: 0xC3
    // shifted by 5 is 6, hence 2 bytes. Stray bytes count as one character.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++chars;
  }
  // Text of exactly 80 characters ends here unchanged; 81 ASCII characters give the first 80 and
  // the ellipsis. A truncated last character can push i past the end, which also returns the whole
  // text.
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "…";
}

}  // namespace bridge::pool
