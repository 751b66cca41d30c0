// The program's own embedded frontend in the real shell (not the test page), against the fake
// backend on 127.0.0.1: sign-in from nothing, a sign-in link handed over by a second launch, the
// policy refusing the roster load, and the menu's Settings only once a session exists; the page's
// start-up script running under the policy that lists its hash.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "desktop/lib/run.hpp"
#include "support/account_backend.hpp"
#include "support/harness.hpp"

extern char** environ;
const desktop::assets::TableData& quellan_main_assets();

namespace desktop::testing {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// The shell as `run` builds it, with the program's asset table.
class Program {
 public:
  Program() {
    auto builder = lib::make_builder();
    auto context = lib::build_context(quellan_main_assets());
    auto prepared = lib::prepare_network(context, builder);
    if (!prepared) throw std::runtime_error(prepared.error());
    app_ = shell::Application::start(std::move(context), std::move(builder), {});
  }
  shell::Application& app() { return *app_; }

  // The page's answer to `expression` (a JSON-able value), or null while the page cannot answer.
  Value eval(const std::string& expression) {
    auto result = app_->call_js("return JSON.stringify(" + expression + ");", "{}", std::chrono::seconds(30));
    if (!result) return {};
    return base::json::parse(*result).value_or(Value());
  }
  // Waits until `predicate` (a JS expression) holds; fails with the page's text otherwise.
  void wait_until(const std::string& predicate, std::chrono::seconds timeout = std::chrono::seconds(90)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (eval("!!(" + predicate + ")") != Value(true)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "never held: " << predicate << "\npage text: " << base::json::write_compact(eval(kText));
      app_->iterate_until([] { return false; }, std::chrono::milliseconds(50));
    }
  }
  // Runs the loop for a while so that anything the page would do has happened.
  void settle(std::chrono::milliseconds span) { app_->iterate_until([] { return false; }, span); }

  static constexpr const char* kText = "document.body ? document.body.innerText : ''";

 private:
  std::unique_ptr<shell::Application> app_;
};

constexpr const char* kSettingsTitle =
    "(document.querySelector('[role=dialog][aria-label=Settings] h2') || {}).textContent || null";

TEST(FrontendProgram, SignInLinkMintsAKeyThenThePolicyRefusesTheRoster) {
  AccountBackend backend;
  const fs::path home = fs::path(work_dir()) / "credential-home";
  fs::create_directories(home);
  ::setenv("VRELL_HOME", home.c_str(), 1);
  std::ofstream(home / "config") << "VRELL_API_BASE=" << backend.agents_base() << "\n";

  Program p;
  p.wait_until("document.body && document.body.innerText.includes('Sign in with your Quellan account to see your agents.')");

  // Before sign-in the menu's Settings opens nothing.
  p.app().menu_event("menu:open-settings");
  p.settle(std::chrono::milliseconds(500));
  EXPECT_EQ(p.eval(kSettingsTitle), Value(nullptr));

  const std::string bin = std::string(VRELL_BIN_DIR) + "/quellan-desktop";
  const char* argv[] = {bin.c_str(), "quellan://auth#token=t1", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int wstatus = -1;
  ASSERT_TRUE(p.app().iterate_until([&] { return ::waitpid(pid, &wstatus, WNOHANG) == pid; }, std::chrono::seconds(60)));
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);

  // The policy allows no connection to 127.0.0.1, so the roster load never leaves the page.
  const std::string host = "127.0.0.1:" + std::to_string(backend.port());
  p.wait_until("document.body.innerText.includes(\"The app couldn't reach the server\") && document.body.innerText.includes('" +
               host + "')");
  Value seen = backend.requests();
  ASSERT_TRUE(seen.is_array()) << base::json::write_compact(seen);
  std::vector<std::string> paths;
  for (const Value& r : seen.as_array()) paths.push_back(r.find("path")->as_string());
  EXPECT_EQ(paths, std::vector<std::string>{"/api/keys"});
  ASSERT_FALSE(seen.as_array().empty());
  EXPECT_EQ(*seen.as_array()[0].find("authorization"), Value("Bearer t1"));
  std::ifstream config(home / "config");
  std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("VRELL_API_KEY=sk-minted-t1"), std::string::npos) << text;

  p.app().menu_event("menu:open-settings");
  p.wait_until(std::string(kSettingsTitle) + " === 'General'");
}

TEST(FrontendProgram, TheStartUpScriptRunsUnderThePolicyThatListsItsHash) {
  const fs::path home = fs::path(work_dir()) / "start-script-home";
  fs::create_directories(home);
  ::setenv("VRELL_HOME", home.c_str(), 1);

  Program p;
  const auto& context = p.app().handle().context();
  // The page's policy: the global script hashes and one of the page's own, that of its only
  // inline script.
  auto served = assets::serve(context.assets, "/", context.csp);
  ASSERT_TRUE(served && served->csp) << (served ? "no policy" : served.error());
  const std::string& page = served->bytes;
  const auto open = page.find("<script>");
  ASSERT_NE(open, std::string::npos);
  const auto close = page.find("</script>", open);
  const std::string inline_hash =
      "'sha256-" + base::encode::base64_encode(base::encode::sha256(page.substr(open + 8, close - open - 8))) + "'";
  EXPECT_EQ(page.find("<script>", close), std::string::npos);
  const auto hashes = context.assets.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), context.assets.csp_hashes("/favicon.ico").size() + 1);
  EXPECT_EQ(hashes.back().source, inline_hash);
  EXPECT_NE(served->csp->find("script-src 'self' "), std::string::npos) << *served->csp;
  EXPECT_NE(served->csp->find(inline_hash), std::string::npos) << *served->csp;

  // With a dark theme stored, the reloaded page's start-up script applies it and the app runs.
  p.wait_until("document.body && document.body.innerText.includes('Sign in with your Quellan account to see your agents.')");
  EXPECT_EQ(p.eval("document.documentElement.dataset.startAppearance"), Value("light"));
  p.eval("(localStorage.setItem('desktop-ng-theme', 'dark'), location.reload(), 0)");
  p.wait_until("document.documentElement.dataset.startAppearance === 'dark' && document.body &&"
               " document.body.innerText.includes('Sign in with your Quellan account to see your agents.')");
  EXPECT_EQ(p.eval("document.documentElement.style.colorScheme"), Value("dark"));
  // The policy is in force: an inline script it does not list never runs.
  p.eval("(() => { const s = document.createElement('script'); s.textContent = 'window.injected = 1'; document.head.append(s); return 0; })()");
  p.settle(std::chrono::milliseconds(300));
  EXPECT_EQ(p.eval("typeof window.injected"), Value("undefined"));
}

}  // namespace
}  // namespace desktop::testing
