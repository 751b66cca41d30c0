// The attachment service against an in-process backend that reads the era queue and answers
// through `reply`: the call's failure texts, `id` matching, and attach_file's roads and
// confinement with real files.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/async/time.hpp"
#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/async/channel.hpp"
#include "bridge/attachments/confined.hpp"
#include "bridge/attachments/service.hpp"
#include "bridge/tests/test_support.hpp"
#include "tests/support/coro.hpp"

namespace bridge::attachments {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::json::Object;
using base::json::Value;
using base::async::testing::run;
using namespace std::chrono_literals;

// An era's queue as the service sees it, over a channel of texts the test reads.
class ChannelTexts final : public bridge::pool::EraTexts {
 public:
  // Takes over the sender, so the queue's sending end lives as long as this object, which the
  // service holds for the era.
  explicit ChannelTexts(base::async::mpsc::Sender<std::string> sender) : sender_(std::move(sender)) {}
  // False means the queue no longer takes texts; the service turns that into its "unavailable"
  // error.
  asio::awaitable<bool> send(std::string text) override {
    auto sent = co_await sender_.send(std::move(text));
    co_return sent.has_value();
  }

 private:
  base::async::mpsc::Sender<std::string> sender_;
};

std::shared_ptr<bridge::pool::EraTexts> texts(base::async::mpsc::Sender<std::string> sender) {
  return std::make_shared<ChannelTexts>(std::move(sender));
}

// What the fake backend answers to one request: the result envelopes to publish, in order.
using Respond = std::function<std::vector<Value>(const Value& request)>;

// Collects the raw request texts. The backend coroutine and the test both hold it through a shared
// pointer, so it outlives whichever ends first.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> texts;
  // Returns a copy made under the lock, so the caller can go through it while the backend still
  // appends.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return texts;
  }
};

// Runs detached, so its parameters are taken by value: the coroutine frame owns them after connect
// has returned.
asio::awaitable<void> backend(std::shared_ptr<Attachments> service, base::async::mpsc::Receiver<std::string> queue, Respond respond,
                              std::shared_ptr<Seen> seen) {
  for (;;) {
    auto receiving = queue.recv();
    auto message = co_await std::move(receiving);
    // The loop has no other exit: it ends once the queue is closed and gives no more messages.
    if (!message) co_return;
    {
      // The block ends the lock before respond runs and before the next wait. The text is recorded
      // before its reply is published, so a caller that has its answer finds its request in the
      // list.
      std::lock_guard lock(seen->mutex);
      seen->texts.push_back(*message);
    }
    for (auto& reply : respond(test::parse(*message))) service->reply(std::move(reply));
  }
}

// Connects `service` to a new era whose requests `respond` answers.
asio::awaitable<std::shared_ptr<Seen>> connect(std::shared_ptr<Attachments> service, Respond respond) {
  auto [sender, receiver] = base::async::mpsc::channel<std::string>(256);
  auto seen = std::make_shared<Seen>();
  auto executor = co_await asio::this_coro::executor;
  // The backend is spawned before the service learns of the era. Requests sent in between would
  // simply wait in the queue, which has room for 256.
  asio::co_spawn(executor, backend(service, std::move(receiver), std::move(respond), seen), asio::detached);
  service->connected(texts(std::move(sender)));
  co_return seen;
}

// Builds a successful envelope carrying the request's id and then lays extra over it. An extra
// "ok":false therefore replaces the default, while a new member is added after id. The request
// must have an id, since the lookup is dereferenced unchecked.
Value answer(const Value& request, std::string_view extra = "{}") {
  Value out = test::parse(R"({"type":"attachmentResult","ok":true})");
  out.as_object().set("id", *request.find("id"));
  const Value members = test::parse(extra);
  for (const auto& [name, value] : members.as_object()) out.as_object().set(name, value);
  return out;
}

// Makes one call and returns "ok " with the compact result, or the error text. With connected
// false the service keeps the state the test gave it and respond is not used, so it may be null.
std::string call_error(std::shared_ptr<Attachments> service, Respond respond, bool connected = true) {
  return run([](std::shared_ptr<Attachments> s, Respond r, bool c) -> asio::awaitable<std::string> {
    if (c) {
      // An awaitable does nothing until awaited, so the era exists only after the next statement.
      auto connecting = connect(s, std::move(r));
      co_await std::move(connecting);
    }
    auto request = test::parse(R"({"type":"attachmentContext","sessionId":"x"})");
    auto calling = s->call(std::move(request));
    auto result = co_await std::move(calling);
    // Ends the era, which lets go of the queue so that the backend can finish. A later call on the
    // same service then finds no socket.
    s->connected(nullptr);
    co_return result ? "ok " + base::json::write_compact(*result) : result.error().message();
  }(std::move(service), std::move(respond), connected));
}

// Only the boolean true counts as success: "ok":"true" is a refusal. An error that is no string,
// such as 7, gives way to the default text.
TEST(AttachmentsCall, EachFailureHasItsOwnText) {
  auto silent = [](const Value&) { return std::vector<Value>{}; };
  // The limit defaults to 30 seconds so that a slow machine does not turn another row into a
  // timeout; only the silent backend shortens it, to 200 ms.
  struct Case {
    std::string name;
    Respond respond;
    std::string outcome;
    std::chrono::milliseconds limit = 30s;
  } cases[] = {
      {"refused with error", [](const Value& r) { return std::vector{answer(r, R"({"ok":false,"error":"nope"})")}; },
       "nope"},
      {"refused without error", [](const Value& r) { return std::vector{answer(r, R"({"ok":false})")}; },
       "Publication refused"},
      {"ok as a string", [](const Value& r) { return std::vector{answer(r, R"({"ok":"true","error":7})")}; },
       "Publication refused"},
      {"other ids ignored",
       [](const Value& r) {
         // Three near misses arrive first: a foreign id, no id and a number as id. If one were
         // accepted, the result would lack the member n.
         return std::vector{test::parse(R"({"type":"attachmentResult","ok":true,"id":"other"})"),
                            test::parse(R"({"type":"attachmentResult","ok":true})"),
                            test::parse(R"({"type":"attachmentResult","ok":true,"id":7})"), answer(r, R"({"n":1})")};
       },
       "ok {\"type\":\"attachmentResult\",\"ok\":true,\"id\":\"<id>\",\"n\":1}"},
      {"no answer within the limit", silent, "Publication timed out; do not automatically retry", 200ms},
  };
  for (auto& c : cases) {
    auto service = std::make_shared<Attachments>();
    service->set_call_limit(c.limit);
    std::string got = call_error(service, c.respond);
    // The id differs on every call, so anything shaped like a version 4 UUID is replaced by a
    // fixed mark before the comparison.
    got = std::regex_replace(got, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"), "<id>");
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

TEST(AttachmentsCall, WithoutASocketNothingIsSent) {
  auto service = std::make_shared<Attachments>();
  EXPECT_EQ(call_error(service, nullptr, false), "Runtime socket is disconnected");
  // Between two eras as well.
  EXPECT_EQ(call_error(service, nullptr, false), "Runtime socket is disconnected");
}

TEST(AttachmentsCall, AClosedQueueIsUnavailable) {
  auto service = std::make_shared<Attachments>();
  // The receiver is destroyed in the block below while the service still holds the sender. The era
  // is therefore present but its queue refuses texts, which has an error of its own, apart from
  // having no era at all.
  auto closed = base::async::mpsc::channel<std::string>(4);
  service->connected(texts(closed.first));
  { auto drop = std::move(closed.second); }
  // Passing false matters: connecting here would replace the closed queue with a working one.
  EXPECT_EQ(call_error(service, nullptr, false), "Runtime socket is unavailable");
}

TEST(AttachmentsCall, AnEraChangeWhileWaitingMakesTheOutcomeUncertain) {
  auto service = std::make_shared<Attachments>();
  auto outcome = run([](std::shared_ptr<Attachments> s) -> asio::awaitable<std::string> {
    // The first era takes the request and, instead of answering, is replaced by the next one.
    auto seen = std::make_shared<std::shared_ptr<Attachments>>(s);
    // The new era is installed from inside the backend, after the request left the queue and while
    // the call is still waiting. The service cannot know whether the request took effect, hence
    // "uncertain" instead of a plain disconnect.
    auto connecting = connect(s, [seen](const Value&) {
      auto [sender, receiver] = base::async::mpsc::channel<std::string>(4);
      (*seen)->connected(texts(std::move(sender)));
      // No reply is sent, so the change of era is what must end the call.
      return std::vector<Value>{};
    });
    co_await std::move(connecting);
    auto request = test::parse(R"({"type":"attachmentContext"})");
    auto calling = s->call(std::move(request));
    auto result = co_await std::move(calling);
    s->connected(nullptr);
    co_return result ? "ok" : result.error().message();
  }(service));
  EXPECT_EQ(outcome, "Runtime disconnected; publication outcome uncertain");
}

TEST(AttachmentsCall, ConcurrentCallsAreEachMatchedByIdAndIdGoesLast) {
  auto service = std::make_shared<Attachments>();
  auto outcome = run([](std::shared_ptr<Attachments> s) -> asio::awaitable<std::vector<std::string>> {
    // Holds the first request and answers both, in reverse order, once the second arrives.
    auto held = std::make_shared<std::optional<Value>>();
    auto connecting = connect(s, [held](const Value& r) {
      // The first request to arrive is kept unanswered, so both calls are pending together when
      // the second comes in.
      if (!*held) {
        *held = r;
        return std::vector<Value>{};
      }
      // The later request is answered first. Matching by order of arrival would swap the two
      // results.
      return std::vector{answer(r, R"({"who":"second"})"), answer(**held, R"({"who":"first"})")};
    });
    auto seen = co_await std::move(connecting);
    // The caller's own id must not survive: the pattern below accepts only a generated one in its
    // place.
    auto a = test::parse(R"({"type":"attachmentContext","sessionId":"a","id":"mine"})");
    auto b = test::parse(R"({"type":"attachmentContext","sessionId":"b"})");
    auto first = s->call(std::move(a));
    auto second = s->call(std::move(b));
    using namespace asio::experimental::awaitable_operators;
    // Both calls have to run at once. Awaiting the first alone would wait for an answer that is
    // given only after the second request arrives.
    auto joined = std::move(first) && std::move(second);
    auto both = co_await std::move(joined);
    s->connected(nullptr);
    // The two answers go first and the raw requests after them, which makes the four entries
    // checked below.
    std::vector<std::string> out{std::get<0>(both)->find("who")->as_string(), std::get<1>(both)->find("who")->as_string()};
    for (auto& text : seen->all()) out.push_back(text);
    co_return out;
  }(service));
  // Stops here if an entry is missing, because the checks below index without looking.
  ASSERT_EQ(outcome.size(), 4u);
  EXPECT_EQ(outcome[0], "first");
  EXPECT_EQ(outcome[1], "second");
  // Either session may arrive first, so the pattern takes a or b. It also fixes the member order,
  // with id at the end.
  const std::regex shape(
      R"re(\{"type":"attachmentContext","sessionId":"(a|b)","id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})re");
  EXPECT_TRUE(std::regex_match(outcome[2], shape)) << outcome[2];
  EXPECT_TRUE(std::regex_match(outcome[3], shape)) << outcome[3];
  // The last 38 characters are the 36 of the UUID and the closing quote and brace, so this
  // compares the ids alone.
  EXPECT_NE(outcome[2].substr(outcome[2].size() - 38), outcome[3].substr(outcome[3].size() - 38));
}

// ------------------------------------------------------------------ attach_file, backend road

constexpr std::string_view kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A session workspace in a private directory, removed with the object. It must outlive the attach
// calls that use its path.
struct Workspace {
  fs::path root;
  Workspace() {
    char pattern[] = "/tmp/attach-ws-XXXXXX";
    // Canonical, so that paths built from root equal the resolved paths the service announces,
    // even where /tmp is a link.
    root = fs::canonical(::mkdtemp(pattern));
  }
  ~Workspace() { fs::remove_all(root); }
  fs::path write(const std::string& relative, const std::string& bytes) {
    fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

// Answers the context with this workspace and every publication with ok.
Respond hosted(std::string cwd) {
  // Keeps its own copy of cwd, since the function is called from the backend long after hosted has
  // returned.
  return [cwd](const Value& r) {
    if (r.find("type")->as_string() == "attachmentContext") {
      Value out = answer(r, R"({"nativeSessionId":"native-1","source":null})");
      // Set as a value and not pasted into the JSON text, so the path needs no escaping.
      out.as_object().set("cwd", Value(cwd));
      return std::vector{out};
    }
    // The extra member lets a test see that the backend's reply is merged into the result of
    // attach.
    return std::vector{answer(r, R"({"stored":true})")};
  };
}

struct Attached {
  std::string outcome;  // the result's compact text, or the error's message
  std::vector<std::string> sent;
};

// Runs one attach on a fresh service with a backend that accepts. The list of sent requests shows
// how far it got: none if refused at once, one if it stopped after the context, two if it was
// published.
Attached attach(const std::string& cwd, std::string path, std::string session = std::string(kSession),
                bool overwrite = false) {
  auto service = std::make_shared<Attachments>();
  return run([](std::shared_ptr<Attachments> s, std::string cwd, std::string path, std::string session,
                bool overwrite) -> asio::awaitable<Attached> {
    auto connecting = connect(s, hosted(cwd));
    auto seen = co_await std::move(connecting);
    auto attaching = s->attach(std::move(path), std::move(session), overwrite);
    auto result = co_await std::move(attaching);
    s->connected(nullptr);
    co_return Attached{result ? base::json::write_compact(*result) : result.error().message(), seen->all()};
  }(service, cwd, std::move(path), std::move(session), overwrite));
}

TEST(AttachmentsAttach, CopiesIntoTheOutboxAndAnnouncesTheFile) {
  Workspace ws;
  const std::string bytes = "%PDF-1.4 report";
  ws.write("docs/r.pdf", bytes);
  // The session is given in braces and capitals; both requests must carry it in plain lower case.
  auto got = attach(ws.root.string(), (ws.root / "docs/r.pdf").string(), "{0F8FAD5B-D9CB-469F-A165-70867728950E}");
  ASSERT_EQ(got.sent.size(), 2u) << got.outcome;
  const std::string digest = base::encode::hex_encode(base::encode::sha256(std::string_view(bytes)));
  const std::string published = (ws.root / ".outbox/r.pdf").string();
  auto publish = test::parse(got.sent[1]);
  // The id is random, so it is removed before the whole message is compared as text, which checks
  // member order as well.
  publish.as_object().erase("id");
  EXPECT_EQ(base::json::write_compact(publish),
            R"({"type":"attachmentPublish","sessionId":")" + std::string(kSession) +
                R"(","nativeSessionId":"native-1","file":{"type":"resource_link","uri":"file://)" + published +
                R"(","name":"r.pdf","mimeType":"application/pdf","size":15,"sha256":")" + digest + R"("}})");
  // The context request must also use the normalised session, not the text the caller gave.
  EXPECT_EQ(test::parse(got.sent[0]).find("sessionId")->as_string(), kSession);
  auto outcome = test::parse(got.outcome);
  // text is added by the service and stored comes from the backend's reply, so both must be
  // present in one result.
  EXPECT_EQ(outcome.find("text")->as_string(), "Copied and shared `.outbox/r.pdf`.");
  EXPECT_EQ(outcome.find("stored")->as_bool(), true);

  // Already in the outbox: shared in place.
  auto again = attach(ws.root.string(), published);
  // Without "Copied": a file that already lies in the outbox is not duplicated under a second
  // name.
  EXPECT_EQ(test::parse(again.outcome).find("text")->as_string(), "Shared `.outbox/r.pdf`.");
}

TEST(AttachmentsAttach, RefusesBeforeTheFileIsRead) {
  Workspace ws;
  ws.write("a.txt", "x");
  fs::create_directory(ws.root / "dir");
  fs::create_directory_symlink(ws.root / "dir", ws.root / "link");
  ws.write("dir/b.txt", "y");
  // As with the confined open, a blocking open of this FIFO would hang, since nothing writes to
  // it.
  ASSERT_EQ(::mkfifo((ws.root / "fifo").c_str(), 0600), 0);
  const std::string root = ws.root.string();
  struct Case {
    std::string path, session, error;
  } cases[] = {
      {root + "/a.txt", "not-a-uuid", "Expected platform session UUID"},
      {"a.txt", std::string(kSession), "File path must be absolute"},
      {root + "/missing", std::string(kSession), "No such file or directory"},
      {root + "/dir", std::string(kSession), "Unexpected file kind"},
      {root + "/fifo", std::string(kSession), "Unexpected file kind"},
  };
  for (const auto& c : cases) {
    auto got = attach(root, c.path, c.session);
    // Only the start is compared, because an error may carry more detail after the expected words.
    EXPECT_TRUE(got.outcome.starts_with(c.error)) << c.path << ": " << got.outcome;
    // The session check comes before the backend is asked; the others after the context only.
    EXPECT_EQ(got.sent.size(), c.session == kSession ? 1u : 0u) << c.path;
  }
  // A symlinked path is resolved first: the target is shared under its own name.
  auto linked = attach(root, root + "/link/b.txt");
  // b.txt is reached through a linked directory, which the confined open alone would refuse. It
  // works because the path is resolved before the file is opened.
  EXPECT_EQ(test::parse(linked.outcome).find("text")->as_string(), "Copied and shared `.outbox/b.txt`.");
}

TEST(AttachmentsAttach, FiftyMebibytesAreTheLimit) {
  Workspace ws;
  {
    std::ofstream out(ws.root / "big.bin", std::ios::binary);
    // 50 * 1024 * 1024 is 52428800. Seeking to one less and writing one byte gives a file of
    // exactly that size without writing the rest.
    out.seekp(52'428'800 - 1);
    out.put('z');
  }
  auto accepted = attach(ws.root.string(), (ws.root / "big.bin").string());
  ASSERT_EQ(accepted.sent.size(), 2u) << accepted.outcome;
  EXPECT_NE(accepted.sent[1].find(R"("size":52428800,)"), std::string::npos);
  // The copy must have the full length, although the source is almost entirely a hole.
  EXPECT_EQ(fs::file_size(ws.root / ".outbox/big.bin"), 52'428'800u);
  // One byte more is refused after the context request but before anything is published, so only
  // one request is sent.
  fs::resize_file(ws.root / "big.bin", 52'428'801);
  auto refused = attach(ws.root.string(), (ws.root / "big.bin").string());
  EXPECT_EQ(refused.outcome, "Expected file at most 50 MiB");
  EXPECT_EQ(refused.sent.size(), 1u);
}

TEST(AttachmentsAttach, AFileOfManyChunksIsHashedSniffedAndCopiedWhole) {
  Workspace ws;
  // Over a mebibyte of varied bytes, its length no multiple of any read size, a PNG head first.
  std::string bytes = "\x89PNG\r\n\x1a\n";
  // Grows to 1048576 + 4099 = 1052675 bytes, an odd length, so reads of an even size end in a
  // partial chunk. i * 131 alone would repeat every 256 bytes and hide swapped or repeated chunks;
  // adding i / 977 shifts the pattern as it goes.
  for (std::size_t i = 0; bytes.size() < (1u << 20) + 4099; ++i) bytes += static_cast<char>((i * 131 + i / 977) & 0xff);
  ws.write("img/big.png", bytes);
  auto got = attach(ws.root.string(), (ws.root / "img/big.png").string());
  ASSERT_EQ(got.sent.size(), 2u) << got.outcome;
  // Computed here in one piece over the source bytes, to be compared with the digest the service
  // announces.
  const std::string digest = base::encode::hex_encode(base::encode::sha256(std::string_view(bytes)));
  const Value publish = test::parse(got.sent[1]);
  const Value* file = publish.find("file");
  // Stops the test before the pointer is used.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->find("size")->as_number().text(), std::to_string(bytes.size()));
  EXPECT_EQ(file->find("sha256")->as_string(), digest);
  // The type depends on the first eight bytes only, so later chunks must not change it.
  EXPECT_EQ(file->find("mimeType")->as_string(), "image/png");
  std::ifstream copy(ws.root / ".outbox/big.png", std::ios::binary);
  // Compares the content as well as the digest, because the right hash could be announced beside a
  // damaged copy.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), bytes);
}

// A file the kernel calls regular but that is a view of the process (its own memory): refused
// before anything is read, that refusal wins over every later failure, and no copy stays behind.
TEST(AttachmentsAttach, ASystemFileRefusalOutranksLaterFailuresAndLeavesNoCopy) {
  Workspace ws;
  fs::create_directory(ws.root / "linked");
  fs::create_directory(ws.root / "elsewhere");
  // This workspace's outbox is a link, which would normally give the "not a confined directory"
  // error and, if followed, put a file into elsewhere.
  fs::create_directory_symlink(ws.root / "elsewhere", ws.root / "linked/.outbox");
  // The first three contexts each hold a later failure: no workspace, a missing one and a linked
  // outbox. The last is sound, so there the refusal of the file itself is all that stops the
  // attach.
  struct Case {
    std::string context;
  } cases[] = {
      {R"({"nativeSessionId":"n"})"},
      {R"({"nativeSessionId":"n","cwd":")" + (ws.root / "missing").string() + R"("})"},
      {R"({"nativeSessionId":"n","cwd":")" + (ws.root / "linked").string() + R"("})"},
      {R"({"nativeSessionId":"n","cwd":")" + ws.root.string() + R"("})"},
  };
  for (const auto& c : cases) {
    auto service = std::make_shared<Attachments>();
    auto got = run([](std::shared_ptr<Attachments> s, std::string context) -> asio::awaitable<Attached> {
      auto connecting = connect(s, [context](const Value& r) { return std::vector{answer(r, context)}; });
      auto seen = co_await std::move(connecting);
      auto attaching = s->attach("/proc/self/mem", std::string(kSession), false);
      auto result = co_await std::move(attaching);
      s->connected(nullptr);
      co_return Attached{result ? base::json::write_compact(*result) : result.error().message(), seen->all()};
    }(service, c.context));
    EXPECT_EQ(got.outcome, bridge::attachments::kSystemFileRefusal) << c.context;
    // The context was asked for, but no publication followed.
    EXPECT_EQ(got.sent.size(), 1u) << c.context;
  }
  // The outbox may be absent or empty; either way no partial copy remains.
  EXPECT_TRUE(!fs::exists(ws.root / ".outbox") || fs::is_empty(ws.root / ".outbox"));
  EXPECT_TRUE(fs::is_empty(ws.root / "elsewhere"));
}

TEST(AttachmentsAttach, TheContextDecidesTheRoad) {
  Workspace ws;
  ws.write("a.txt", "x");
  // A source picks the road before the workspace is looked at. An unknown one, even the number 7,
  // is refused and not treated as absent, while slack gets as far as needing a destination.
  // Without a source the workspace is required, and a cwd that is no string counts as missing.
  struct Case {
    std::string context, error;
  } cases[] = {
      {R"({"source":"teams"})", "External session has no active attachment plugin"},
      {R"({"source":7})", "External session has no active attachment plugin"},
      {R"({"source":"slack","nativeSessionId":"n"})", "No active attachment destination at invocation"},
      {R"({"nativeSessionId":"n"})", "Missing session workspace"},
      {R"({"cwd":7})", "Missing session workspace"},
  };
  for (const auto& c : cases) {
    auto service = std::make_shared<Attachments>();
    auto outcome = run([](std::shared_ptr<Attachments> s, std::string context, std::string path) -> asio::awaitable<std::string> {
      // The backend gives the same context for any request, which is enough because none of these
      // cases reaches a publication.
      auto connecting = connect(s, [context](const Value& r) { return std::vector{answer(r, context)}; });
      co_await std::move(connecting);
      std::string session(kSession);
    auto attaching = s->attach(path, std::move(session), false);
      auto result = co_await std::move(attaching);
      s->connected(nullptr);
      co_return result ? "ok" : result.error().message();
    }(service, c.context, (ws.root / "a.txt").string()));
    EXPECT_EQ(outcome, c.error) << c.context;
  }
}

}  // namespace
}  // namespace bridge::attachments
