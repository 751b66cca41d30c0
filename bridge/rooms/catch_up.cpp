// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The catch-up of an era start: for each room seen, the messages after its high-water mark.

#include "base/log/log.hpp"
#include "base/uuid/uuid.hpp"
#include "bridge/rooms/rooms.hpp"

namespace bridge::rooms {

namespace {

using base::json::Object;
using base::json::Value;

// Pages through the backend's history for each known room and feeds the messages to
// receive_room_message, the same entry that live messages use. The first error ends the whole run,
// including rooms not yet reached, and room_catch_up_task turns it into a warning.
constexpr std::string_view kEraTarget = "vrell_acp::transport::outbound_ws::socket_era";
// Counted per room. The error text below spells out the number and has to change with it.
constexpr int kPageBudget = 100;

}  // namespace

boost::asio::awaitable<base::Result<void>> catch_up_rooms(std::shared_ptr<pool::Workers> pool) {
  // Works on a copy because receive_room_message updates high_water while the pages are being
  // played in.
  auto rooms = pool->with_rooms([](pool::RoomTables& t) {
    return std::vector<std::pair<std::string, std::int64_t>>(t.high_water.begin(), t.high_water.end());
  });
  for (const auto& [session, cursor] : rooms) {
    std::int64_t after = cursor;
    for (int page = 0;; ++page) {
      Value request = Object{{"type", "roomCatchUp"},
                             {"id", base::uuid::Uuid::v4().to_string()},
                             {"sessionId", session},
                             {"agentId", pool->room_agent_id(session)},
                             {"afterSeq", after}};
      auto asking = pool->backend().product_call(std::move(request));
      auto result = co_await std::move(asking);
      if (!result) co_return std::unexpected(result.error());
      const Value* ok = result->find("ok");
      // A missing ok counts as a refusal, as does any value other than true.
      if (!ok || *ok != Value(true)) co_return base::fail("Backend refused room catch-up");
      const Value* messages = result->find("messages");
      if (!messages || !messages->is_array()) co_return base::fail("Backend room catch-up omitted messages");
      const Value* more = result->find("hasMore");
      if (!more || !more->is_bool()) co_return base::fail("Backend room catch-up requires boolean hasMore");
      // Messages are delivered before the paging fields below are checked, so a bad nextAfter does
      // not lose the page that came with it.
      for (const Value& message : messages->as_array()) receive_room_message(pool, message);
      if (!more->as_bool()) break;
      const Value* next = result->find("nextAfter");
      const base::json::Number* n = next ? next->if_number() : nullptr;
      std::optional<std::int64_t> next_after = n && n->is_integer() ? n->as_int() : std::nullopt;
      if (!next_after) co_return base::fail("Backend room catch-up hasMore requires an integer nextAfter");
      // Strict progress prevents asking for the same page again: after 40, a nextAfter of 40 is an
      // error and 41 is accepted.
      if (*next_after <= after) co_return base::fail("Backend room catch-up nextAfter did not advance");
      // Page 99 is the hundredth request. It may be the last page, but it may not announce
      // another.
      if (page == kPageBudget - 1) co_return base::fail("Backend room catch-up incomplete: exhausted 100-page budget");
      after = *next_after;
    }
  }
  co_return base::Result<void>{};
}

boost::asio::awaitable<void> room_catch_up_task(std::shared_ptr<pool::Workers> pool) {
  auto catching = catch_up_rooms(std::move(pool));
  auto caught_up = co_await std::move(catching);
  if (!caught_up) {
    base::log::warn(kEraTarget, "room canonical-history catch-up incomplete", {{"error", caught_up.error()}});
  }
}

}  // namespace bridge::rooms
