// The chat turn's file destination: the file goes to the turn's conversation through the
// platform's upload.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/chat/destination.hpp"

#include "bridge/chat/content.hpp"

namespace bridge::chat {

base::Result<void> FileDestination::validate_binding(std::string_view native) const {
  if (native != native_) return base::fail("Attachment native binding mismatch");
  return {};
}

boost::asio::awaitable<base::Result<base::json::Value>> FileDestination::publish(std::string name, std::string,
                                                                                 std::string bytes) {
  // Held for the whole upload: the turn may end meanwhile without stopping it.
  auto self = shared_from_this();
  auto routing = routing_.lock();
  if (!routing) co_return base::fail("Attachment routing ended");
  if (!routing->attachment_is_active(self, native_)) co_return base::fail("Attachment turn ended");
  routing.reset();
  auto message = reply(event_of(input_), std::string());
  adapters::core::Result<std::string> sent;
  if (const auto* slack = std::get_if<SlackInput>(&input_)) {
    auto sending = slack->adapter.send_file(std::move(message), std::move(name), std::move(bytes));
    sent = co_await std::move(sending);
  } else {
    const auto& telegram = std::get<TelegramInput>(input_);
    auto sending = telegram.adapter.send_file(std::move(message), std::move(name), std::move(bytes));
    sent = co_await std::move(sending);
  }
  if (!sent) co_return base::fail(sent.error().display());
  base::json::Object receipt{{"source", base::json::Value(source())}, {"reference", base::json::Value(std::move(*sent))}};
  co_return base::json::Value(std::move(receipt));
}

}  // namespace bridge::chat
