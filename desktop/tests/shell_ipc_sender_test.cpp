// Who may reach the IPC: requests the app's own page did not send (a framed page's image, no-cors
// fetch, frame navigation and blob frame; a form-like post from the app's own origin; a bodiless
// call) run no command, while the page's own calls keep working. The real window and test page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "base/json/json.hpp"
#include "support/harness.hpp"

namespace desktop::testing {
namespace {

namespace fs = std::filesystem;
using base::json::Array;
using base::json::Object;
using base::json::Value;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The commands that reached the program's own handler, in order.
struct Reached {
  std::mutex mutex;
  std::vector<std::string> commands;
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::move(commands);
  }
};

// The program's builder with its handler wrapped to record what reaches it; frames from this
// test's own servers on 127.0.0.1 stand in for the agent-hosting domain the policy lets in.
std::unique_ptr<Harness> harness(std::shared_ptr<Reached> reached,
                                 std::function<void(context::AppContext&)> also = {}) {
  auto customize = [reached](shell::Builder& b) {
    auto inner = b.invoke_handler;
    b.invoke_handler = [inner, reached](shell::AppHandle& app, shell::Invocation& inv) {
      {
        std::lock_guard lock(reached->mutex);
        reached->commands.push_back(inv.command);
      }
      return inner(app, inv);
    };
  };
  auto adjust = [also](context::AppContext& c) {
    auto at = c.csp.find("frame-src ");
    ASSERT_NE(at, std::string::npos);
    c.csp.insert(at + 10, "http://127.0.0.1:* ");
    if (also) also(c);
  };
  return std::make_unique<Harness>(std::vector<std::string>{}, customize, adjust);
}

fs::path signed_in_home() {
  fs::path home = fs::path(work_dir()) / "credential-home";
  fs::create_directories(home);
  ::setenv("VRELL_HOME", home.c_str(), 1);
  std::ofstream(home / "config") << "VRELL_API_BASE=http://127.0.0.1:9/agents\nVRELL_API_KEY=kept-key\n";
  std::ofstream(home / "agent-key.json") << "{}";
  return home;
}

// A signed-in user's credential files and the window, ready, with nothing recorded yet.
struct SignedInWindow {
  SignedInWindow() : home(signed_in_home()), config(read(home / "config")), h(harness(reached)) {
    h->wait_ready();
    reached->take();
  }
  fs::path home;
  std::string config;
  std::shared_ptr<Reached> reached = std::make_shared<Reached>();
  std::unique_ptr<Harness> h;
};

// The attacker's page tells the top page "done" once its requests were answered.
constexpr const char* kDone = "top.postMessage('done', '*')";

struct Attack {
  const char* name;
  std::string page;  // served to the frame
};

std::vector<Attack> attacks() {
  const std::string done = kDone;
  return {
      {"image", "<img src=\"ipc://localhost/logout\" onload=\"" + done + "\" onerror=\"" + done + "\">"},
      {"no-cors GET fetch",
       "<script>fetch('ipc://localhost/runner_disable', { mode: 'no-cors' }).finally(() => " + done + ");</script>"},
      {"no-cors POST fetch",
       "<script>fetch('ipc://localhost/logout', { mode: 'no-cors', method: 'POST', body: '{}' })"
       ".finally(() => " + done + ");</script>"},
      {"frame navigation", "<iframe src=\"ipc://localhost/mac_sharing_disable\" onload=\"" + done + "\"></iframe>"},
      {"blob frame",
       "<script>const html = '<img src=ipc://localhost/logout alt=done title=* "
       "onload=top.postMessage(this.alt,this.title) onerror=top.postMessage(this.alt,this.title)>';"
       "const f = document.createElement('iframe');"
       "f.src = URL.createObjectURL(new Blob([html], { type: 'text/html' }));"
       "document.body.appendChild(f);</script>"},
      {"preflighted POST from the frame",
       "<script>fetch('ipc://localhost/logout', { method: 'POST', headers: { 'Content-Type': 'application/json' },"
       " body: '{}' }).catch(() => {}).finally(() => " + done + ");</script>"},
  };
}

// Frames `url` in the app's page as the inspector frames an agent's desktop, then waits for the
// framed page's "done".
constexpr const char* kFrame = R"(const a = JSON.parse(argsJson);
const done = new Promise((resolve) => {
  const on = (e) => { if (e.data === 'done') { window.removeEventListener('message', on); resolve('done'); } };
  window.addEventListener('message', on);
});
const f = document.createElement('iframe');
if (a.sandbox !== null) f.setAttribute('sandbox', a.sandbox);
f.src = a.url;
document.body.appendChild(f);
const result = await Promise.race([done, new Promise((r) => setTimeout(() => r('no answer'), 30000))]);
f.remove();
return result;)";

TEST(ShellIpcSender, FramedPagesReachNoCommandAndTheUserStaysSignedIn) {
  SignedInWindow w;
  const fs::path& home = w.home;
  const std::string& config = w.config;
  auto& reached = w.reached;
  auto& h = w.h;
  for (const auto& attack : attacks()) {
    for (const Value& sandbox : {Value(), Value("allow-scripts allow-same-origin")}) {
      SCOPED_TRACE(std::string(attack.name) + (sandbox.is_null() ? "" : " (sandboxed)"));
      PageServer server("<!doctype html><html><body>" + attack.page + "</body></html>");
      std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
      EXPECT_EQ(h->js(kFrame, Object{{"url", url}, {"sandbox", sandbox}}), Value("done"));
      EXPECT_EQ(reached->take(), std::vector<std::string>{});
      EXPECT_EQ(read(home / "config"), config);
      EXPECT_TRUE(fs::exists(home / "agent-key.json"));
      signed_in_home();
    }
  }
  // The page's own calls still run.
  Value status = h->invoke("auth_status");
  ASSERT_NE(status.find("ok"), nullptr) << base::json::write_compact(status);
  EXPECT_EQ(*status.find("ok")->find("signed_in"), Value(true));
}

// Requests from the app's own page that lack the IPC's form: a GET, a post a form could send
// (no preflight), a call without a body or with one that is not a JSON object.
TEST(ShellIpcSender, TheAppsOwnOriginStillNeedsThePreflightedFormAndAJsonBody) {
  SignedInWindow w;
  const fs::path& home = w.home;
  const std::string& config = w.config;
  auto& reached = w.reached;
  auto& h = w.h;
  const std::string refused = "Command logout not allowed by ACL";
  const std::string not_object = "invalid args for command `logout`: the arguments are not a JSON object";
  struct Row {
    const char* name;
    Value init;
    std::string answer;
  };
  const Row rows[] = {
      {"GET", Object{}, refused},
      {"text/plain POST", Object{{"method", "POST"}, {"body", "{}"}}, refused},
      {"form POST", Object{{"method", "POST"}, {"body", "a=1"},
                           {"headers", Object{{"Content-Type", "application/x-www-form-urlencoded"}}}}, refused},
      {"JSON POST without a body", Object{{"method", "POST"}, {"headers", Object{{"Content-Type", "application/json"}}}},
       not_object},
      {"JSON POST with an array", Object{{"method", "POST"}, {"body", "[]"},
                                         {"headers", Object{{"Content-Type", "application/json"}}}}, not_object},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Value answer = h->js(R"(const a = JSON.parse(argsJson);
const r = await fetch('ipc://localhost/logout', a.init);
return { status: r.status, body: await r.json() };)",
                         Object{{"init", row.init}});
    EXPECT_EQ(answer, (Value(Object{{"status", 400}, {"body", row.answer}})));
  }
  // Plugin commands read a JSON object too.
  EXPECT_EQ(h->js(R"(const r = await fetch('ipc://localhost/plugin:app|name', { method: 'POST',
  headers: { 'Content-Type': 'application/json' } });
return { status: r.status, body: await r.json() };)"),
            (Value(Object{{"status", 400}, {"body", "invalid args for command `plugin:app|name`: the arguments are not a JSON object"}})));
  EXPECT_EQ(read(home / "config"), config);
  std::vector<std::string> commands = reached->take();
  EXPECT_EQ(commands, std::vector<std::string>{});
  // The page's own form: a preflighted JSON post of an object, even an empty one.
  EXPECT_EQ(h->invoke("is_auto_update_supported"), (Value(Object{{"ok", true}})));
  EXPECT_EQ(h->invoke("plugin:app|name"), (Value(Object{{"ok", h->context().package.name}})));
}

// A page can post a body of any size, and a call's body is held whole: past the limit the call is
// refused before anything runs, and the window keeps answering.
TEST(ShellIpcSender, ABodyPastTheLimitRunsNoCommand) {
  signed_in_home();
  auto reached = std::make_shared<Reached>();
  auto window = harness(reached, [](context::AppContext& c) { c.ipc_body_limit = std::size_t{1} << 20; });
  Harness& h = *window;
  h.wait_ready();
  reached->take();
  constexpr const char* kPost = R"(const a = JSON.parse(argsJson);
const body = JSON.stringify({ pad: 'x'.repeat(a.size - 10) });
const r = await fetch('ipc://localhost/' + a.command, { method: 'POST', body,
  headers: { 'Content-Type': 'application/json' } });
return { size: body.length, status: r.status, body: await r.json() };)";
  // Over the limit by one byte, and far over it.
  for (int size : {(1 << 20) + 1, 8 << 20}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(h.js(kPost, Object{{"command", "logout"}, {"size", size}}),
              (Value(Object{{"size", size},
                            {"status", 400},
                            {"body", "invalid args for command `logout`: the request is larger than 1 MiB"}})));
    EXPECT_EQ(reached->take(), std::vector<std::string>{});
  }
  // Right at the limit the call runs.
  Value at = h.js(kPost, Object{{"command", "is_auto_update_supported"}, {"size", 1 << 20}});
  EXPECT_EQ(*at.find("status"), Value(200)) << base::json::write_compact(at);
  EXPECT_EQ(reached->take(), std::vector<std::string>{"is_auto_update_supported"});
}

}  // namespace
}  // namespace desktop::testing
