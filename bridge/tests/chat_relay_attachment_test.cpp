// The relay turn's file destination in a real hub with a prompt pending: its binding check, the
// refusals that come before any request (the upload limit, the media rules), the end of the turn
// and a second registration for the same native session.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/encode/encode.hpp"
#include "bridge/chat/attachment.hpp"
#include "bridge/local/hub.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace local = bridge::local;
namespace mirel = adapters::mirel;
namespace attachment = bridge::chat::attachment;

// Runs attachment::begin and the destination it registers against a real hub and collects the
// answers as text in Seen, which the test compares once the coroutine is done. The steps build on
// each other: register, make a prompt pending, check the binding, try a second registration,
// publish five files that must be refused, then reset the guard and ask again. The receiving end
// of the publication channel stays with the test, so anything offered to the relay session would
// show there.
constexpr std::string_view kKey = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";

// Each call draws a new random secret, so the two registrations below come from different
// identities.
mirel::MirelAdapter adapter() {
  std::array<std::uint8_t, 32> secret{};
  base::encode::random_bytes(secret);
  auto keys = relay::nostr::Keys::parse(base::encode::hex_encode(secret));
  // Nothing listens on port 1: a request that got this far would fail, not hang.
  auto url = base::url::Url::parse("ws://127.0.0.1:1/");
  return *mirel::MirelAdapter::from_identity(*url, *keys, std::nullopt);
}

// Flattens a result to one string, so that an unexpected success shows up as "published" in a
// comparison of messages.
std::string outcome(const base::Result<base::json::Value>& result) {
  return result ? "published" : result.error().message();
}

struct Seen {
  // Holds one entry per published file, in the order they were tried.
  std::vector<std::string> while_active;
  std::string second_begin;
  // Starts as false, so a check that was never reached counts as failed.
  bool binding_ok = false;
  std::string other_binding;
  std::string after_turn;
  std::string binding_after_turn;
  bool queued = false;
};

TEST(ChatRelayAttachment, RefusalsBeforeAnyRequestAndTheTurnsEnd) {
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  auto [connector, host] = local::LocalConnector::pair();
  auto [tx, rx] = base::async::mpsc::channel<mirel::relay::Publication>(1);
  Seen seen = runtime.block_on([](asio::any_io_executor ex, local::LocalConnector& connector, local::LocalHost& host,
                                  base::async::mpsc::Sender<mirel::relay::Publication> tx) -> asio::awaitable<Seen> {
    Seen out;
    auto caller = connector.connect_with_control(ex);
    mirel::relay::Input input;
    input.event.id.fill(0x11);
    input.root.fill(0x22);
    // The sender is copied, not moved, because the second registration below passes it again.
    auto registered = attachment::begin(host.routing, std::string(kKey), "native-1", adapter(), input, tx);
    if (!registered) throw std::runtime_error(registered.error().message());
    std::optional<local::AttachmentGuard> guard;
    guard.emplace(std::move(*registered));
    const std::string prompt = R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"native-1"}})" "\n";
    co_await asio::async_write(caller.stream, asio::buffer(prompt), asio::use_awaitable);
    // The hub must have taken the prompt before the turn is examined; pending then keeps the
    // request held to the end of the coroutine.
    auto receiving = base::async::timeout(60s, host.requests.recv());
    auto pending = co_await std::move(receiving);
    if (!pending || !*pending) throw std::runtime_error("no local request");

    // begin returns only the guard, so the destination is fetched from the routing by its native
    // session id. The pointer is kept and used again after the guard is gone.
    auto turn = host.routing->attachment_registered("native-1");
    out.binding_ok = turn && turn->source() == "mirel" && turn->validate_binding("native-1").has_value();
    out.other_binding = turn->validate_binding("native-2").error().message();
    // A second destination for the same native session is refused; the first stays.
    auto again = attachment::begin(host.routing, "0b1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b", "native-1", adapter(), input, tx);
    out.second_begin = again ? "registered" : again.error().message();

    // Each entry meets one refusal. "Application/PDF" shows that the type is not matched
    // regardless of case. The two files of 7,496,929 bytes get the upload limit's message under
    // both types, and an empty file has a message of its own.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"image/png", std::string()},
        {"Application/PDF", "%PDF"},
        {"text/plain", "abc"},
        {"application/octet-stream", std::string(7'496'929, 'x')},
        {"image/png", std::string(7'496'929, 'x')},
    };
    for (const auto& [mime, bytes] : files) {
      auto publishing = turn->publish("f", mime, bytes);
      out.while_active.push_back(outcome(co_await std::move(publishing)));
    }
    guard.reset();  // the turn ends
    // The refusal now names the ended turn and not the file, unlike the answers collected while
    // the turn was active.
    auto late = turn->publish("f", "application/pdf", "%PDF");
    out.after_turn = outcome(co_await std::move(late));
    // The id is the one accepted before the reset. An ended turn answers with the same message as
    // a foreign session id, so the text alone does not tell the two apart.
    auto rebound = turn->validate_binding("native-1");
    out.binding_after_turn = rebound ? "bound" : rebound.error().message();
    co_return out;
  }(runtime.executor(), connector, host, std::move(tx)));

  EXPECT_TRUE(seen.binding_ok);
  EXPECT_EQ(seen.other_binding, "Mirel captured turn retired, ambiguous, or bound to a different native session");
  EXPECT_EQ(seen.second_begin, "attachment destination is ambiguous");
  const std::vector<std::string> expected = {
      "empty or oversized media (native pipe limit)",
      "unsupported Mirel media MIME",
      "unsupported Mirel media MIME",
      "File exceeds Mirel upload limit",
      "File exceeds Mirel upload limit",
  };
  EXPECT_EQ(seen.while_active, expected);
  EXPECT_EQ(seen.after_turn, "Mirel originating turn is no longer active or is ambiguous");
  EXPECT_EQ(seen.binding_after_turn, "Mirel captured turn retired, ambiguous, or bound to a different native session");
  // Nothing was offered to the relay session.
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
