// The chat turn's file destination on Telegram: registered in a real hub with a prompt pending, it
// posts the file with sendDocument to the fake Bot API (read with Node's own multipart reader);
// once the turn ends, or the hub is gone, nothing reaches the platform.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "bridge/chat/destination.hpp"
#include "bridge/local/hub.hpp"
#include "tests/support/fake_telegram.hpp"

namespace {

using namespace std::chrono_literals;
using base::json::Value;
namespace chat = bridge::chat;
namespace local = bridge::local;

// Drives a chat::FileDestination through a real local hub and compares what it returns with what a
// fake Bot API recorded. publish_in_turn registers the destination, makes a prompt pending,
// publishes once while the attachment guard lives and once after it is reset, and hands both texts
// back in Published. The first test runs that sequence without and with a Telegram thread; the
// second skips registration and gives the destination an empty weak pointer as its hub. The
// assertions run after block_on has returned.
struct Published {
  std::string outcome;  // the receipt's compact text, or the error's message
  std::string after_turn;
};

// Registers the destination under a pending prompt of `native`, publishes, ends the turn and
// publishes again.
Published publish_in_turn(chat::Input input, std::string bytes) {
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  auto [connector, host] = local::LocalConnector::pair();
  // The lambda captures nothing and takes everything as parameters, so the coroutine does not
  // depend on a closure object. connector and host come by reference, which holds because block_on
  // returns only when it has the coroutine's result.
  return runtime.block_on([](boost::asio::any_io_executor ex, local::LocalConnector& connector, local::LocalHost& host,
                             chat::Input input, std::string bytes) -> boost::asio::awaitable<Published> {
    auto caller = connector.connect_with_control(ex);
    // The id "native-1" appears three times, here, in the registration and as the prompt's
    // sessionId, and ties the destination to that one session. The hub is passed as a weak
    // pointer, so the destination does not keep it alive.
    auto destination = std::make_shared<chat::FileDestination>(std::move(input), std::weak_ptr(host.routing), "native-1");
    auto registered = local::LocalRouting::begin_attachment(host.routing, "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b",
                                                            "native-1", destination);
    if (!registered) throw std::runtime_error(registered.error().message());
    std::optional<local::AttachmentGuard> guard;
    // The guard sits in an optional so that reset() can end the turn at a chosen point while the
    // coroutine goes on.
    guard.emplace(std::move(*registered));
    const std::string prompt = R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"native-1"}})" "\n";
    // The prompt goes in at the caller's end of the stream as one JSON line closed by a newline,
    // and comes out at host.requests. Waiting for it there ensures the hub has taken the prompt
    // before anything is published.
    co_await boost::asio::async_write(caller.stream, boost::asio::buffer(prompt), boost::asio::use_awaitable);
    auto receiving = base::async::timeout(60s, host.requests.recv());
    auto pending = co_await std::move(receiving);
    // The outer test catches the 60 s timeout, the inner one a receive that brought no request.
    // pending stays in scope to the end of the coroutine, so the request is still held during both
    // publications.
    if (!pending || !*pending) throw std::runtime_error("no local request");
    Published out;
    {
      // The enclosing braces destroy the awaitable and its receipt before the guard is reset, so
      // nothing of the first publication reaches past the turn.
      auto publishing = destination->publish("a b.txt", "application/pdf", bytes);
      auto receipt = co_await std::move(publishing);
      out.outcome = receipt ? base::json::write_compact(*receipt) : receipt.error().message();
    }
    guard.reset();  // the turn ends
    // The arguments equal those of the first call, and bytes was not moved from there, so the
    // ended turn is the one thing that differs.
    auto late = destination->publish("a b.txt", "application/pdf", bytes);
    auto refused = co_await std::move(late);
    out.after_turn = refused ? "published" : refused.error().message();
    co_return out;
  }(runtime.executor(), connector, host, std::move(input), std::move(bytes)));
}

// Returns the first form part of that name, or nullptr if there is none. The pointer looks into
// request and is good only while that value lives.
const Value* part(const Value& request, std::string_view name) {
  for (const Value& p : request.find("form")->as_array())
    if (p.find("name")->as_string() == name) return &p;
  return nullptr;
}

// Keeps the order of the form, so comparing the result with a list checks the order of the parts
// and the absence of extra ones too.
std::vector<std::string> part_names(const Value& request) {
  std::vector<std::string> names;
  for (const Value& p : request.find("form")->as_array()) names.push_back(p.find("name")->as_string());
  return names;
}

TEST(ChatDestination, ATelegramTurnGetsTheFileAsADocumentReply) {
  tests::support::FakeTelegram fake;
  auto adapter = adapters::telegram::TelegramAdapter::known(fake.token(), 4242, "vrell_bot", fake.api_base());
  ASSERT_TRUE(adapter);
  // The length has to be given because the data holds a NUL: 5 bytes of "%PDF-", the NUL, 0xff and
  // 6 bytes of " bytes" make 13. Built from the literal alone, the string would end after 5.
  const std::string bytes("%PDF-\0\xff bytes", 13);
  struct Case {
    std::optional<std::int64_t> thread;
    std::vector<std::string> parts;
  } cases[] = {
      {std::nullopt, {"chat_id", "caption", "document", "reply_parameters"}},
      {5, {"chat_id", "caption", "document", "message_thread_id", "reply_parameters"}},
  };
  // The fake is shared by both cases and keeps earlier requests, so the expected total grows to 1
  // and then 2. The late publication has already been tried when the requests are read, so a file
  // sent by it would break the count as well.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    adapters::core::IncomingEvent event;
    event.conversation = adapter->conversation_reference(-100555, c.thread);
    event.message.id = adapter->message_reference(-100555, c.thread, 10);
    if (c.thread) event.message.thread = std::to_string(*c.thread);
    event.message.text = "attach please";
    auto got = publish_in_turn(chat::TelegramInput{*adapter, event}, bytes);
    auto requests = fake.requests("sendDocument");
    ASSERT_EQ(requests.size(), ++sent) << got.outcome;
    const Value& request = requests.back();
    EXPECT_EQ(part_names(request), c.parts);
    EXPECT_EQ(part(request, "chat_id")->find("value")->as_string(), "-100555");
    EXPECT_EQ(part(request, "caption")->find("value")->as_string(), "");
    const Value* document = part(request, "document");
    EXPECT_EQ(document->find("filename")->as_string(), "a b.txt");
    // The MIME type given to publish plays no part.
    EXPECT_EQ(document->find("type")->as_string(), "application/octet-stream");
    // A size of 13 shows that the NUL did not cut the upload short; the digest then covers the
    // content itself.
    EXPECT_EQ(document->find("size")->as_number().as_int(), 13);
    EXPECT_EQ(document->find("sha256")->as_string(), base::encode::hex_encode(base::encode::sha256(std::string_view(bytes))));
    if (c.thread) {
      EXPECT_EQ(part(request, "message_thread_id")->find("value")->as_string(), "5");
    }
    // The 10 is the message number put into the event's reference above. The value is compared as
    // text, so the order of its keys counts.
    EXPECT_EQ(part(request, "reply_parameters")->find("value")->as_string(),
              R"({"message_id":10,"allow_sending_without_reply":false})");
    auto receipt = base::json::parse(got.outcome);
    ASSERT_TRUE(receipt) << got.outcome;
    // The expected message number follows the count of files sent: 100 + 1 - 1 = 100 in the first
    // case and 100 + 2 - 1 = 101 in the second. Parsing and writing the receipt again makes the
    // comparison independent of spacing.
    EXPECT_EQ(base::json::write_compact(*receipt),
              R"({"source":"telegram","reference":)" +
                  base::json::quote(adapter->message_reference(-100555, c.thread, 100 + static_cast<int>(sent) - 1)) + "}");
    EXPECT_EQ(got.after_turn, "Attachment turn ended");
  }
  EXPECT_EQ(fake.requests("sendDocument").size(), sent);
}

TEST(ChatDestination, AGoneHubEndsThePublication) {
  tests::support::FakeTelegram fake;
  auto adapter = adapters::telegram::TelegramAdapter::known(fake.token(), 4242, "vrell_bot", fake.api_base());
  ASSERT_TRUE(adapter);
  adapters::core::IncomingEvent event;
  event.conversation = adapter->conversation_reference(7, std::nullopt);
  event.message.id = adapter->message_reference(7, std::nullopt, 1);
  // A default-constructed weak_ptr locks to null, just as one whose hub has been destroyed.
  std::weak_ptr<local::LocalRouting> gone;
  auto destination = std::make_shared<chat::FileDestination>(chat::TelegramInput{*adapter, event}, gone, "n");
  EXPECT_EQ(destination->source(), "telegram");
  EXPECT_EQ(destination->validate_binding("other").error().message(), "Attachment native binding mismatch");
  // The binding check still accepts the right id although there is no hub; the missing hub shows
  // only when publishing.
  EXPECT_TRUE(destination->validate_binding("n"));
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  // The shared pointer is taken by value, so the coroutine's frame holds its own share in the
  // destination.
  auto outcome = runtime.block_on([](std::shared_ptr<chat::FileDestination> d) -> boost::asio::awaitable<std::string> {
    auto publishing = d->publish("a.txt", "text/plain", "x");
    auto result = co_await std::move(publishing);
    co_return result ? "published" : result.error().message();
  }(destination));
  EXPECT_EQ(outcome, "Attachment routing ended");
  EXPECT_TRUE(fake.requests("sendDocument").empty());
}

}  // namespace
