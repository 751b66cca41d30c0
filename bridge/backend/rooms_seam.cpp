// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/backend/rooms_seam.hpp"

#include "base/log/log.hpp"

namespace bridge::backend {

namespace {
constexpr std::string_view kEraTarget = "vrell_acp::transport::outbound_ws::socket_era";
constexpr std::string_view kWorkersTarget = "vrell_acp::transport::workers";

bool has_text(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string();
}
}  // namespace

void receive_room_message(const std::shared_ptr<pool::Workers>&, base::json::Value envelope) {
  if (!has_text(envelope, "sessionId") || !has_text(envelope, "messageId") || !has_text(envelope, "recipientAgentId")) {
    base::log::warn(kWorkersTarget, "invalid Backend room message rejected");
    return;
  }
  base::log::debug(kWorkersTarget, "room message dropped; room conversations unavailable",
                   {{"session_id", envelope.find("sessionId")->as_string()}});
}

boost::asio::awaitable<base::Result<void>> catch_up_rooms(std::shared_ptr<pool::Workers>) {
  co_return base::Result<void>{};
}

boost::asio::awaitable<void> room_catch_up_task(std::shared_ptr<pool::Workers> pool) {
  auto caught_up = co_await catch_up_rooms(std::move(pool));
  if (!caught_up) {
    base::log::warn(kEraTarget, "room canonical-history catch-up incomplete", {{"error", caught_up.error()}});
  }
}

}  // namespace bridge::backend
