/*
 * Starts the application with the test assets and drives its page by sending wrapped JavaScript
 * through call_js, with arguments and results crossing as JSON text. The waiting methods keep the
 * application's loop turning on the calling thread instead of just sleeping, so the page can make
 * progress meanwhile. PageServer stands apart from this: its own thread serves one connection at a
 * time until the destructor stops it.
 */
#include "support/harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "desktop/lib/run.hpp"

const desktop::assets::TableData& quellan_test_assets();

namespace desktop::testing {

namespace {
// The page turns the result into JSON text itself, so values cross as the page sees them.
std::string wrap(const std::string& body) {
  // The inner function lets `body` use return and await freely. A body that returns nothing gives
  // undefined, which has no JSON text, so it is sent as null.
  return "const __result = await (async () => {\n" + body +
         "\n})();\nreturn JSON.stringify(__result === undefined ? null : __result);";
}
}  // namespace

Harness::Harness(std::vector<std::string> args, std::function<void(shell::Builder&)> customize,
                 std::function<void(context::AppContext&)> adjust) {
  auto builder = lib::make_builder();
  // Both hooks run before prepare_network, which therefore works on the context and builder the
  // test has already changed.
  if (customize) customize(builder);
  auto context = lib::build_context(quellan_test_assets());
  if (adjust) adjust(context);
  auto prepared = lib::prepare_network(context, builder);
  // Thrown rather than asserted, because GoogleTest's fatal assertions cannot be used in a
  // constructor.
  if (!prepared) throw std::runtime_error(prepared.error());
  app_ = shell::Application::start(std::move(context), std::move(builder), std::move(args));
}

Harness::~Harness() = default;

void Harness::wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // A fatal assertion leaves only this function: the calling test carries on unless it checks for
  // the failure itself.
  ASSERT_TRUE(app_->iterate_until(done, timeout)) << "timed out";
}

base::json::Value Harness::js(const std::string& body, const base::json::Value& args) {
  auto result = app_->call_js(wrap(body), base::json::write_compact(args), std::chrono::seconds(60));
  EXPECT_TRUE(result) << result.error();
  // EXPECT does not stop the function, so this return keeps the code below from reading a missing
  // result.
  if (!result) return {};
  auto parsed = base::json::parse(*result);
  EXPECT_TRUE(parsed) << *result;
  return parsed ? *parsed : base::json::Value();
}

void Harness::wait_js(const std::string& body, const base::json::Value& expected, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto result = app_->call_js(wrap(body), "{}", std::chrono::seconds(30));
    // A failed call or an unreadable answer counts as "not yet" and is tried again, since the page
    // may still be loading.
    if (result) {
      auto parsed = base::json::parse(*result);
      if (parsed && *parsed == expected) return;
    }
    // Checked after an attempt, so the body runs at least once, even with a zero timeout.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "page never answered " << base::json::write_compact(expected)
                                                          << " to " << body;
    // The condition never holds, so this simply runs the loop for 50 ms between attempts.
    app_->iterate_until([] { return false; }, std::chrono::milliseconds(50));
  }
}

void Harness::wait_ready() { wait_js("return !!(window.testPage && window.testPage.ready);", true); }

base::json::Value Harness::invoke(const std::string& command, const base::json::Value& args) {
  // A rejected command is caught in the page and comes back as `err`, so it does not fail the
  // test. A command that resolves to undefined gives {}, because JSON.stringify leaves such a key
  // out.
  return js(R"(const a = JSON.parse(argsJson);
try { return { ok: await window.__QUELLAN_IPC__.invoke(a.cmd, a.args) }; } catch (e) { return { err: e }; })",
            base::json::Object{{"cmd", command}, {"args", args}});
}

base::json::Value Harness::page_events() { return js("return window.testPage.events;"); }

std::string work_dir() {
  const char* dir = std::getenv("QUELLAN_TEST_WORK");
  return dir ? dir : "/tmp";
}

PageServer::PageServer(std::string body) : body_(std::move(body)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one, and getsockname reads it back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket and the port are set, because the thread uses the listener at
  // once.
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms limit bounds how long an idle server takes to notice stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      // Counted on accept, so a client that connects and sends nothing is included.
      ++connections_;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the headers. A client that closes or stays silent for
      // 2 seconds is sent the page all the same.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\n\r\n" + body_;
      [[maybe_unused]] auto w = ::write(fd, response.data(), response.size());
      ::close(fd);
    }
  });
}

PageServer::~PageServer() {
  // The order matters: the thread polls listener_ until it is joined, and a descriptor closed
  // earlier could be reused by someone else in the meantime.
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

}  // namespace desktop::testing
