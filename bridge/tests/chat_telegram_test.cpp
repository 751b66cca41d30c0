// The Telegram road of the chat core, fed through ChatIngress::telegram: the core and its turn run
// against the real in-process hub, whose host end is a scripted agent, and the fake Bot API serves
// getFile, the file download and sendMessage.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "bridge/chat/core.hpp"
#include "bridge/local/hub.hpp"
#include "tests/support/fake_telegram.hpp"

namespace {

using base::json::Object;
using base::json::Value;
namespace chat = bridge::chat;

// The agent coroutine appends on the runtime's thread while the test reads from its own, so both
// sides take the mutex.
struct Seen {
  std::mutex mutex;
  std::vector<Value> frames;
};

// The host end of the hub playing an agent: initialize, session/new, and a prompt answered with
// the chunks "a", "b", "c" and end_turn.
// With `refuse_initialize`, the first initialize gets the hub's start-up refusal instead.
boost::asio::awaitable<void> scripted_host(bridge::local::LocalHost host, std::shared_ptr<Seen> seen, bool refuse_initialize) {
  // The agent serves until the request channel yields nothing more, and then the coroutine ends.
  for (;;) {
    auto request = co_await host.requests.recv();
    if (!request) co_return;
    Value frame = std::move(request->frame);
    {
      std::lock_guard lock(seen->mutex);
      // Recorded before any answer is sent, so once a reply has reached the Bot API, the requests
      // that led to it are already in the list.
      seen->frames.push_back(frame);
    }
    const Value* id = frame.find("id");
    const Value* method = frame.find("method");
    // A frame without an id or a method expects no result. It stays in the record, so an
    // unexpected notification would show in the list of methods.
    if (!id || !method || !method->is_string()) continue;
    // Captures by reference, with id pointing into this round's frame, so it must not be used
    // beyond the current request. Echoing the id is what pairs the result with its request.
    auto answer = [&](Value result) {
      (void)host.routing->child_frame(base::json::write_compact(Value(Object{{"jsonrpc", "2.0"}, {"id", *id}, {"result", std::move(result)}})));
    };
    const std::string& m = method->as_string();
    if (m == "initialize" && refuse_initialize) {
      // Cleared on first use, so that the next initialize falls through to the normal answer. Left
      // set, the agent would refuse every attempt and the retry could not succeed.
      refuse_initialize = false;
      // The refusal is no JSON-RPC response: it has a type of its own and names the request in
      // requestId instead of id.
      Value refusal = Object{{"type", "sessionStartupError"},
                             {"requestId", *id},
                             {"error", Object{{"code", "unavailable"}, {"message", "All worker slots are occupied (1/1). Try again shortly."}}}};
      (void)host.routing->child_frame(base::json::write_compact(refusal));
    } else if (m == "initialize") {
      answer(Object{{"protocolVersion", 1},
                    {"agentCapabilities", Object{{"promptCapabilities", Object{{"image", true}, {"embeddedContext", true}}}}}});
    } else if (m == "session/new") {
      // The updates below carry the same session id; the two must agree for the chunks to belong
      // to the session just opened.
      answer(Object{{"sessionId", "native-t"}});
    } else if (m == "session/prompt") {
      // The chunks go out before the prompt's result, which closes the turn. Three pieces show
      // that the text is gathered into one message, "abc", and not sent piece by piece.
      for (const char* piece : {"a", "b", "c"}) {
        Value update = Object{{"jsonrpc", "2.0"},
                              {"method", "session/update"},
                              {"params", Object{{"sessionId", "native-t"},
                                                {"update", Object{{"sessionUpdate", "agent_message_chunk"},
                                                                  {"content", Object{{"type", "text"}, {"text", piece}}}}}}}};
        (void)host.routing->child_frame(base::json::write_compact(update));
      }
      answer(Object{{"stopReason", "end_turn"}});
    }
  }
}

// The sender and the event are taken by value, so they live in the coroutine's own frame for as
// long as the send is suspended.
boost::asio::awaitable<void> feed(chat::EventSender inbox, adapters::core::IncomingEvent event) {
  co_await inbox.send(std::move(event));
}

TEST(ChatTelegram, AMessageWithADocumentIsPromptedAndAnsweredAsAReply) {
  // Installed before the adapter and the core exist, so the token check at the end covers what
  // they log from the beginning.
  base::log::Capture capture;
  tests::support::FakeTelegram fake;
  // This name must match the file_path in the getFile reply, because the download asks for the
  // path it was given there. The body is six bytes long, the size the attachment announces.
  fake.always("file:documents/file_1.pdf", R"({"status":200,"body":"%PDF-1"})");
  fake.always("getFile", R"({"status":200,"body":{"ok":true,"result":{"file_id":"doc 1","file_path":"documents/file_1.pdf"}}})");
  auto adapter = adapters::telegram::TelegramAdapter::known(fake.token(), 4242, "vrell_bot", fake.api_base());
  ASSERT_TRUE(adapter);

  adapters::core::IncomingEvent event;
  event.conversation = adapter->conversation_reference(555, std::nullopt);
  event.message.id = adapter->message_reference(555, std::nullopt, 10);
  event.message.author.id = "user:77";
  event.message.text = "see the file";
  event.message.files.push_back({"doc 1", "a.pdf", "application/pdf", 6});

  auto seen = std::make_shared<Seen>();
  // Declared after the log capture, the fake server and the adapter, so it is destroyed before
  // them.
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  // The agent, the chat core and the feeding coroutine share one strand and so never run at the
  // same moment.
  auto strand = boost::asio::make_strand(runtime.executor());
  auto [connector, host] = bridge::local::LocalConnector::pair();
  chat::Chat core;
  // Taken before the core is moved into its run coroutine; from then on the inbox is the test's
  // only way to reach it.
  auto inbox = core.ingress().telegram(*adapter);
  boost::asio::co_spawn(strand, scripted_host(std::move(host), seen, false), boost::asio::detached);
  boost::asio::co_spawn(strand, chat::Chat::run(std::move(core), connector, "/work"), boost::asio::detached);
  // Waiting on the future blocks the test until the event has been handed over, and rethrows if
  // the send failed.
  boost::asio::co_spawn(strand, feed(inbox, event), boost::asio::use_future).get();

  // If no reply comes, the wait throws. The captured log and the agent's frames, cut to 300
  // characters each, are then reported as failures, since they show how far the turn got; the
  // exception still ends the test.
  try {
    fake.wait_requests("sendMessage", 1);
  } catch (...) {
    for (const auto& line : capture.lines()) ADD_FAILURE() << line;
    std::lock_guard lock(seen->mutex);
    for (const auto& f : seen->frames) ADD_FAILURE() << base::json::write_compact(f).substr(0, 300);
    throw;
  }
  auto sent = fake.requests("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  // The fake keeps the request body as a string, so the JSON inside it has to be parsed a second
  // time.
  auto body = base::json::parse(sent[0].find("body")->as_string());
  ASSERT_TRUE(body);
  EXPECT_EQ(base::json::write_compact(*body),
            R"({"chat_id":555,"text":"abc","reply_parameters":{"message_id":10,"allow_sending_without_reply":false}})");
  auto file = fake.requests("getFile");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].find("body")->as_string(), R"({"file_id":"doc 1"})");

  std::vector<Value> frames;
  {
    // Copied under the lock, because the agent is still running and could append while the checks
    // read.
    std::lock_guard lock(seen->mutex);
    frames = seen->frames;
  }
  std::vector<std::string> methods;
  for (const Value& f : frames) methods.push_back(f.find("method") ? f.find("method")->as_string() : "?");
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "session/new", "session/prompt"}));
  // The comparison above does not stop the test, so this guard keeps frames[2] from being read
  // when fewer requests arrived.
  ASSERT_EQ(methods.size(), 3u);
  const Value& prompt = *frames[2].find("params")->find("prompt");
  ASSERT_EQ(prompt.as_array().size(), 3u);
  // The prompt has three blocks: the message with its context line in front, the file's context,
  // and the file itself. Here only the leading context line is compared, with null for the missing
  // reply and thread.
  const std::string& text = prompt.as_array()[0].find("text")->as_string();
  EXPECT_TRUE(text.starts_with("message context: {\"message\":" + base::json::quote(event.message.id) +
                               ",\"reply_to\":null,\"thread\":null}\n"))
      << text;
  EXPECT_EQ(prompt.as_array()[1].find("text")->as_string(),
            "file context: {\"name\":\"a.pdf\",\"mime\":\"application/pdf\",\"message\":" +
                base::json::quote(event.message.id) + "}");
  // The file id "doc 1" appears as doc+1 in the URI because its space is encoded, and the blob is
  // the base64 form of the six downloaded bytes "%PDF-1".
  EXPECT_EQ(base::json::write_compact(prompt.as_array()[2]),
            R"({"type":"resource","resource":{"uri":"urn:telegram:file:doc+1","mimeType":"application/pdf","blob":"JVBERi0x"}})");
  // The working directory is the one passed to Chat::run.
  EXPECT_EQ(base::json::write_compact(*frames[1].find("params")), R"({"cwd":"/work","mcpServers":[]})");
  // The bot token is part of Bot API request paths, so a logged URL would give it away; no
  // captured line may contain it.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find(fake.token()), std::string::npos) << line;
}

// Nothing was set up when the hub refused initialize at start-up: the conversation stays new, and
// its next message initialises and is answered.
// A message whose start finds no worker waits for one and tries again; the conversation stays new.
TEST(ChatTelegram, AnInitializeRefusedAtStartUpWaitsAndTriesAgain) {
  base::log::Capture capture;
  tests::support::FakeTelegram fake;
  auto adapter = adapters::telegram::TelegramAdapter::known(fake.token(), 4242, "vrell_bot", fake.api_base());
  ASSERT_TRUE(adapter);
  adapters::core::IncomingEvent event;
  // A chat of its own: admission keys are process-wide.
  event.conversation = adapter->conversation_reference(556, std::nullopt);
  event.message.id = adapter->message_reference(556, std::nullopt, 10);
  event.message.author.id = "user:77";
  event.message.text = "hello";
  auto seen = std::make_shared<Seen>();
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto strand = boost::asio::make_strand(runtime.executor());
  auto [connector, host] = bridge::local::LocalConnector::pair();
  chat::Chat core;
  auto inbox = core.ingress().telegram(*adapter);
  // The last argument makes the agent refuse the first initialize.
  boost::asio::co_spawn(strand, scripted_host(std::move(host), seen, true), boost::asio::detached);
  boost::asio::co_spawn(strand, chat::Chat::run(std::move(core), connector, "/work"), boost::asio::detached);
  boost::asio::co_spawn(strand, feed(inbox, event), boost::asio::use_future).get();
  // Only a finished turn produces this message, so the wait also covers the pause before the
  // second attempt.
  fake.wait_requests("sendMessage", 1);
  auto body = base::json::parse(fake.requests("sendMessage")[0].find("body")->as_string());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("reply_parameters")->find("message_id")->as_number().as_int(), std::int64_t{10});
  std::vector<std::string> methods;
  {
    std::lock_guard lock(seen->mutex);
    for (const Value& f : seen->frames) methods.push_back(f.find("method") ? f.find("method")->as_string() : "?");
  }
  // Two initializes in a row, with no session/new between them, show that the refusal stopped the
  // set-up before a session was opened, and that the prompt was sent once.
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialize", "session/new", "session/prompt"}));
  for (const auto& line : capture.lines())
    EXPECT_EQ(line.find("Chat turn failed or outcome uncertain; not replaying"), std::string::npos) << line;
}

}  // namespace
