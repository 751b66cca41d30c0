// The shell in this process with its real window and the test page, the page's own JavaScript
// driving IPC, plugins, the content-security policy, the menu, deep links and notifications.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json/json.hpp"
#include "desktop/commands/command_table.hpp"
#include "desktop/lib/run.hpp"
#include "support/harness.hpp"

// posix_spawnp hands this environment to dbus-monitor, which finds the session bus through it, so
// the monitor listens on the bus this process uses.
extern char** environ;
// Declared in the global namespace, where its definition has to be as well; one test below builds
// a context from it directly, without a window.
const desktop::assets::TableData& quellan_test_assets();

namespace desktop::testing {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// Both helpers build the one-key object that invoke answers with. Comparing the whole object
// checks the outcome and its value together, so a success can't pass for a refusal that has the
// same text.
Value err(std::string text) { return Object{{"err", std::move(text)}}; }
Value ok(Value v) { return Object{{"ok", std::move(v)}}; }

// A file that can't be opened reads as an empty string. The polling loops below rely on that,
// since the file they watch may not exist until another process first writes to it.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ShellIpc, RoutesTheOwnCommandsByExactName) {
  // Rows with a body answer their own texts (tested beside them); a closed local port keeps the
  // account rows off the network.
  ::setenv("VRELL_AGENTS_API_BASE", "http://127.0.0.1:9/agents", 1);
  // For these commands the test only rules out the two generic texts, "not available in this
  // build" and "not found". A command outside this set must answer exactly as computed further
  // down, so giving one a body means adding its name here.
  const std::set<std::string> built = {"get_network_settings", "save_network_settings", "auth_status", "save_api_key",
                                       "save_api_base", "logout", "acp_credentials", "start_login", "mint_api_key",
                                       "chrome_extension_export", "runner_status", "runner_prepare",
                                       "runner_enable",   "runner_disable",        "runner_logs"};
  Harness h;
  h.wait_ready();
  for (const auto& command : commands::kCommands) {
    // Mac sharing's commands have bodies of their own (desktop/tests/mac_sharing.test.mjs).
    if (command.name.starts_with("mac_sharing_")) continue;
    // Builds the smallest arguments that pass the checks, so the answer is about the command
    // itself: an empty object for an object argument, "x" for the other required ones.
    Object args;
    for (const auto& arg : command.args) {
      // Arguments without a key and optional strings are left out, because a call without them is
      // still valid.
      if (arg.key.empty() || arg.type == commands::ArgType::OptionalString) continue;
      args.set(std::string(arg.key), arg.type == commands::ArgType::Object ? Value(Object{}) : Value("x"));
    }
    SCOPED_TRACE(std::string(command.name));
    if (built.contains(std::string(command.name))) {
      Value answer = h.invoke(std::string(command.name), args);
      EXPECT_NE(answer, err(std::string(command.name) + " is not available in this build"));
      EXPECT_NE(answer, err("Command " + std::string(command.name) + " not found"));
      continue;
    }
    // Outside the set, is_auto_update_supported is the one command with a real answer; the others
    // must be known by name and yet say they are unavailable, which is a different text from an
    // unknown name.
    Value expected = command.name == "is_auto_update_supported"
                         ? ok(true)
                         : err(std::string(command.name) + " is not available in this build");
    EXPECT_EQ(h.invoke(std::string(command.name), args), expected);
  }
  // Names are matched without folding case or trimming, and the error repeats the name as sent.
  // The trailing space in "auth_status " is why the next expected text has two spaces before "not
  // found".
  EXPECT_EQ(h.invoke("Auth_Status"), err("Command Auth_Status not found"));
  EXPECT_EQ(h.invoke("auth_status "), err("Command auth_status  not found"));
  EXPECT_EQ(h.invoke("no_such_command"), err("Command no_such_command not found"));
}

TEST(ShellIpc, ArgumentErrorsNameCommandAndKey) {
  Harness h;
  h.wait_ready();
  // Two failures are covered: a missing required key and a value of the wrong JSON type. Keys are
  // matched in camel case, so passing session_token still leaves sessionToken missing. An argument
  // that was supplied correctly, such as agentId or mode, is passed over and the error names the
  // next one that is absent.
  struct Case {
    const char* command;
    Value args;
    const char* error;
  } cases[] = {
      {"save_api_key", Object{}, "invalid args `key` for command `save_api_key`: command save_api_key missing required key key"},
      {"start_login", Object{{"page", 5}}, "invalid args `page` for command `start_login`: invalid type: expected a string"},
      {"mint_api_key", Object{{"session_token", "t"}},
       "invalid args `sessionToken` for command `mint_api_key`: command mint_api_key missing required key sessionToken"},
      {"mac_sharing_publish", Object{{"agentId", "a"}},
       "invalid args `operation` for command `mac_sharing_publish`: command mac_sharing_publish missing required key operation"},
      {"save_network_settings", Object{{"settings", "x"}},
       "invalid args `settings` for command `save_network_settings`: invalid type: expected an object"},
      {"runner_prepare", Object{{"mode", 3}}, "invalid args `mode` for command `runner_prepare`: invalid type: expected a string"},
      {"runner_enable", Object{{"mode", "native"}},
       "invalid args `controlUrl` for command `runner_enable`: command runner_enable missing required key controlUrl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(h.invoke(c.command, c.args), err(c.error));
  }
  // Optional arguments may be null or absent.
  EXPECT_NE(h.invoke("runner_prepare", Object{{"mode", nullptr}}),
            err("invalid args `mode` for command `runner_prepare`: invalid type: expected a string"));
}

TEST(ShellIpc, TwoHundredConcurrentInvokesAreEachAnsweredOnce) {
  Harness h;
  h.wait_ready();
  // The loop starts all 200 calls before awaiting any, so their answers can overlap. Even numbers
  // ask auth_status and odd ones is_auto_update_supported; an answer delivered to the wrong call
  // therefore has the wrong shape and counts as other. A call that is never answered keeps
  // allSettled from finishing.
  Value result = h.js(R"(
const ipc = window.__QUELLAN_IPC__;
const calls = [];
for (let i = 0; i < 200; i++) calls.push(ipc.invoke(i % 2 ? 'is_auto_update_supported' : 'auth_status'));
const settled = await Promise.allSettled(calls);
let now = 0, task = 0, other = 0;
for (let i = 0; i < settled.length; i++) {
  const s = settled[i];
  if (i % 2 && s.status === 'fulfilled' && s.value === true) now++;
  else if (!(i % 2) && s.status === 'fulfilled' && s.value.signed_in === false) task++;
  else other++;
}
return { now, task, other };)");
  // 200 calls split evenly give 100 of each kind. The auth_status half also needs a profile that
  // is not signed in, because the script looks for signed_in === false.
  EXPECT_EQ(result, (Value(Object{{"now", 100}, {"task", 100}, {"other", 0}})));
}

TEST(ShellPlugins, RefusalsAndAllowancesFollowThePermissionTable) {
  // The link among these launch arguments is what get_current must return below; "--other" must
  // not show up in that answer.
  Harness h({"quellan://auth#token=first", "--other"});
  h.wait_ready();
  // The table separates three refusals. "Not allowed by ACL" comes from the permission check, and
  // an unknown plugin gets the same text as a forbidden command. "Not found" means the command
  // passed that check but nothing handles it, as with reveal_item_in_dir. The updater answers that
  // the plugin itself is not found.
  struct Case {
    const char* command;
    Value args;
    Value expected;
  } cases[] = {
      {"plugin:process|exit", Object{{"code", 3}}, err("Command plugin:process|exit not allowed by ACL")},
      {"plugin:clipboard-manager|clear", Object{}, err("Command plugin:clipboard-manager|clear not allowed by ACL")},
      {"plugin:clipboard-manager|read_image", Object{}, err("Command plugin:clipboard-manager|read_image not allowed by ACL")},
      {"plugin:clipboard-manager|write_html", Object{{"html", "<b>x</b>"}},
       err("Command plugin:clipboard-manager|write_html not allowed by ACL")},
      {"plugin:deep-link|register", Object{}, err("Command plugin:deep-link|register not allowed by ACL")},
      {"plugin:deep-link|is_registered", Object{}, err("Command plugin:deep-link|is_registered not allowed by ACL")},
      {"plugin:window|set_title", Object{{"value", "x"}}, err("Command plugin:window|set_title not allowed by ACL")},
      {"plugin:window|close", Object{}, err("Command plugin:window|close not allowed by ACL")},
      {"plugin:opener|open_path", Object{{"path", "/"}}, err("Command plugin:opener|open_path not allowed by ACL")},
      {"plugin:no-such|thing", Object{}, err("Command plugin:no-such|thing not allowed by ACL")},
      {"plugin:app|name", Object{}, ok("Quellan Dev")},
      {"plugin:app|version", Object{}, ok("0.14.0")},
      {"plugin:deep-link|get_current", Object{}, ok(Array{"quellan://auth#token=first"})},
      {"plugin:notification|is_permission_granted", Object{}, ok(true)},
      {"plugin:notification|request_permission", Object{}, ok("granted")},
      {"plugin:updater|check", Object{}, err("plugin updater not found")},
      {"plugin:updater|download_and_install", Object{}, err("plugin updater not found")},
      {"plugin:path|join", Object{}, err("Command plugin:path|join not found")},
      {"plugin:opener|reveal_item_in_dir", Object{}, err("Command plugin:opener|reveal_item_in_dir not found")},
      {"plugin:mirel-identity|dispatch", Object{{"action", Object{{"kind", "invalidate"}}}}, ok(nullptr)},
      {"plugin:talk-audio|start", Object{},
       err("invalid args `channel` for command `start`: command start missing required key channel")},
      {"plugin:talk-audio|stop_playback", Object{}, ok(nullptr)},
      {"plugin:talk-audio|status", Object{}, ok(true)},
      {"plugin:window|internal_toggle_maximize", Object{}, ok(nullptr)},
  };
  // The rows run in order in one shell, with the refused process exit first, so each later answer
  // also shows that the application is still running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(h.invoke(c.command, c.args), c.expected);
  }
  // Whether the test window has focus depends on the desktop it runs on, so only the type of the
  // answer is checked. The assertion has to stop the test on an error answer, because the next
  // line dereferences the result.
  Value focused = h.invoke("plugin:window|is_focused");
  ASSERT_TRUE(focused.find("ok"));
  EXPECT_TRUE(focused.find("ok")->is_bool());
  EXPECT_FALSE(h.app().exited());  // the refused exit never reached the plugin
}

TEST(ShellPlugins, ClipboardTextRoundTrip) {
  Harness h;
  h.wait_ready();
  // The bytes C3 A9 are one accented letter in UTF-8, so the text must survive the trip from page
  // to clipboard and back as UTF-8, not only as ASCII.
  EXPECT_EQ(h.invoke("plugin:clipboard-manager|write_text", Object{{"text", "h\xC3\xA9llo"}}), ok(nullptr));
  EXPECT_EQ(h.invoke("plugin:clipboard-manager|read_text"), ok("h\xC3\xA9llo"));
  // Here the error carries the full plugin command name, whereas the talk-audio row in the test
  // above expects just "start".
  EXPECT_EQ(h.invoke("plugin:clipboard-manager|write_text", Object{}),
            err("invalid args `text` for command `plugin:clipboard-manager|write_text`: command "
                "plugin:clipboard-manager|write_text missing required key text"));
}

TEST(ShellPlugins, OpenUrlHonoursTheScopeAndHandsUrlsToTheDefaultBrowser) {
  // A fake browser registered as the default handler in this test's XDG directories.
  const std::string work = work_dir();
  // Each launch of the fake browser appends its first argument as one line here, so the file is
  // the record of what was really opened.
  const std::string opened = work + "/opened";
  const std::string script = work + "/fake-browser";
  {
    // The enclosing block closes the stream, so the script is completely written before it is made
    // executable and launched.
    std::ofstream s(script);
    s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // XDG_DATA_HOME and XDG_CONFIG_HOME must be set before this test runs, since their values go
  // straight into strings and decide where the handler files are written.
  const std::string data = std::getenv("XDG_DATA_HOME");
  std::filesystem::create_directories(data + "/applications");
  // The %u in Exec passes the URL to the script as its first argument. The stream is a temporary,
  // so the file is flushed and closed at the end of the statement.
  std::ofstream(data + "/applications/fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << script
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
  // Names the fake browser as the default for all three schemes. Both files are in place before
  // the shell starts, so a lookup at any time during the test finds this handler.
  std::ofstream(std::string(std::getenv("XDG_CONFIG_HOME")) + "/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
         "x-scheme-handler/http=fake-browser.desktop\nx-scheme-handler/mailto=fake-browser.desktop\n";

  Harness h;
  h.wait_ready();
  // The refused URL must not reach the browser either; the length check at the end would show it
  // as an extra line.
  EXPECT_EQ(h.invoke("plugin:opener|open_url", Object{{"url", "file:///etc/passwd"}}),
            err("Not allowed to open url file:///etc/passwd"));
  EXPECT_EQ(h.invoke("plugin:opener|open_url", Object{{"url", "https://example.test/a?b=1"}}), ok(nullptr));

  // The link-click script: which clicks it takes over.
  Value taken = h.js(R"(
const cases = [
  { href: 'https://example.test/blank', target: '_blank' },
  { href: 'mailto:someone@example.test', target: '_blank' },
  { href: 'https://example.test/ctrl', ctrlKey: true },
  { href: 'https://example.test/shift', shiftKey: true },
  { href: 'https://example.test/meta', target: '_blank', metaKey: true },
  { href: 'https://example.test/alt', target: '_blank', altKey: true },
  { href: 'https://example.test/middle', target: '_blank', button: 1 },
  { href: 'https://example.test/same-window' },
  { href: 'ftp://example.test/file', target: '_blank' },
];
const taken = [];
for (const c of cases) {
  const a = document.createElement('a');
  a.href = c.href;
  if (c.target) a.target = c.target;
  a.textContent = 'x';
  document.body.appendChild(a);
  let prevented = null;
  const after = (e) => { prevented = e.defaultPrevented; e.preventDefault(); };
  window.addEventListener('click', after);
  a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: c.button || 0,
    ctrlKey: !!c.ctrlKey, shiftKey: !!c.shiftKey, metaKey: !!c.metaKey, altKey: !!c.altKey }));
  window.removeEventListener('click', after);
  a.remove();
  taken.push(prevented);
}
return taken;)");
  // Taken over are the _blank links to https and mailto and the clicks with Ctrl or Shift. Left
  // alone are those with Meta or Alt, the middle button, a plain same-window link and the ftp
  // scheme. The script's own listener first notes whether the click was already prevented, then
  // prevents it itself, so a click left alone can't navigate the test page away.
  EXPECT_EQ(taken, (Value(Array{true, true, true, true, false, false, false, false, false})));
  // One line from the open_url call and four from the clicks that were taken over make five.
  const std::string expected =
      "https://example.test/a?b=1\nhttps://example.test/blank\nmailto:someone@example.test\n"
      "https://example.test/ctrl\nhttps://example.test/shift\n";
  // The browser is a separate process: wait for all five launches to have written.
  h.wait_for([&] { return read_file(opened).size() >= expected.size(); });
  std::string lines = read_file(opened);
  // The launches are separate processes and may write in any order, so each line is searched for
  // instead of comparing the text as a whole.
  for (const char* url : {"https://example.test/a?b=1", "https://example.test/blank", "mailto:someone@example.test",
                          "https://example.test/ctrl", "https://example.test/shift"}) {
    EXPECT_NE(lines.find(std::string(url) + "\n"), std::string::npos) << url;
  }
  // With all five lines present, an equal length leaves no room for a duplicate or for a URL that
  // should have been refused.
  EXPECT_EQ(lines.size(), expected.size()) << lines;
}

TEST(ShellPolicy, InlineScriptsEvalAndForeignConnectionsAreRefused) {
  PageServer server("<html><body>outside</body></html>");
  Harness h;
  h.wait_ready();
  EXPECT_EQ(h.js("return window.inlineRan === true;"), Value(true));
  // The listener is registered before the script is appended, so the violation can't be missed. An
  // inline script that was allowed would run during appendChild, so domRan is already settled when
  // it is read.
  Value dom = h.js(R"(
const violation = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
  (e) => resolve(e.violatedDirective), { once: true }));
const s = document.createElement('script');
s.textContent = 'window.domRan = true;';
document.head.appendChild(s);
return { directive: await violation, ran: window.domRan === true };)");
  // Browsers report a blocked script element under the narrower name script-src-elem, even when
  // the policy text only spells out script-src.
  EXPECT_EQ(dom, (Value(Object{{"directive", "script-src-elem"}, {"ran", false}})));
  Value evaluated = h.js("try { eval('1 + 1'); return 'ran'; } catch (e) { return e.name; }");
  EXPECT_EQ(evaluated, Value("EvalError"));
  // A fetch blocked by the policy and one that fails on the network both reject with TypeError, so
  // the name alone doesn't prove a refusal. The server's connection count at the end does: zero
  // means that nothing left the page.
  Value fetched = h.js(R"(const a = JSON.parse(argsJson);
try { await fetch('http://127.0.0.1:' + a.port + '/'); return 'fetched'; } catch (e) { return e.name; })",
                       Object{{"port", server.port()}});
  EXPECT_EQ(fetched, Value("TypeError"));
  // Another round trip through the page before counting.
  EXPECT_EQ(h.invoke("is_auto_update_supported"), ok(true));
  EXPECT_EQ(server.connections(), 0);
}

TEST(ShellPolicy, ServedHeaderIsThePolicyWithTheScriptHashes) {
  Harness h;
  h.wait_ready();
  // The policy in force, as a violation reports it.
  std::string expected = h.context().csp + "; script-src 'self'";
  // Each hash is added after a space, in the order of the asset table. The comparison below is on
  // the exact string, so order and separators matter.
  for (const auto& hash : h.context().assets.csp_hashes("/index.html")) expected += " " + std::string(hash.source);
  // Loading the page must not have caused any violation, so the one provoked next is the first.
  EXPECT_EQ(h.js("return window.testPage.violations;"), Value(Array{}));
  // new Function is refused like eval, and the violation event it raises carries the full policy
  // text as the browser received it. The exception is swallowed because only the event is of
  // interest.
  Value policy = h.js(R"(
const violation = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
  (e) => resolve(e.originalPolicy), { once: true }));
try { new Function('return 1')(); } catch (e) {}
return await violation;)");
  EXPECT_EQ(policy, Value(expected));
  // The page's own origin is not a connect source.
  Value fetched = h.js("try { await fetch('/favicon.ico'); return 'fetched'; } catch (e) { return e.name; }");
  EXPECT_EQ(fetched, Value("TypeError"));
}

// The window's icon is the application icon, rendered at build time, 512 pixels square.
TEST(ShellWindow, TheDefaultIconIsTheApplicationIcon) {
  Harness h;
  h.wait_ready();
  auto icon = h.app().window_icon();
  EXPECT_EQ(icon.width, 512);
  EXPECT_EQ(icon.height, 512);
  // Four bytes per pixel give 1,048,576 bytes. This has to be an assertion, since the checks below
  // index into the buffer.
  ASSERT_EQ(icon.rgba.size(), 512u * 512u * 4u);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both megabyte-long buffers.
  EXPECT_TRUE(icon.rgba == read_file(std::string(VRELL_BINARY_DIR) + "/desktop/icons/icon.rgba"));
  // A drawing, not a blank: the rounded corner is clear, the middle of the tile is not.
  EXPECT_EQ(static_cast<unsigned char>(icon.rgba[3]), 0);
  // Every fourth byte is alpha. Index 3 above belongs to the top left pixel; this one is row 256,
  // column 100: (256 * 512 + 100) * 4 + 3 = 524691.
  EXPECT_EQ(static_cast<unsigned char>(icon.rgba[(256 * 512 + 100) * 4 + 3]), 255);
}

// connect-src: the shell's two IPC origins, then the 16 network sources (18 in all).
TEST(ShellPolicy, ConnectSourcesAreTheTwoIpcOriginsThenTheNetwork) {
  // The policy is part of the context, so it can be examined without starting a window.
  auto context = lib::build_context(quellan_test_assets());
  const std::string& csp = context.csp;
  auto at = csp.find("connect-src ");
  ASSERT_NE(at, std::string::npos) << csp;
  // "connect-src " is 12 characters long, so the text starts at at + 12 and runs to the next
  // semicolon. If the directive is the last one, find returns npos and substr simply takes the
  // rest of the string.
  std::istringstream directive(csp.substr(at + 12, csp.find(';', at) - at - 12));
  std::vector<std::string> sources;
  for (std::string s; directive >> s;) sources.push_back(s);
  // Stops the test on a wrong count, as the entries are indexed next. Order is checked for the
  // first three only.
  ASSERT_EQ(sources.size(), 18u) << csp;
  EXPECT_EQ(sources[0], "ipc:");
  EXPECT_EQ(sources[1], "http://ipc.localhost");
  EXPECT_EQ(sources[2], "https://api.quellan.com");
}

TEST(ShellIpc, PagesOutsideTheAssetTableAreRefused) {
  PageServer server("<html><body>outside</body></html>");
  Harness h;
  h.wait_ready();
  h.app().load_uri("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  // Waits for the foreign page's own text and for the IPC object in it. The bridge is thus present
  // on that page, and the errors below are answers from the shell, not a missing script.
  h.wait_js("return document.body && document.body.textContent === 'outside' && !!window.__QUELLAN_IPC__;", true);
  // The same call answers true on the window's own page, so only the page it comes from makes the
  // difference.
  EXPECT_EQ(h.invoke("is_auto_update_supported"), err("Command is_auto_update_supported not allowed by ACL"));
  EXPECT_EQ(h.invoke("acp_credentials"), err("Command acp_credentials not allowed by ACL"));
  EXPECT_EQ(h.invoke("plugin:app|name"), err("Command plugin:app|name not allowed by ACL"));
}

TEST(ShellMenu, ZoomStepsWithinBoundsAndActualSize) {
  Harness h;
  h.wait_ready();
  std::vector<double> levels;
  // Ten steps of 0.1 lead from 1.0 to 2.0; the eleventh shows that the level stays at the upper
  // bound.
  for (int i = 0; i < 11; ++i) {
    h.app().menu_event("menu:zoom-in");
    levels.push_back(h.app().zoom_level());
  }
  std::vector<double> expected{1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7, 1.8, 1.9, 2.0, 2.0};
  ASSERT_EQ(levels.size(), expected.size());
  // Steps of 0.1 have no exact binary form, hence the small tolerance; a reset must give 1.0
  // itself.
  for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_NEAR(levels[i], expected[i], 1e-9) << i;
  h.app().menu_event("menu:zoom-reset");
  EXPECT_DOUBLE_EQ(h.app().zoom_level(), 1.0);
  levels.clear();
  // Five steps reach the lower bound of 0.5 and the sixth must stay there.
  for (int i = 0; i < 6; ++i) {
    h.app().menu_event("menu:zoom-out");
    levels.push_back(h.app().zoom_level());
  }
  expected = {0.9, 0.8, 0.7, 0.6, 0.5, 0.5};
  for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_NEAR(levels[i], expected[i], 1e-9) << i;
  h.app().menu_event("menu:zoom-reset");
  EXPECT_DOUBLE_EQ(h.app().zoom_level(), 1.0);
  // A second reset, from a level that is already 1.0, must change nothing.
  h.app().menu_event("menu:zoom-reset");
  EXPECT_DOUBLE_EQ(h.app().zoom_level(), 1.0);
}

TEST(ShellMenu, SettingsRestoresTheWindowAndTellsThePage) {
  Harness h;
  h.wait_ready();
  // Starts from a minimised window, so the event below has to reach the page from that state.
  h.app().iconify();
  h.app().menu_event("menu:open-settings");
  h.wait_js(R"(return window.testPage.events.filter((e) => e.event === 'menu:open-settings');)",
            Array{Object{{"event", "menu:open-settings"}, {"payload", nullptr}}});
}

TEST(ShellDeepLink, TwoUrlsInOneEventEmitTwiceInOrder) {
  Harness h;
  h.wait_ready();
  // The second URL has a slash before the fragment and an escaped plus sign. Its token must arrive
  // as "t+wo": %2B is decoded, and the resulting plus is not turned into a space.
  h.handle().emit("deep-link://new-url", Array{"quellan://auth#token=one", "quellan://auth/#token=t%2Bwo"});
  h.wait_js(R"(return window.testPage.events.filter((e) => e.event === 'auth-token').map((e) => e.payload);)",
            Array{"one", "t+wo"});
  // Both URLs travelled in one deep-link event, so the page sees that event once although it
  // yields two tokens.
  h.wait_js(R"(return window.testPage.events.filter((e) => e.event === 'deep-link://new-url').length;)", 1);
  // This shell was launched without a link, and a link that arrives later does not become the
  // current one.
  EXPECT_EQ(h.invoke("plugin:deep-link|get_current"), ok(nullptr));
}

TEST(ShellDeepLink, FirstInstanceLinkIsCurrentAndEmittedOnce) {
  Harness h({"--flag", "quellan://auth#token=first"});
  std::vector<std::string> seen;
  // Registered before waiting for the page, so an emission during startup is recorded too. The
  // payload arrives as JSON text, which is why it is compared with a raw string below.
  h.handle().listen("deep-link://new-url", [&](const std::string& payload) { seen.push_back(payload); });
  h.wait_ready();
  EXPECT_EQ(h.invoke("plugin:deep-link|get_current"), ok(Array{"quellan://auth#token=first"}));
  // Another round trip through the page and the main loop before counting.
  EXPECT_EQ(h.invoke("is_auto_update_supported"), ok(true));
  EXPECT_EQ(seen, (std::vector<std::string>{R"(["quellan://auth#token=first"])"}));
}

TEST(ShellNotification, PageNotificationReachesTheSessionBus) {
  const std::string log = work_dir() + "/monitor.log";
  // Truncating matters: a NameAcquired line left from an earlier run would end the wait for the
  // monitor too early.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  const char* argv[] = {"dbus-monitor", "--session", "type='method_call',interface='org.freedesktop.Notifications'",
                        nullptr};
  pid_t monitor = 0;
  ASSERT_EQ(posix_spawnp(&monitor, "dbus-monitor", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  // The child has its own copy of the descriptor by now, so the parent can give up both the
  // actions and the file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);

  Harness h;
  h.wait_ready();
  // The monitor announces itself with a NameLost/NameAcquired line once it listens.
  h.wait_for([&] { return read_file(log).find("NameAcquired") != std::string::npos; });
  // Sent only after the monitor is known to listen, because dbus-monitor doesn't show calls made
  // before it connected.
  h.js("new Notification('t', { body: 'b' }); return true;");
  // The log is read afresh on each poll, since the monitor may have written only part of the
  // message. Title and body are searched for after the Notify line, so strings from earlier
  // traffic don't count.
  h.wait_for([&] {
    auto text = read_file(log);
    auto at = text.find("member=Notify");
    return at != std::string::npos && text.find("string \"t\"", at) != std::string::npos &&
           text.find("string \"b\"", at) != std::string::npos;
  });
  ::kill(monitor, SIGTERM);
  ::waitpid(monitor, nullptr, 0);
  EXPECT_EQ(h.js("return Notification.permission;"), Value("granted"));
}

TEST(ShellIpc, RawBodiesAndHeadersReachHandlersAndChannelsDeliverInOrder) {
  auto customize = [](shell::Builder& b) {
    // Keeps the original handler and wraps it: the two test commands are answered here, and
    // everything else goes on to inner.
    auto inner = b.invoke_handler;
    b.invoke_handler = [inner](shell::AppHandle& app, shell::Invocation& inv) {
      if (inv.command == "test_echo") {
        std::string hex;
        // The loop variable must be unsigned, or byte 255 would be formatted as a negative number.
        // The bytes 0, 1, 2, 255 become "000102ff".
        for (unsigned char c : inv.body) hex += fmt::format("{:02x}", c);
        inv.resolver.resolve(Object{{"hex", hex},
                                    {"probe", std::string(inv.header("X-Probe").value_or(""))},
                                    {"type", std::string(inv.header("content-type").value_or(""))}});
        return true;
      }
      if (inv.command == "test_channel") {
        auto args = inv.args();
        auto channel = shell::channel_argument(app, *args->find("channel"));
        if (!channel) return false;
        // The thread outlives this call, so it captures copies of the channel and the resolver and
        // no reference to app, inv or args. It also makes the sends come from a thread other than
        // the handler's.
        std::thread([channel = *channel, resolver = inv.resolver] {
          for (int i = 0; i < 60; ++i) {
            // Odd numbers go as a single raw byte and even ones as JSON, so the order has to hold
            // across both kinds of message.
            if (i % 2) channel.send_bytes(std::string(1, static_cast<char>(i)));
            else channel.send_json(Object{{"i", i}});
          }
          resolver.resolve(nullptr);
        }).detach();
        return true;
      }
      return inner(app, inv);
    };
  };
  Harness h({}, customize);
  h.wait_ready();
  Value echo = h.js(R"(return await window.__QUELLAN_IPC__.invoke('test_echo', new Uint8Array([0, 1, 2, 255]),
  { headers: { 'X-Probe': 'yes' } });)");
  EXPECT_EQ(echo, (Value(Object{{"hex", "000102ff"}, {"probe", "yes"}, {"type", "application/octet-stream"}})));
  // The callback turns both kinds of message into their number. The script awaits the 60th message
  // as well as the answer, so it doesn't depend on which of them arrives first.
  Value messages = h.js(R"(
const ipc = window.__QUELLAN_IPC__;
const got = [];
let done;
const all = new Promise((resolve) => { done = resolve; });
const channel = new ipc.Channel((m) => {
  got.push(m instanceof ArrayBuffer ? new Uint8Array(m)[0] : m.i);
  if (got.length === 60) done();
});
await ipc.invoke('test_channel', { channel });
await all;
return got;)");
  Array expected;
  for (int i = 0; i < 60; ++i) expected.emplace_back(i);
  EXPECT_EQ(messages, Value(expected));
}


// A channel belongs to the page that made it: once another page replaces it, sends fail, and the
// new page's channel with the same number gets nothing; a channel naming another page's mark is
// not delivered either.
TEST(ShellIpc, ChannelsCloseWithThePageThatMadeThem) {
  // Shared by the handler, which fills it, and the test body, which sends through it later. It is
  // empty until the handler has stored a valid channel.
  auto kept = std::make_shared<std::optional<shell::Channel>>();
  auto customize = [kept](shell::Builder& b) {
    auto inner = b.invoke_handler;
    b.invoke_handler = [inner, kept](shell::AppHandle& app, shell::Invocation& inv) {
      if (inv.command != "test_keep_channel") return inner(app, inv);
      auto args = inv.args();
      *kept = shell::channel_argument(app, *args->find("channel"));
      // The answer tells the page only whether its argument named a channel; the channel itself
      // stays open for the test to use.
      inv.resolver.resolve(kept->has_value());
      return true;
    };
  };
  Harness h({}, customize);
  h.wait_ready();
  // Without a mark the script passes the channel object itself. With one it passes a hand-built
  // reference that has the channel's real number but the given page mark.
  constexpr const char* kMake = R"(window.got = [];
const c = new window.__QUELLAN_IPC__.Channel((m) => window.got.push(m));
const a = JSON.parse(argsJson);
const arg = a.mark === undefined ? c : { __channel__: c.id, __page__: a.mark };
await window.__QUELLAN_IPC__.invoke('test_keep_channel', { channel: arg });
return c.id;)";
  Value id = h.js(kMake);
  ASSERT_TRUE(kept->has_value());
  // Shows that the channel works while its page is loaded, so the failures after the reload are
  // due to the reload.
  EXPECT_TRUE((*kept)->send_json(Object{{"n", 1}}));
  h.wait_js("return window.got;", Value(Array{Value(Object{{"n", 1}})}));

  // Another page: the old channel's sends fail and reach none of the new page's channels.
  h.js("setTimeout(() => location.reload(), 0); return null;");
  // The old page had set window.got, so finding it undefined proves that the new page is in place.
  // The reload was put off with setTimeout so that the call which asked for it could still be
  // answered.
  h.wait_js("return !!(window.testPage && window.testPage.ready && window.got === undefined);", true);
  // Makes channels until one has the old channel's number. Without such a channel, silence on the
  // new page would prove nothing.
  Value reached = h.js(R"(window.got = [];
let c;
do { c = new window.__QUELLAN_IPC__.Channel((m) => window.got.push(m)); } while (c.id < JSON.parse(argsJson));
return c.id;)",
                       id);
  EXPECT_EQ(reached, id);
  EXPECT_FALSE((*kept)->send_json(Object{{"n", 2}}));
  EXPECT_FALSE((*kept)->send_bytes("x"));
  // A full round trip gives a stray message time to arrive before the list is checked for being
  // empty.
  EXPECT_EQ(h.invoke("is_auto_update_supported"), ok(true));
  EXPECT_EQ(h.js("return window.got;"), Value(Array{}));

  // A channel made in this page but naming another page's mark: the page drops its messages.
  h.js(kMake, Object{{"mark", "00ff"}});
  ASSERT_TRUE(kept->has_value());
  // The send succeeds here, unlike after the reload: this page is still loaded, and the message is
  // dropped only on the page's side because the mark differs.
  EXPECT_TRUE((*kept)->send_json(Object{{"n", 3}}));
  EXPECT_EQ(h.invoke("is_auto_update_supported"), ok(true));
  EXPECT_EQ(h.js("return window.got;"), Value(Array{}));
}

}  // namespace
}  // namespace desktop::testing
