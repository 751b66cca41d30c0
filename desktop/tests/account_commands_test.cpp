// The account, credential and network commands through IPC from the test page, against the fake
// backend on 127.0.0.1, in temporary homes (with_display gives fresh XDG directories and HOME).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json/json.hpp"
#include "support/account_backend.hpp"
#include "support/harness.hpp"

// Handed to `posix_spawn`, so the second instance inherits VRELL_HOME and the XDG directories set
// in this process.
extern char** environ;

namespace desktop::testing {
namespace {

namespace fs = std::filesystem;
using base::json::Array;
using base::json::Object;
using base::json::Value;

Value err(std::string text) { return Object{{"err", std::move(text)}}; }
// A command without a result is compared with `ok(nullptr)`, that is {"ok":null}.
Value ok(Value v) { return Object{{"ok", std::move(v)}}; }

// A file that is missing reads as an empty string, which lets a test poll for one that another
// process has yet to create.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next step reads it.
  std::ofstream(p, std::ios::binary) << text;
}
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // A failed stat gives 0, so expecting 0600 also fails when the file does not exist.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The answer that `auth_status`, `save_api_key`, `mint_api_key` and `save_api_base` share, with
// the base as the app reports it.
Value status(bool signed_in, const std::string& base) { return Object{{"signed_in", signed_in}, {"api_base", base}}; }

// The credential home is VRELL_HOME in the test's own directory.
fs::path use_credential_home() {
  fs::path home = fs::path(work_dir()) / "credential-home";
  fs::create_directories(home);
  ::setenv("VRELL_HOME", home.c_str(), 1);
  return home;
}

// Standard error of this process into a file while it lives.
class StderrCapture {
 public:
  // Works on descriptor 2 itself, so it catches what any thread or library of this process writes
  // there, not just `std::cerr`.
  StderrCapture() : path_(fs::path(work_dir()) / "stderr.txt") {
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    // Ends the capture before reading, so call it after the commands whose output matters; later
    // output goes to the real standard error again.
    restore();
    return read(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    // Marks the descriptor as given back. The destructor runs `restore` again after `text`, and
    // would otherwise use a closed descriptor.
    saved_ = -1;
  }
  fs::path path_;
  int saved_ = -1;
};

std::size_t count_events(Harness& h, const std::string& name) {
  Value n = h.js("return window.testPage.events.filter(e => e.event === JSON.parse(argsJson)).length;", Value(name));
  // A result that is not an integer becomes -1 and then the largest size_t, so a check for 0
  // events fails instead of passing by accident.
  return static_cast<std::size_t>(n.as_number().as_int().value_or(-1));
}

TEST(AccountIpc, SaveApiKeyChecksTheKeyBeforeStoringIt) {
  AccountBackend backend;
  const fs::path home = use_credential_home();
  // The earlier key is there to show that a refused save leaves the stored one in place.
  write(home / "config", "VRELL_API_BASE=" + backend.agents_base() + "\nVRELL_API_KEY=earlier\n");
  Harness h;
  h.wait_ready();

  // Blank after trimming, so it is refused before a request is made; the empty request list proves
  // it.
  EXPECT_EQ(h.invoke("save_api_key", Object{{"key", " \t "}}), err("API key is empty"));
  EXPECT_EQ(backend.requests(), Value(Array{}));

  EXPECT_EQ(h.invoke("save_api_key", Object{{"key", "bad-key"}}), err("Quellan returned HTTP 401 Unauthorized"));
  Value html = h.invoke("save_api_key", Object{{"key", "html-key"}});
  ASSERT_TRUE(html.find("err")) << base::json::write_compact(html);
  // Only the prefix is compared, because the rest is the detail of why the response could not be
  // read.
  EXPECT_TRUE(html.find("err")->as_string().starts_with("Quellan returned an invalid response: ")) << html.find("err")->as_string();
  // Both refusals must leave the file byte for byte as it was, send no event and create no second
  // key store.
  EXPECT_EQ(read(home / "config"), "VRELL_API_BASE=" + backend.agents_base() + "\nVRELL_API_KEY=earlier\n");
  EXPECT_EQ(count_events(h, "mac-sharing-request-changed"), 0u);
  EXPECT_FALSE(fs::exists(fs::path(std::getenv("XDG_DATA_HOME")) / "opencode/auth.json"));

  // The key is trimmed before use: "  good-key \n" is sent and stored as "good-key".
  EXPECT_EQ(h.invoke("save_api_key", Object{{"key", "  good-key \n"}}), ok(status(true, backend.agents_base())));
  EXPECT_EQ(read(home / "config"), "VRELL_API_BASE=" + backend.agents_base() + "\nVRELL_API_KEY=good-key\n");
  EXPECT_EQ(mode_of(home / "config"), 0600u);
  // An accepted key is written to two places, the credential home's config and this JSON store,
  // both readable by the owner alone.
  const fs::path store = fs::path(std::getenv("XDG_DATA_HOME")) / "opencode/auth.json";
  EXPECT_EQ(read(store), "{\n  \"quellan\": {\n    \"type\": \"api\",\n    \"key\": \"good-key\"\n  }\n}\n");
  EXPECT_EQ(mode_of(store), 0600u);
  // Waits instead of counting at once, since the event may reach the page after the command's
  // answer.
  h.wait_js("return window.testPage.events.filter(e => e.event === 'mac-sharing-request-changed').length;", Value(1));
  EXPECT_EQ(h.js("return window.testPage.events.find(e => e.event === 'mac-sharing-request-changed').payload;"),
            Value(Array{}));

  Value seen = backend.requests();
  // Four saves but three requests: the blank key never left the app.
  ASSERT_EQ(seen.as_array().size(), 3u) << base::json::write_compact(seen);
  const char* bearers[] = {"Bearer bad-key", "Bearer html-key", "Bearer good-key"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(*seen.as_array()[i].find("path"), Value("/agents/deployments"));
    EXPECT_EQ(*seen.as_array()[i].find("method"), Value("GET"));
    EXPECT_EQ(*seen.as_array()[i].find("authorization"), Value(bearers[i]));
  }
}

TEST(AccountIpc, SaveApiKeyGivesUpOnABackendThatNeverAnswers) {
  AccountBackend backend;
  const fs::path home = use_credential_home();
  write(home / "config", "VRELL_API_BASE=" + backend.agents_base() + "\n");
  Harness h;
  h.wait_ready();
  // The fake backend leaves this key unanswered, so the command has to give up by itself. That is
  // reported as a request that could not be sent, not as an HTTP status.
  Value answer = h.invoke("save_api_key", Object{{"key", "hang-key"}});
  ASSERT_TRUE(answer.find("err")) << base::json::write_compact(answer);
  EXPECT_TRUE(answer.find("err")->as_string().starts_with("Quellan request could not be sent: ")) << answer.find("err")->as_string();
  // No key line was added: a key that could not be checked is not stored.
  EXPECT_EQ(read(home / "config"), "VRELL_API_BASE=" + backend.agents_base() + "\n");
}

TEST(AccountIpc, MintApiKeySendsTheSessionTokenAndStoresTheKey) {
  AccountBackend backend;
  const fs::path home = use_credential_home();
  write(home / "config", "VRELL_API_BASE=" + backend.agents_base() + "\n");
  Harness h;
  h.wait_ready();

  EXPECT_EQ(h.invoke("mint_api_key", Object{{"sessionToken", "   "}}), err("JWT required"));
  EXPECT_EQ(backend.requests(), Value(Array{}));
  // Both tokens are accepted for sending, but the answers hold no usable secret. A missing and a
  // blank one must end in the same error and store nothing.
  for (const char* token : {"no-secret", "blank-secret"}) {
    EXPECT_EQ(h.invoke("mint_api_key", Object{{"sessionToken", token}}),
              err("API key issue response did not include the key secret"));
  }
  EXPECT_EQ(read(home / "config"), "VRELL_API_BASE=" + backend.agents_base() + "\n");

  EXPECT_EQ(h.invoke("mint_api_key", Object{{"sessionToken", "session-1"}}), ok(status(true, backend.agents_base())));
  // The stored key is the secret from the backend's answer, sk-minted-session-1, not the session
  // token that was sent.
  EXPECT_EQ(read(home / "config"), "VRELL_API_BASE=" + backend.agents_base() + "\nVRELL_API_KEY=sk-minted-session-1\n");
  // Parsed and written compactly again, so this compares the content and not the layout of the
  // file.
  EXPECT_EQ(base::json::write_compact(*base::json::parse(read(fs::path(std::getenv("XDG_DATA_HOME")) / "opencode/auth.json"))),
            R"({"quellan":{"type":"api","key":"sk-minted-session-1"}})");

  // Compared as text, so the order of the members and of the tags counts too.
  const std::string body = R"({"name":"Quellan desktop","tags":["agents:*","api:self","files:*","models:*","voice:*","user:self"]})";
  Value seen = backend.requests();
  ASSERT_EQ(seen.as_array().size(), 3u) << base::json::write_compact(seen);
  const char* bearers[] = {"Bearer no-secret", "Bearer blank-secret", "Bearer session-1"};
  for (std::size_t i = 0; i < 3; ++i) {
    const Value& r = seen.as_array()[i];
    EXPECT_EQ(*r.find("method"), Value("POST"));
    EXPECT_EQ(*r.find("path"), Value("/api/keys"));
    EXPECT_EQ(*r.find("authorization"), Value(bearers[i]));
    EXPECT_EQ(*r.find("body"), Value(body));
  }
}

// A second launch with a sign-in link: the page mints a key with the token, as the frontend does.
TEST(AccountIpc, SignInLinkOfASecondInstanceReachesTheBackend) {
  // Covers the whole path of a link: the second process passes it to the running app, the page
  // receives the token and mints a key, and the result lands in the first instance's config.
  AccountBackend backend;
  const fs::path home = use_credential_home();
  write(home / "config", "VRELL_API_BASE=" + backend.agents_base() + "\n");
  Harness h;
  h.wait_ready();
  // Set before the second launch, so the page is ready to mint when the token arrives.
  h.js("window.testPage.mintOnToken = true; return null;");

  const std::string bin = std::string(VRELL_BIN_DIR) + "/quellan-desktop";
  // The token is percent-encoded: link%2Dtoken must reach the backend as "link-token", as the
  // bearer check below shows.
  const char* argv[] = {bin.c_str(), "quellan://auth#token=link%2Dtoken", nullptr};
  pid_t pid = -1;
  // An assertion, because with `pid` still -1 the `waitpid` below would wait for any child.
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int wstatus = -1;
  // Polls with WNOHANG so the test thread is not blocked while the second instance hands over its
  // link and exits.
  h.wait_for([&] { return ::waitpid(pid, &wstatus, WNOHANG) == pid; });
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  h.wait_js("return window.testPage.minted.length;", Value(1));
  EXPECT_EQ(h.js("return window.testPage.minted[0];"), ok(status(true, backend.agents_base())));
  Value seen = backend.requests();
  ASSERT_EQ(seen.as_array().size(), 1u);
  EXPECT_EQ(*seen.as_array()[0].find("authorization"), Value("Bearer link-token"));
  EXPECT_EQ(read(home / "config"), "VRELL_API_BASE=" + backend.agents_base() + "\nVRELL_API_KEY=sk-minted-link-token\n");
}

TEST(AccountIpc, StatusBaseCredentialsAndLogout) {
  const fs::path home = use_credential_home();
  ::setenv("VRELL_API_KEY", "exported-key", 1);  // never signs the desktop in
  Harness h;
  h.wait_ready();
  const std::string production = "https://api.quellan.com/agents";
  EXPECT_EQ(h.invoke("auth_status"), ok(status(false, production)));
  // The exported VRELL_API_KEY does not count here either: the error stands although the variable
  // it names is set.
  EXPECT_EQ(h.invoke("acp_credentials"),
            err("no Quellan credential found; set VRELL_API_KEY, run `vrell configure`, set VRELL_AGENTS_API_KEY, or "
                "run `vrell agent login`"));

  {
    StderrCapture captured;
    // The URL is trimmed and gains the /agents path. The answer keeps the user and password, while
    // the log line checked below must hide both.
    EXPECT_EQ(h.invoke("save_api_base", Object{{"url", " https://user:pw@backend.example/ "}}),
              ok(status(false, "https://user:pw@backend.example/agents")));
    // A blank base removes the saved one, so the production default is reported again.
    EXPECT_EQ(h.invoke("save_api_base", Object{{"url", "  "}}), ok(status(false, production)));
    EXPECT_EQ(h.invoke("save_api_base", Object{{"url", "ftp://x"}}), err("invalid Quellan agents API URL"));
    const std::string lines = captured.text();
    EXPECT_NE(lines.find("[quellan-desktop] backend base saved: https://<redacted>:<redacted>@backend.example/agents\n"),
              std::string::npos)
        << lines;
    // Searches for the password with its separator, so a leak in any captured line is noticed, not
    // only in the one matched above.
    EXPECT_EQ(lines.find("pw@"), std::string::npos) << lines;
    EXPECT_NE(lines.find("[quellan-desktop] backend base cleared; default will be used\n"), std::string::npos) << lines;
  }
  // Each stored base ended the Mac-sharing session; the refused one did not.
  h.wait_js("return window.testPage.events.filter(e => e.event === 'mac-sharing-request-changed').length;", Value(2));

  // Written while the app runs, so the checks that follow also show that credentials are read from
  // disk again and not kept from start-up. Three key names and a comment line are there for the
  // logout to sort out.
  write(home / "config", "VRELL_API_BASE=https://backend.example/agents\nVRELL_API_KEY=k\nVRELL_AGENTS_API_KEY=a\n"
                         "QUELLAN_API_KEY=q\n# kept\n");
  write(home / "agent-key.json", R"({"key":"agent"})");
  EXPECT_EQ(h.invoke("auth_status"), ok(status(true, "https://backend.example/agents")));
  // With several credentials present, VRELL_API_KEY wins: the token is "k", not "a" from
  // VRELL_AGENTS_API_KEY or "agent" from agent-key.json.
  EXPECT_EQ(h.invoke("acp_credentials"), ok(Object{{"api_base", "https://backend.example/agents"}, {"token", "k"}}));
  EXPECT_EQ(h.invoke("logout"), ok(nullptr));
  // Logout removes the three key lines and the agent key file but keeps the base and the comment
  // line, so the user's own edits survive.
  EXPECT_EQ(read(home / "config"), "VRELL_API_BASE=https://backend.example/agents\n# kept\n");
  EXPECT_FALSE(fs::exists(home / "agent-key.json"));
  EXPECT_EQ(h.invoke("auth_status"), ok(status(false, "https://backend.example/agents")));
  EXPECT_EQ(h.invoke("acp_credentials"),
            err("no Quellan credential found; set VRELL_API_KEY, run `vrell configure`, set VRELL_AGENTS_API_KEY, or "
                "run `vrell agent login`"));
  EXPECT_EQ(h.invoke("logout"), ok(nullptr));  // nothing left to remove
}

TEST(AccountIpc, StartLoginOpensThePageWithTheRedirect) {
  const std::string work = work_dir();
  const std::string opened = work + "/opened";
  const std::string script = work + "/fake-browser";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  const std::string data = std::getenv("XDG_DATA_HOME");
  // The desktop entry and the mimeapps.list below make the script the default handler in this
  // test's XDG directories. They are written before the app starts; ftp is included because the
  // override further down uses it.
  write(data + "/applications/fake-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + script +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/ftp;\n");
  write(std::string(std::getenv("XDG_CONFIG_HOME")) + "/mimeapps.list",
        "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/http=fake-browser.desktop\n"
        "x-scheme-handler/ftp=fake-browser.desktop\n");
  Harness h;
  h.wait_ready();
  EXPECT_EQ(h.invoke("start_login", Object{{"page", " https://login.example/sign-in "}}), ok(nullptr));
  EXPECT_EQ(h.invoke("start_login", Object{{"page", "http://login.example/p?x=1"}}), ok(nullptr));
  EXPECT_EQ(h.invoke("start_login", Object{{"page", "ftp://login.example/"}}), err("invalid login page URL"));
  // The scheme is matched as written, so capital HTTPS is refused just like ftp.
  EXPECT_EQ(h.invoke("start_login", Object{{"page", "HTTPS://login.example/"}}), err("invalid login page URL"));
  ::setenv("QUELLAN_DESKTOP_LOGIN_PAGE", "  ftp://override.example/login ", 1);
  // The environment's page replaces the argument: "nonsense" is not even checked, and the override
  // may use ftp, which the argument may not.
  EXPECT_EQ(h.invoke("start_login", Object{{"page", "nonsense"}}), ok(nullptr));
  // The override does not make the argument optional; a call without `page` still fails while its
  // arguments are read.
  EXPECT_EQ(h.invoke("start_login", Object{}),
            err("invalid args `page` for command `start_login`: command start_login missing required key page"));
  const std::string expected =
      "https://login.example/sign-in?redirect_uri=quellan%3A%2F%2Fauth\n"
      "http://login.example/p?x=1?redirect_uri=quellan%3A%2F%2Fauth\n"
      "ftp://override.example/login?redirect_uri=quellan%3A%2F%2Fauth\n";
  // The command answers without waiting for the browser, so the file is polled until it has the
  // expected length.
  h.wait_for([&] { return read(opened).size() >= expected.size(); });
  std::string lines = read(opened);
  // Looked up one by one, because separate browser processes may append their lines in any order.
  for (std::string_view line : {"https://login.example/sign-in?redirect_uri=quellan%3A%2F%2Fauth\n",
                                "http://login.example/p?x=1?redirect_uri=quellan%3A%2F%2Fauth\n",
                                "ftp://override.example/login?redirect_uri=quellan%3A%2F%2Fauth\n"}) {
    EXPECT_NE(lines.find(line), std::string::npos) << line << " in " << lines;
  }
  // With the three lines found, an equal size means that nothing else was opened, so the refused
  // pages never reached the browser.
  EXPECT_EQ(lines.size(), expected.size()) << lines;
}

TEST(NetworkIpc, SavesAreCheckedStoredAndNeedARestart) {
  Harness h;
  h.wait_ready();
  const fs::path config = fs::path(std::getenv("XDG_DATA_HOME")) / h.context().product.identifier / "config";
  const Value system = Object{{"mode", "system"}, {"proxy_url", nullptr}, {"no_proxy", nullptr}};
  EXPECT_EQ(h.invoke("get_network_settings"),
            ok(Object{{"saved", system}, {"active", system}, {"restart_required", false}, {"error", nullptr}, {"supported", true}}));
  Value saved = h.invoke("save_network_settings",
                         Object{{"settings", Object{{"mode", "custom"}, {"proxy_url", "HTTP://Proxy.Example:3128/"}, {"no_proxy", " a , b "}}}});
  // The saved form is normalised: scheme and host in lower case, the final slash dropped, and " a
  // , b " reduced to "a,b".
  const Value custom = Object{{"mode", "custom"}, {"proxy_url", "http://proxy.example:3128"}, {"no_proxy", "a,b"}};
  // `active` stays at system because a save takes effect only at the next start; the difference
  // between the two is what sets `restart_required`.
  EXPECT_EQ(saved, ok(Object{{"saved", custom}, {"active", system}, {"restart_required", true}, {"error", nullptr}, {"supported", true}}));
  EXPECT_EQ(read(config), "VRELL_HTTP_PROXY=http://proxy.example:3128\nVRELL_NO_PROXY=a,b\n");
  EXPECT_EQ(h.invoke("save_network_settings", Object{{"settings", Object{{"mode", "custom"}, {"proxy_url", "http://p:80"}}}}),
            err("This WebView build cannot use HTTP proxy port 80. Use another port (for example 8080)."));
  EXPECT_EQ(h.invoke("save_network_settings",
                     Object{{"settings", Object{{"mode", "system"}, {"proxy_url", nullptr}, {"no_proxy", nullptr}, {"x", 1}}}}),
            err("invalid args `settings` for command `save_network_settings`: unknown field `x`, expected one of "
                "`mode`, `proxy_url`, `no_proxy`"));
  // A member given twice is refused, as the start-up read of network.json refuses it.
  Value repeated = h.js(R"(const r = await fetch('ipc://localhost/save_network_settings',
  { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.parse(argsJson) });
return { status: r.status, body: await r.json() };)",
                        Value(R"({"settings":{"mode":"system","proxy_url":null,"no_proxy":null,"mode":"system"}})"));
  // Column 78 is the brace that closes the settings object, after the repeated member's value; the
  // second "mode" itself starts at column 63.
  EXPECT_EQ(repeated, (Value(Object{{"status", 400},
                                    {"body", "invalid args `settings` for command `save_network_settings`: duplicate "
                                             "field `mode` at line 1 column 78"}})));
  // The three refused saves left the stored proxy as it was.
  EXPECT_EQ(read(config), "VRELL_HTTP_PROXY=http://proxy.example:3128\nVRELL_NO_PROXY=a,b\n");
  EXPECT_EQ(*h.invoke("get_network_settings").find("ok")->find("restart_required"), Value(true));
  // Saving what is already active clears the need for a restart, although the file had held
  // another value in between.
  EXPECT_EQ(*h.invoke("save_network_settings", Object{{"settings", system}}).find("ok")->find("restart_required"), Value(false));
  // Either outcome is accepted: the file is gone, or it remains without a VRELL_ line.
  EXPECT_FALSE(fs::exists(config) && read(config).find("VRELL_") != std::string::npos);
}

TEST(NetworkIpc, StartupErrorIsShownUntilASave) {
  // The identifier is spelled out because the broken file must exist before the harness, which
  // could supply it, is created.
  const fs::path dir = fs::path(std::getenv("XDG_DATA_HOME")) / "com.quellan.desktop.dev";
  write(dir / "network.json", "{not json");
  Harness h;
  h.wait_ready();
  EXPECT_EQ(*h.invoke("get_network_settings").find("ok")->find("error"),
            Value("Cannot parse saved network settings. Save a replacement in Advanced settings. System / default is active."));
  // An unrelated command still answers, so the bad settings file does not stop the app from
  // working.
  EXPECT_EQ(h.invoke("chrome_extension_export").find("ok")->find("files")->as_number().as_int(), 8);
  // `proxy_url` and `no_proxy` may be left out; only the mode is given here.
  ASSERT_TRUE(h.invoke("save_network_settings", Object{{"settings", Object{{"mode", "system"}}}}).find("ok"));
  // The error goes away at once, without a restart. The broken file is removed as well, so the
  // next start will not read it again.
  EXPECT_TRUE(h.invoke("get_network_settings").find("ok")->find("error")->is_null());
  EXPECT_FALSE(fs::exists(dir / "network.json"));
}

}  // namespace
}  // namespace desktop::testing
