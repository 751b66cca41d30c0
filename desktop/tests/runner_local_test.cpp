// The local-runner manager in process, with the runner's location pointed at script fakes:
// control URLs, proxy variables, lifecycle lines and the pipe reader, the launch environment and
// the login-shell probe, the start preconditions, stop and exit, the preview and the log view.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/json/json.hpp"
#include "desktop/runner/launch.hpp"
#include "desktop/runner/logs.hpp"
#include "desktop/runner/manager.hpp"
#include "desktop/runner/preview.hpp"
#include "desktop/runner/start.hpp"

namespace desktop::runner {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using namespace std::chrono_literals;

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp fills in the XXXXXX inside the buffer it is given, hence the local, writable string.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "runner-local-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // The error_code overload does not report failure by throwing. An exception leaving a destructor
  // would end the whole test program, so a directory that cannot be fully removed is left behind
  // quietly.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The stream closes when the function returns, so a script or setting is complete before a process
// is started that reads it. Opening with trunc keeps the mode of a file that already exists.
void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A missing file gives an empty string, so a comparison with expected text fails without any extra
// check.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lookup owns its map, so it outlives the call and no test depends on the variables of the
// machine. An unset name gives nullopt, which is distinct from a name set to an empty string.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Answers that no shell PATH is known, so a test does not start the user's real login shell.
std::function<std::optional<std::string>()> no_shell() {
  return [] { return std::optional<std::string>(); };
}

// The graces are short because some tests let them run out on purpose. kill_wait stays long since
// it bounds a step that should succeed, and a loaded machine must not make it fail.
// preview_deadline at 1.5 s lies far below the 11 seconds that the sleeping fake asks for.
Waits short_waits() {
  Waits w;
  w.stop_grace = 600ms;
  w.exit_grace = 600ms;
  w.kill_wait = 5s;
  w.poll = 10ms;
  w.preview_deadline = 1500ms;
  w.preview_output = 1s;
  return w;
}

// A runner manager whose runner is the fixture script copied into `dir/bin/vrell-runner`.
struct FakeRunner {
  // Must stay the first member: the paths below are built from it in declaration order, and it is
  // destroyed last, after the state that works in this directory.
  TempDir temp;
  fs::path bin = temp.path() / "bin";
  fs::path runner = bin / "vrell-runner";
  // Not created here. Tests check that the manager makes it, or put a plain file at its parent to
  // make that impossible.
  fs::path settings = temp.path() / "data" / "local-runner";
  std::shared_ptr<RunnerState> state;

  FakeRunner() {
    fs::create_directories(bin);
    fs::copy_file(fs::path(VRELL_SOURCE_DIR) / "desktop/tests/fixtures/runner/fake_runner.sh", runner);
    fs::permissions(runner, fs::perms(0755));
    state = make_runner_state(settings, short_waits(), "9.8.7");
    // The runner is looked for beside the path of the desktop program, which itself need not
    // exist. The user id 1000 is passed in place of the real one, so the tests also work when run
    // as root. The lambda holds `this`, so a FakeRunner must not be copied or moved.
    state->locate = [this]() -> std::expected<fs::path, std::string> { return runner_executable_path(runner.parent_path() / "quellan-desktop", 1000); };
  }
  // Small files beside the script steer it: a test drops them in before enabling, for instance
  // "status" holding 3 for a runner that ends with a failure.
  void set(const std::string& name, std::string_view bytes = "") { write(bin / name, bytes); }

  // The stored API base gives the URL's own address unless the test names another.
  StartRequest request(std::string url = "ws://127.0.0.1:9/ws/runners?token=t",
                       std::optional<std::string> stored = std::nullopt) {
    StartRequest r;
    if (!stored) stored = url.substr(0, url.find('?'));
    r.stored_control_url = [stored] { return stored; };
    r.control_url = std::move(url);
    // PATH names a directory outside the system ones, so it is used as it is. The API key is there
    // to show that it does not reach the runner.
    r.env = env_of({{"HOME", "/home/u"}, {"PATH", "/opt/tools/bin:/usr/bin"}, {"VRELL_API_KEY", "desktop-key"}});
    r.login_shell = no_shell();
    return r;
  }
  Value enable(StartRequest r) {
    // A refused start is still an answer: the refusal text stands in the status under "error". The
    // unexpected side is left for a manager that cannot be used at all, so it counts as a test
    // failure here.
    auto answer = start_local_runner(*state, r);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : Value();
  }
  Value enable() { return enable(request()); }
  // Dereferences without a check, which holds as long as the manager is usable. The test that
  // poisons it calls runner_status itself.
  Value status() { return *runner_status(*state); }
  // Whether the fake was started at all.
  bool ran() {
    // The script leaves an args.<pid> file for each run, so a single one proves a start. The dot
    // keeps other names beginning with "args" out.
    for (const auto& entry : fs::directory_iterator(bin))
      if (entry.path().filename().string().starts_with("args.")) return true;
    return false;
  }
  // The one args.<pid> / env.<pid> file the fake wrote.
  std::string recorded(const std::string& prefix) {
    // Up to 1000 rounds of 10 ms, about ten seconds, since the script writes its files some time
    // after the start has returned.
    for (int i = 0; i < 1000; ++i) {
      for (const auto& entry : fs::directory_iterator(bin)) {
        if (entry.path().filename().string().starts_with(prefix + ".")) {
          std::string text = read(entry.path());
          // A shell creates the file before it writes into it, so an empty one means "not yet" and
          // the search goes on.
          if (!text.empty()) return text;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  ~FakeRunner() {
    // Takes the mutex directly and skips with_manager, so that clean-up works after a test has
    // poisoned the manager too.
    std::lock_guard lock(state->mutex);
    if (state->manager.process) {
      (void)state->manager.process->child.kill(SIGKILL);
      // Kill alone is not enough: poll_child_exit must collect the child, which clears `process`.
      // The wait ends after about five seconds. It runs before the members are destroyed, so the
      // fake is gone when its directory is removed.
      for (int i = 0; i < 500 && state->manager.process; ++i) {
        state->manager.poll_child_exit();
        std::this_thread::sleep_for(10ms);
      }
    }
  }
};

// Gives strings without quotes and other values as JSON, so true becomes "true" and a count of 0
// becomes "0". A missing key and a null both read "null", which means these checks cannot tell the
// two apart.
std::string text_of(const Value& status, std::string_view key) {
  const Value* v = status.find(key);
  if (!v || v->is_null()) return "null";
  if (v->is_string()) return v->as_string();
  return base::json::write_compact(*v);
}

// Waits until the status satisfies `done`.
Value wait_status(FakeRunner& f, const std::function<bool(const Value&)>& done) {
  Value status;
  // Polling is needed because the pipe reader thread updates the record on its own time. The
  // status call also notices a child that has ended, so waiting this way is enough to reach the
  // failed state.
  for (int i = 0; i < 1000; ++i) {
    status = f.status();
    if (done(status)) return status;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "status never matched: " << base::json::write_compact(status);
  // Hands back the last status so that the caller's own expectations still run and show what was
  // different.
  return status;
}

// ---- control URLs, proxies, lifecycle lines ----

TEST(RunnerStart, ControlUrlRules) {
  std::string long_path = "wss://h.example/" + std::string(16384 - 16, 'a');
  ASSERT_EQ(long_path.size(), 16384u);
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"ws://localhost:8080/ws/runners?token=abc", true},
      {"ws://127.0.0.1/ws", true},
      {"ws://127.1:9/ws", true},  // normalised to 127.0.0.1
      {"ws://[::1]:9/ws", true},
      {"ws://LOCALHOST/ws", true},
      {"wss://any.example.com/ws?token=x", true},
      {"wss://10.0.0.1/ws", true},
      {long_path, true},
      {long_path + "b", false},
      {"ws://example.com/ws", false},
      {"ws://localhost.example/ws", false},
      {"ws://0.0.0.0/ws", false},
      {"ws://user@localhost/ws", false},
      {"wss://:pw@h.example/ws", false},
      {"wss://h.example/ws#frag", false},
      {"wss://h.example/ws#", false},
      {"http://localhost/ws", false},
      {"https://h.example/ws", false},
      {"/ws/runners", false},
      {"", false},
  };
  // Cutting the URL to 80 characters keeps the 16 KB cases out of the failure output.
  for (const auto& c : cases) EXPECT_EQ(control_url_ok(c.url), c.ok) << c.url.substr(0, 80);
}

TEST(RunnerStart, TheStoredBaseGivesTheOnlyControlUrl) {
  // https turns into wss and http into ws, and the last path segment gives way to ws/runners:
  // /x/agents becomes /x/ws/runners, and /ws becomes /ws/runners, not /ws/ws/runners. The app's
  // own API hosts are mapped to their agents host; other hosts keep their name and port.
  struct Base {
    std::string agents_base;
    std::string control;
  } bases[] = {
      {"https://api.quellan.com/agents", "wss://agents.quellan.com/ws/runners"},
      {"https://api.vrell.app/agents", "wss://agents.quellan.com/ws/runners"},
      {"https://api.dev.quellan.com/agents", "wss://agents.dev.quellan.com/ws/runners"},
      {"http://127.0.0.1:9/agents", "ws://127.0.0.1:9/ws/runners"},
      {"https://backend.example:8443/x/agents", "wss://backend.example:8443/x/ws/runners"},
      {"https://backend.example/ws", "wss://backend.example/ws/runners"},
  };
  for (const auto& b : bases) {
    auto url = base::url::Url::parse(b.agents_base);
    ASSERT_TRUE(url) << b.agents_base;
    EXPECT_EQ(stored_control_url(*url), b.control) << b.agents_base;
  }

  const std::string stored = "wss://backend.example/ws/runners";
  // The query is left out of the comparison, since the token changes while the address does not.
  // Scheme, host, port and path must all agree. The rows rule out shortcuts: a host prefix test
  // would accept backend.example.evil.example, and a substring test would accept the address
  // inside ?u=.
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"wss://backend.example/ws/runners?token=t", true},
      {"wss://backend.example/ws/runners", true},
      {"wss://BACKEND.example:443/ws/runners?token=t", true},  // normalised host, default port
      {"wss://evil.example/ws/runners?token=t", false},
      {"wss://backend.example.evil.example/ws/runners?token=t", false},
      {"wss://evil.example/?u=wss://backend.example/ws/runners", false},
      {"wss://backend.example:8443/ws/runners?token=t", false},
      {"ws://backend.example/ws/runners?token=t", false},
      {"wss://backend.example/ws/runners/x?token=t", false},
      {"wss://backend.example/other/ws/runners?token=t", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(control_url_matches(c.url, stored), c.ok) << c.url;
}

TEST(RunnerStart, ProxyVariablesOfBothModes) {
  // Default settings mean system mode, where the variables come from the desktop's own
  // environment.
  network::Settings system;
  auto from_env = proxy_variables(system, env_of({{"http_proxy", "   "}, {"HTTP_PROXY", "  http://p:3128 "},
                                                  {"https_proxy", "http://s:1"}, {"HTTPS_PROXY", "http://ignored:2"},
                                                  {"NO_PROXY", "localhost"}}));
  std::map<std::string, std::string> expected{{"http_proxy", "http://p:3128"}, {"HTTP_PROXY", "http://p:3128"},
                                              {"https_proxy", "http://s:1"},   {"HTTPS_PROXY", "http://s:1"},
                                              {"no_proxy", "localhost"},       {"NO_PROXY", "localhost"}};
  EXPECT_EQ(from_env, expected);

  network::Settings custom{network::ProxyMode::Custom, "http://127.0.0.1:8888", std::nullopt};
  auto pairs = proxy_variables(custom, env_of({{"no_proxy", "x"}, {"HTTP_PROXY", "http://env:1"}}));
  EXPECT_EQ(pairs, (std::map<std::string, std::string>{{"ALL_PROXY", "http://127.0.0.1:8888"},
                                                       {"HTTPS_PROXY", "http://127.0.0.1:8888"},
                                                       {"HTTP_PROXY", "http://127.0.0.1:8888"},
                                                       {"all_proxy", "http://127.0.0.1:8888"},
                                                       {"http_proxy", "http://127.0.0.1:8888"},
                                                       {"https_proxy", "http://127.0.0.1:8888"}}));
  custom.no_proxy = "localhost,.corp";
  EXPECT_EQ(proxy_variables(custom, env_of({})).at("NO_PROXY"), "localhost,.corp");
}

TEST(RunnerStart, LifecycleLinesChangeTheObservedRecord) {
  // Three parts of the record behave differently. The id stays after a disconnect, `connected`
  // follows the latest event that concerns it, and `rejected` stays set even when a registration
  // follows. A registration without a string id changes nothing, and lines that are not understood
  // are passed over.
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> id;
    bool connected, rejected;
  } cases[] = {
      {{R"({"event":"registered","runner_id":"r-1"})"}, "r-1", true, false},
      {{R"({"event":"registered"})"}, std::nullopt, false, false},
      {{R"({"event":"registered","runner_id":7})"}, std::nullopt, false, false},
      {{R"({"event":"registered","runner_id":"r-1"})", R"({"event":"disconnected"})"}, "r-1", false, false},
      {{R"({"event":"registered","runner_id":"r-1"})", R"({"event":"stdin_eof"})"}, "r-1", false, false},
      {{R"({"event":"connect_failed_protocol"})", R"({"event":"registered","runner_id":"r-2"})"}, "r-2", true, true},
      {{R"({"event":"registered","runner_id":"r-1"})", "not json", R"({"event":5})", R"(["registered"])"}, "r-1", true,
       false},
      {{R"({"event":"registered","runner_id":"r-1"})", R"({"event":"connect_attempt"})"}, "r-1", true, false},
  };
  for (const auto& c : cases) {
    // A new record for each case, because each observed line changes it in place and would
    // otherwise carry into the next case.
    ObservedRunner o;
    for (const auto& line : c.lines) observe_lifecycle_line(o, line);
    EXPECT_EQ(o.runner_id, c.id) << c.lines.front();
    EXPECT_EQ(o.connected, c.connected) << c.lines.back();
    EXPECT_EQ(o.rejected, c.rejected) << c.lines.back();
  }
}

// Lines of 8192 bytes count; one of 8193 is dropped whole and the next line is read normally.
TEST(RunnerStart, PipeReaderBoundsItsLines) {
  auto registered = [](const std::string& id, std::size_t size) {
    std::string line = R"({"event":"registered","runner_id":")" + id + R"(","pad":")";
    // The padding fills the line up to `size`, less two bytes for the closing quote and brace.
    // With the id "fits" the head is 48 bytes, so 8192 - 48 - 2 = 8142 letters follow. `size` must
    // be larger than the head, or the unsigned subtraction would wrap.
    line += std::string(size - line.size() - 2, 'x') + "\"}";
    EXPECT_EQ(line.size(), size);
    return line;
  };
  // `size` in these rows leaves out the newline. The last row has no newline at all: its bytes are
  // counted, but a line that never ends is not observed, although it is complete JSON.
  struct Case {
    std::string input;
    std::optional<std::string> id;
    bool connected;
  } cases[] = {
      {registered("fits", 8192) + "\n", "fits", true},
      {registered("long", 8193) + "\n", std::nullopt, false},
      {registered("long", 8193) + "\n" + R"({"event":"registered","runner_id":"next"})" + "\n", "next", true},
      {R"({"event":"registered","runner_id":"unterminated"})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto observed = std::make_shared<SharedObserved>();
    // The reader runs on its own thread as it does for a real runner, with the counter and the
    // record shared between both sides.
    std::thread reader(read_runner_pipe, fds[0], counter, observed);
    std::size_t at = 0;
    while (at < c.input.size()) {
      // Odd pieces, so lines cross reads.
      std::size_t n = std::min<std::size_t>(3001, c.input.size() - at);
      // 3001 bytes are below the 4096 that Linux writes to a pipe in one piece, so a short write
      // is not expected. An 8193-byte line is split into three pieces.
      ASSERT_EQ(::write(fds[1], c.input.data() + at, n), static_cast<ssize_t>(n));
      at += n;
    }
    ::close(fds[1]);
    // The join can return because the write end was closed just before, which ends the reader's
    // input. After it no other thread touches the record, so the checks below may read `value`
    // without a lock.
    reader.join();
    // The counter covers the bytes of dropped lines as well, since it measures what arrived and
    // not what was understood.
    EXPECT_EQ(counter->load(), c.input.size());
    EXPECT_EQ(observed->value.runner_id, c.id);
    EXPECT_EQ(observed->value.connected, c.connected);
  }
}

// ---- launch environment ----

TEST(RunnerLaunch, EffectivePathTable) {
  // Counts the calls of the shell lookup. Starting a login shell is slow, so a PATH that is good
  // enough must not trigger it.
  int asked = 0;
  auto shell = [&asked] {
    ++asked;
    return std::optional<std::string>("/opt/homebrew/bin:/usr/bin:/bin");
  };
  // The shell is asked when PATH holds nothing beyond the system directories, with empty entries
  // ignored, or when it is unset, empty or not valid UTF-8. One other entry such as /opt/x is
  // enough to keep the value, and then it is kept byte for byte, stray colons included.
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> expected;
    int asks;
  } cases[] = {
      {"/usr/bin:/bin:/usr/sbin:/sbin", "/opt/homebrew/bin:/usr/bin:/bin", 1},
      {"/usr/bin::/bin:", "/opt/homebrew/bin:/usr/bin:/bin", 1},
      {"/usr/local/bin:/usr/bin", "/usr/local/bin:/usr/bin", 0},
      {"::/opt/x::", "::/opt/x::", 0},
      {std::nullopt, "/opt/homebrew/bin:/usr/bin:/bin", 1},
      {"", "/opt/homebrew/bin:/usr/bin:/bin", 1},
      {std::string("/opt/\xff"), "/opt/homebrew/bin:/usr/bin:/bin", 1},
  };
  for (const auto& c : cases) {
    asked = 0;
    EXPECT_EQ(effective_runner_path(c.path, shell), c.expected) << c.path.value_or("<none>");
    EXPECT_EQ(asked, c.asks);
  }
  // Without an answer from the shell the given value stands, even a poor one, and an unset PATH
  // stays unset instead of turning into an empty string.
  EXPECT_EQ(effective_runner_path("/usr/bin", no_shell()), "/usr/bin");
  EXPECT_EQ(effective_runner_path(std::nullopt, no_shell()), std::nullopt);
}

TEST(RunnerLaunch, AgentToolValues) {
  // OPENCODE_DB may be a bare file name or an absolute path; the other names take an absolute path
  // and nothing else, so opencode.db passes for one and fails for CODEX_HOME. Control characters
  // are refused, including U+0085, which is the two bytes c2 85 in UTF-8, and so are bytes that
  // are not UTF-8.
  struct Case {
    const char* name;
    std::string value;
    bool ok;
  } cases[] = {
      {"OPENCODE_DB", "opencode.db", true},
      {"OPENCODE_DB", "./opencode.db", false},
      {"OPENCODE_DB", "data/opencode.db", false},
      {"OPENCODE_DB", "a\\b", false},
      {"OPENCODE_DB", "c:db", false},
      {"OPENCODE_DB", "..", false},
      {"OPENCODE_DB", "", false},
      {"OPENCODE_DB", "/var/db/o.db", true},
      {"CODEX_HOME", "/home/u/.codex", true},
      {"CODEX_HOME", "relative/.codex", false},
      {"CODEX_HOME", "opencode.db", false},
      {"CODEX_HOME", "/home/u/\tcodex", false},
      {"CODEX_HOME", "/home/u/\xc2\x85", false},
      {"CODEX_HOME", "/home/\xff", false},
      {"XDG_CONFIG_HOME", "/home/u/.config", true},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_tool_value_ok(c.name, c.value), c.ok) << c.name << "=" << c.value;
}

TEST(RunnerLaunch, BaseCommandCopiesOnlyTheLists) {
  // A mix on purpose: names to be copied, a relative CODEX_HOME that has to be dropped, and the
  // API key, proxy and SHELL, which must not appear in the command.
  auto env = env_of({{"HOME", "/home/u"},
                     {"LANG", "C.UTF-8"},
                     {"SSL_CERT_FILE", "/etc/ca.pem"},
                     {"PATH", "/usr/local/bin:/usr/bin"},
                     {"CODEX_HOME", "relative"},
                     {"CLAUDE_CONFIG_DIR", "/home/u/.claude"},
                     {"OPENCODE_DB", "o.db"},
                     {"VRELL_API_KEY", "secret"},
                     {"HTTP_PROXY", "http://p:1"},
                     {"SHELL", "/bin/bash"}});
  auto command = base_runner_command("/app/vrell-runner", "/data/local-runner", env, no_shell());
  EXPECT_EQ(command.program, "/app/vrell-runner");
  // Without this the child would receive the desktop's whole environment on top of the list, and
  // the exact comparison below would prove nothing.
  EXPECT_FALSE(command.inherit_env);
  EXPECT_TRUE(command.args.empty());
  // A vector compares order as well. The copied names come first, then PATH, and the runner's
  // state directory last.
  std::vector<std::pair<std::string, std::string>> expected{{"HOME", "/home/u"},
                                                            {"LANG", "C.UTF-8"},
                                                            {"SSL_CERT_FILE", "/etc/ca.pem"},
                                                            {"CLAUDE_CONFIG_DIR", "/home/u/.claude"},
                                                            {"OPENCODE_DB", "o.db"},
                                                            {"PATH", "/usr/local/bin:/usr/bin"},
                                                            {"VRELL_ACP_RUNNER_DIR", "/data/local-runner/state"}};
  EXPECT_EQ(command.env, expected);
  // With nothing to copy the state directory is still set, and PATH is left out instead of being
  // given empty.
  auto bare = base_runner_command("/app/vrell-runner", "/d", env_of({}), no_shell());
  EXPECT_EQ(bare.env, (std::vector<std::pair<std::string, std::string>>{{"VRELL_ACP_RUNNER_DIR", "/d/state"}}));
}

// Fake login shells: a banner first, an empty prefix line before the real one, a hang.
TEST(RunnerLaunch, LoginShellProbe) {
  TempDir dir;
  // Writes a script with the execute bit set, because the probe starts it by its path as it would
  // a real login shell.
  auto shell = [&](const std::string& name, const std::string& body) {
    auto path = dir.path() / name;
    write(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms(0755));
    return path.string();
  };
  // The first line carries the path marker inside a greeting and before the BEGIN line, so it must
  // not count. The blanks around the real value are trimmed.
  std::string banner = shell("banner", "echo 'Welcome __QUELLAN_SHELL_PATH__:/not/this'\n"
                                       "echo __QUELLAN_SHELL_ENV_BEGIN__\n"
                                       "echo '__QUELLAN_SHELL_PATH__:  /opt/a/bin:/usr/bin  '\n"
                                       "echo __QUELLAN_SHELL_ENV_END__\n");
  EXPECT_EQ(probe_login_shell(banner, 4s), "/opt/a/bin:/usr/bin");
  // Lines end in CRLF here. The empty value and the relative one are passed over, and the first
  // absolute value, /late/bin, is the answer.
  std::string late = shell("late", "printf '__QUELLAN_SHELL_ENV_BEGIN__\\r\\n__QUELLAN_SHELL_PATH__:\\r\\n"
                                   "__QUELLAN_SHELL_PATH__:relative\\n__QUELLAN_SHELL_PATH__:/late/bin\\r\\n"
                                   "__QUELLAN_SHELL_ENV_END__\\n'\n");
  EXPECT_EQ(probe_login_shell(late, 4s), "/late/bin");
  // A block that is never closed may be cut short, so its path is not used even though it looks
  // complete.
  std::string no_end = shell("no_end", "echo __QUELLAN_SHELL_ENV_BEGIN__; echo __QUELLAN_SHELL_PATH__:/x\n");
  EXPECT_EQ(probe_login_shell(no_end, 4s), std::nullopt);
  std::string failing = shell("failing", "exit 3\n");
  EXPECT_EQ(probe_login_shell(failing, 4s), std::nullopt);
  EXPECT_EQ(probe_login_shell((dir.path() / "missing").string(), 4s), std::nullopt);

  // The hang is killed at the deadline and reaped, even with a child holding its stdout.
  std::string hang = shell("hang", "echo $$ > " + (dir.path() / "hang.pid").string() + "\nsleep 30\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_login_shell(hang, 500ms), std::nullopt);
  auto took = std::chrono::steady_clock::now() - started;
  // Generous against the 500 ms limit, so a busy machine passes, yet far below the 30 seconds that
  // waiting for the sleep would take.
  EXPECT_LT(took, 5s);
  pid_t pid = std::stoi(read(dir.path() / "hang.pid"));
  // Signal 0 sends nothing and just asks whether the pid exists. A zombie still exists, so a
  // failing call shows that the shell was collected and not merely killed.
  EXPECT_NE(::kill(pid, 0), 0) << "the hung shell was not reaped";
}

// A home whose start-up files add a directory: the login profile for both shells, and bash's
// interactive file (which only `-i` reads).
struct ShellHome {
  TempDir dir;
  ShellHome() {
    write(dir.path() / ".profile", "PATH=/from/profile:$PATH\n");
    // bash as a login shell reads .bash_profile in place of .profile, so this file has to load
    // both others itself. The order decides the result: .bashrc runs last and puts its directory
    // in front.
    write(dir.path() / ".bash_profile", ". \"$HOME/.profile\"\n. \"$HOME/.bashrc\"\n");
    // $- contains an i in an interactive shell alone, so this entry shows up in PATH just when the
    // probe passes -i.
    write(dir.path() / ".bashrc", "case $- in *i*) PATH=/from/bashrc:$PATH ;; esac\n");
  }
};

TEST(RunnerLaunch, RealShellsAnswer) {
  ShellHome home;
  // The value is copied, since the pointer from getenv may no longer be valid after setenv.
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.dir.path().c_str(), 1);
  auto bash = probe_login_shell("/bin/bash", 4s);
  auto dash = probe_login_shell("/bin/dash", 4s);
  ::setenv("HOME", saved.c_str(), 1);
  // Both probes have run and HOME is back before the first ASSERT, so a failure here does not
  // leave later tests with a home directory that is already gone.
  ASSERT_TRUE(bash);
  EXPECT_TRUE(bash->starts_with("/from/bashrc:/from/profile:")) << *bash;
  ASSERT_TRUE(dash);
  // dash reads .profile and knows nothing of .bashrc, so the profile entry comes first.
  EXPECT_TRUE(dash->starts_with("/from/profile:")) << *dash;
}

// Under a terminal (script gives the probe a pty), bash -l -i in its own session answers in time.
TEST(RunnerLaunch, ProbeUnderAPtyAnswersWithinItsBound) {
  ShellHome home;
  auto out = home.dir.path() / "out";
  // HOME is set for this one command and not for the test process. The probe's output goes
  // straight to a file, apart from whatever reaches the terminal, and -e passes its exit status on
  // through script.
  std::string command = std::string("HOME=") + home.dir.path().string() + " script -qec '" + VRELL_BIN_DIR +
                        "/desktop_runner_probe /bin/bash 4000 > " + out.string() + "' /dev/null < /dev/null > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << read(out);
  std::string text = read(out);
  EXPECT_TRUE(text.starts_with("path /from/bashrc:/from/profile:")) << text;
  // The time in milliseconds is the last word of the output, so it is taken from behind the last
  // space. It must stay below the 4000 that was handed to the probe as its limit.
  auto ms = std::stol(text.substr(text.rfind(' ') + 1));
  EXPECT_LT(ms, 4000) << text;
}

// ---- start, stop and exit with script fakes ----

TEST(RunnerStart, PreconditionsInOrderWriteNothing) {
  // Two rows show the order. "mode" and "root" also set a bad control URL, but their own message
  // must win, so those checks come before the URL is looked at.
  struct Case {
    std::string name;
    std::function<void(FakeRunner&, StartRequest&)> arrange;
    std::string error;
  } cases[] = {
      {"exiting", [](FakeRunner& f, StartRequest&) { f.state->manager.exiting = true; },
       "Application is exiting; runner cannot start"},
      {"mode", [](FakeRunner&, StartRequest& r) { r.mode = "wsl2"; r.control_url = "bad"; },
       "Selected runner mode is unavailable on this platform"},
      {"distribution", [](FakeRunner&, StartRequest& r) { r.distribution = ""; },
       "Distribution selection requires explicit WSL2 mode"},
      {"root",
       [](FakeRunner& f, StartRequest& r) {
         // The user id is an argument, so the root refusal is tested whoever runs the tests.
         f.state->locate = [] { return runner_executable_path("/x/quellan-desktop", 0); };
         r.control_url = "bad";
       },
       "Local runner must run as a regular desktop user"},
      {"missing", [](FakeRunner& f, StartRequest&) { fs::remove(f.runner); },
       "Bundled vrell-runner is missing from this build"},
      {"symlink",
       [](FakeRunner& f, StartRequest&) {
         // The link leads to a working executable, so the refusal is about the link itself and not
         // about its target.
         fs::rename(f.runner, f.bin / "real");
         fs::create_symlink(f.bin / "real", f.runner);
       },
       "Bundled vrell-runner is not a regular executable"},
      {"directory",
       [](FakeRunner& f, StartRequest&) {
         fs::remove(f.runner);
         fs::create_directory(f.runner);
       },
       "Bundled vrell-runner is not a regular executable"},
      {"url", [](FakeRunner&, StartRequest& r) { r.control_url = "ws://example.com/ws"; }, "Invalid runner control URL"},
      {"another host than the stored base",
       [](FakeRunner&, StartRequest& r) {
         r.control_url = "wss://evil.example/ws/runners?token=t";
         r.stored_control_url = [] { return std::optional<std::string>("wss://agents.quellan.com/ws/runners"); };
       },
       "Invalid runner control URL"},
      {"no stored base",
       [](FakeRunner&, StartRequest& r) { r.stored_control_url = [] { return std::optional<std::string>(); }; },
       "Invalid runner control URL"},
      {"no stored base lookup", [](FakeRunner&, StartRequest& r) { r.stored_control_url = nullptr; },
       "Invalid runner control URL"},
      {"credential storage",
       [](FakeRunner&, StartRequest& r) { r.check_credential = [] { return std::optional<std::string>("Credential storage unavailable"); }; },
       "Credential storage unavailable"},
      {"signed out",
       [](FakeRunner&, StartRequest& r) {
         r.check_credential = [] { return std::optional<std::string>("Sign in before enabling the local runner"); };
       },
       "Sign in before enabling the local runner"},
      {"settings", [](FakeRunner& f, StartRequest&) { f.state->settings_dir.reset(); },
       "Runner settings directory unavailable"},
      {"settings not creatable",
       [](FakeRunner& f, StartRequest&) {
         // A plain file where the parent directory should be makes creation fail for root as well,
         // which permission bits would not.
         write(f.temp.path() / "data", "a file");
       },
       "Unable to create runner settings"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager and directory for each row, since several rows damage theirs for good.
    FakeRunner f;
    auto r = f.request();
    c.arrange(f, r);
    auto status = f.enable(r);
    EXPECT_EQ(text_of(status, "error"), c.error);
    EXPECT_EQ(text_of(status, "state"), "failed");
    EXPECT_EQ(text_of(status, "preference_enabled"), "false");
    EXPECT_FALSE(f.state->manager.process.has_value());
    // A refused start must not leave a preference behind: neither file may exist, not even with
    // the value 0.
    EXPECT_FALSE(fs::exists(f.settings / "enabled"));
    EXPECT_FALSE(fs::exists(f.settings / "mode"));
    EXPECT_FALSE(f.ran()) << "the runner was started";
  }
}

TEST(RunnerStart, ScriptFakeRunsWithTheExactEnvironmentAndIsObserved) {
  FakeRunner f;
  // Keeps the fake alive until its stdin closes, so that the running state can be seen.
  f.set("wait_stdin");
  // What the fake prints on stderr. The manager reads its lifecycle events from there, and the
  // second line is the one that makes it count as connected.
  f.set("stderr", std::string(R"({"event":"connect_attempt"})") + "\n" +
                      R"({"event":"registered","runner_id":"6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d"})" + "\n");
  auto r = f.request("ws://localhost:1/ws/runners?token=abc");
  r.active_proxy = network::Settings{network::ProxyMode::Custom, "http://127.0.0.1:3128", std::nullopt};
  auto first = f.enable(r);
  EXPECT_EQ(text_of(first, "error"), "null");
  EXPECT_EQ(read(f.settings / "enabled"), "1");
  EXPECT_EQ(read(f.settings / "mode"), "native");
  EXPECT_EQ(fs::status(f.settings).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(f.settings / "enabled").permissions() & fs::perms::all, fs::perms(0600));
  // Enabling returns before the registration line has been read, so the running state has to be
  // waited for.
  auto running = wait_status(f, [](const Value& s) { return text_of(s, "state") == "running"; });
  EXPECT_EQ(text_of(running, "runner_id"), "6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(text_of(running, "enabled"), "true");
  EXPECT_EQ(text_of(running, "backend_connected"), "true");
  EXPECT_NE(text_of(running, "stderr_bytes"), "0");

  EXPECT_EQ(f.recorded("args"), "--exit-on-stdin-eof\n--stop-assignments-on-shutdown\n");
  std::string env = f.recorded("env");
  // A multiset keeps repeated names, so a variable that is listed twice would show up as a
  // difference.
  std::multiset<std::string> names;
  std::istringstream lines(env);
  for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('=')));
  // sh adds PWD (and nothing we did not give it but these) to what it reports.
  names.erase("PWD");
  names.erase("SHLVL");
  names.erase("_");
  // The whole set is compared, so an extra name fails too. VRELL_API_KEY is in the desktop's
  // environment and absent here, and there is no NO_PROXY because the custom settings have no
  // list.
  EXPECT_EQ(names, (std::multiset<std::string>{"HOME", "PATH", "VRELL_ACP_RUNNER_DIR", "VRELL_ACP_RUNNER_CONTROL_URL",
                                                "ALL_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "http_proxy",
                                                "https_proxy"}))
      << env;
  // The URL with its token is handed over through the environment. The arguments checked above
  // hold two flags and nothing of it.
  EXPECT_NE(env.find("VRELL_ACP_RUNNER_CONTROL_URL=ws://localhost:1/ws/runners?token=abc\n"), std::string::npos);
  EXPECT_NE(env.find("PATH=/opt/tools/bin:/usr/bin\n"), std::string::npos);

  // Enable again while running: the status, whatever the URL.
  auto again = f.enable(f.request("not a url"));
  // The request carried an invalid URL, yet there is no error: a runner that is already there is
  // noticed before the URL is checked.
  EXPECT_EQ(text_of(again, "state"), "running");
  EXPECT_EQ(text_of(again, "error"), "null");

  // Disable closes stdin: the fake ends, the status is stopped and the preference off.
  auto stopped = disable_runner(*f.state);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(text_of(*stopped, "state"), "stopped");
  EXPECT_EQ(text_of(*stopped, "preference_enabled"), "false");
  EXPECT_EQ(read(f.settings / "enabled"), "0");
  // The observed id stays until the next start.
  EXPECT_EQ(text_of(*stopped, "runner_id"), "6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d");
}

TEST(RunnerStart, RejectionStaysAfterALaterRegistration) {
  FakeRunner f;
  f.set("wait_stdin");
  f.set("stderr", std::string(R"({"event":"connect_failed_protocol"})") + "\n" +
                      R"({"event":"registered","runner_id":"r-9"})" + "\n");
  f.enable();
  // r-9 comes in the second line, so once it shows, the rejection in the first line has been read
  // as well.
  auto status = wait_status(f, [](const Value& s) { return text_of(s, "runner_id") == "r-9"; });
  // The later registration sets `connected` again, but a rejection outranks it. The runner also
  // counts as not enabled, although the fake is still waiting on its stdin.
  EXPECT_EQ(text_of(status, "state"), "failed");
  EXPECT_EQ(text_of(status, "error"), kRejectedText);
  EXPECT_EQ(text_of(status, "enabled"), "false");
}

TEST(RunnerStart, ExitedRunnerGivesTheExitTextUntilTheNextEnable) {
  FakeRunner f;
  f.set("status", "3");
  f.enable();
  auto failed = wait_status(f, [](const Value& s) { return text_of(s, "state") == "failed"; });
  EXPECT_EQ(text_of(failed, "error"), kExitedText);
  // The status call that reported the failure has also collected the child, so nothing stands in
  // the way of a new start.
  EXPECT_FALSE(f.state->manager.process.has_value());
  // Without this the second fake would end at once like the first, and the state could turn to
  // failed before it is read.
  fs::remove(f.bin / "status");
  f.set("wait_stdin");
  auto restarted = f.enable();
  // Enabling clears the old exit text. The new fake prints no registration, so the state stays at
  // starting.
  EXPECT_EQ(text_of(restarted, "state"), "starting");
  EXPECT_EQ(text_of(restarted, "error"), "null");
}

// A file without execute permission passes the location check, then fails the spawn; the
// preference written before stays.
TEST(RunnerStart, NonExecutableRunnerFailsTheSpawnAndKeepsThePreference) {
  FakeRunner f;
  fs::permissions(f.runner, fs::perms(0644));
  if (::geteuid() == 0) GTEST_SKIP() << "root may execute a file without execute permission";
  auto status = f.enable();
  EXPECT_EQ(text_of(status, "error"), "Unable to start bundled vrell-runner");
  EXPECT_EQ(text_of(status, "preference_enabled"), "true");
  EXPECT_EQ(read(f.settings / "enabled"), "1");
}

TEST(RunnerStop, IgnoredTermGivesTheRetryTextAndASecondSignal) {
  FakeRunner f;
  f.set("ignore_term");
  f.set("stderr", "trap set\n");
  f.enable();
  // The fake prints its line once the trap is in place. A TERM sent before that would simply end
  // it, and the test would no longer show a runner that ignores the signal.
  wait_status(f, [](const Value& s) { return text_of(s, "stderr_bytes") != "0"; });
  auto first = disable_runner(*f.state);
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first, "error"), "Runner is still stopping; retry disable");
  // The runner never registered and is still alive after the 600 ms grace, so the state is the one
  // it had before. The preference is off nonetheless.
  EXPECT_EQ(text_of(*first, "state"), "starting");
  EXPECT_EQ(text_of(*first, "preference_enabled"), "false");
  EXPECT_TRUE(f.state->manager.process.has_value());
  // The process is still held by the manager, so a repeated disable tries again: the fake notes
  // one more "term" and the text is the same.
  auto second = disable_runner(*f.state);
  ASSERT_TRUE(second);
  EXPECT_EQ(text_of(*second, "error"), "Runner is still stopping; retry disable");
  EXPECT_EQ(read(f.bin / "terms"), "term\nterm\n");

  // Exit: SIGKILL after the grace, success, nothing to report; enabling is refused from now on.
  EXPECT_EQ(shutdown_for_exit(*f.state), std::nullopt);
  // After the exit step nothing may be left to wait for. The flag it sets stays, which is why the
  // enable and the preview below are both refused.
  EXPECT_FALSE(f.state->manager.process.has_value());
  EXPECT_FALSE(f.state->manager.last_error.has_value());
  auto refused = f.enable();
  EXPECT_EQ(text_of(refused, "error"), "Application is exiting; runner cannot start");
  auto preview = prepare_runner_registration(*f.state, PreviewRequest{});
  EXPECT_EQ(preview.error(), "Application is exiting; runner cannot prepare");
}

TEST(RunnerStop, ExitWithoutRunnerAndSignOutStep) {
  FakeRunner f;
  EXPECT_EQ(shutdown_for_exit(*f.state), std::nullopt);
  // The exit flag is set even when there was no runner to stop, so none can be started while the
  // application is closing.
  EXPECT_TRUE(f.state->manager.exiting);

  FakeRunner g;
  g.set("wait_stdin");
  g.enable();
  ASSERT_TRUE(disable_runner(*g.state));
  // By now the runner has already been disabled, so this step finds nothing to stop and must still
  // succeed. In contrast to the exit step it leaves `exiting` alone, and the next enable works.
  ASSERT_TRUE(stop_for_sign_out(*g.state));
  EXPECT_FALSE(g.state->manager.exiting);
  auto again = g.enable();
  EXPECT_EQ(text_of(again, "state"), "starting");
}

TEST(RunnerStop, DisableWithoutSettingsStopsAnyway) {
  FakeRunner f;
  f.set("wait_stdin");
  f.enable();
  write(f.temp.path() / "blocker", "");
  // The new settings path leads through a plain file, so the directory can be made by nobody. The
  // running fake was started with the earlier path.
  f.state->settings_dir = f.temp.path() / "blocker" / "local-runner";
  auto status = disable_runner(*f.state);
  ASSERT_TRUE(status);
  EXPECT_EQ(text_of(*status, "error"), "Unable to create runner settings");
  // The preference could not be written, so the status goes on reporting it as on. Stopping the
  // process does not depend on that write.
  EXPECT_EQ(text_of(*status, "preference_enabled"), "true");
  EXPECT_FALSE(f.state->manager.process.has_value());
}

TEST(RunnerManagerLock, ThrowingBodyPoisonsTheManager) {
  FakeRunner f;
  // The exception reaches the caller, but the manager may have been left half changed. It is
  // marked unusable, and each entry point called below answers with the same text instead of
  // working on it.
  EXPECT_THROW(with_manager(*f.state, [](RunnerState&) -> std::expected<void, std::string> { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(runner_status(*f.state).error(), "Runner manager unavailable");
  EXPECT_EQ(disable_runner(*f.state).error(), "Runner manager unavailable");
  EXPECT_EQ(start_local_runner(*f.state, f.request()).error(), "Runner manager unavailable");
  EXPECT_EQ(shutdown_for_exit(*f.state), "Runner manager unavailable");
}

// ---- preview ----

PreviewRequest quiet_preview() {
  PreviewRequest r;
  r.login_shell = no_shell();
  return r;
}

TEST(RunnerPreview, ParserTable) {
  // Wraps the members under test in an event that is valid otherwise, so a refusal is due to them.
  // Its version 0.14.0 does not come through: the result carries the app's own 9.8.7.
  auto record = [](std::string members) {
    return R"({"event":"runner_register",)" + members + R"(,"version":"0.14.0","platform":{"os":"linux","arch":"x86_64"}})";
  };
  // 128 characters but 256 bytes: the limit on names counts characters, so this one passes while
  // 129 plain letters fail.
  std::string name128;
  for (int i = 0; i < 128; ++i) name128 += "\xc3\xa9";  // 128 two-byte characters
  // Left without its closing bracket, so one row can close it at 64 tags and another can add a
  // 65th first.
  std::string tags64 = "[";
  for (int i = 0; i < 64; ++i) tags64 += std::string(i ? "," : "") + "\"t\"";
  struct Case {
    std::string text;
    // Rows with long input just say "ok", which checks acceptance without spelling the whole
    // result out again.
    std::string expected;  // the result's JSON, or the error
  } cases[] = {
      {record(R"("name":"runner","tags":[])"),
       R"({"name":"runner","tags":[],"version":"9.8.7","platform":{"os":"linux","arch":"x86_64"}})"},
      {"  \n" + record(R"("runner_id":null,"name":"runner","tags":["a b"],"capabilities":{})") + "\n",
       R"({"name":"runner","tags":["a b"],"version":"9.8.7","platform":{"os":"linux","arch":"x86_64"}})"},
      {record(R"("runner_id":"6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d","name":"r","tags":[])"),
       R"({"runner_id":"6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d","name":"r","tags":[],"version":"9.8.7","platform":{"os":"linux","arch":"x86_64"}})"},
      {record(R"("runner_id":"6F1C2B9E-3D4A-4F5B-8C7D-9E0F1A2B3C4D","name":"r","tags":[])"), "invalid"},
      {record(R"("runner_id":"6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4","name":"r","tags":[])"), "invalid"},
      {record(R"("name":")" + std::string(128, 'n') + R"(","tags":[])"), "ok"},
      {record(R"("name":")" + std::string(129, 'n') + R"(","tags":[])"), "invalid"},
      {record(R"("name":")" + name128 + R"(","tags":[])"), "ok"},
      {record(R"("name":"r","tags":["a\tb"])"), "invalid"},
      {record(R"("name":"r","tags":[""])"), "invalid"},
      {record(R"("name":"r","tags":)" + tags64 + "]"), "ok"},
      {record(R"("name":"r","tags":)" + tags64 + ",\"t\"]"), "invalid"},
      {record(R"("name":"r","tags":[1])"), "invalid"},
      {record(R"("name":"","tags":[])"), "invalid"},
      {R"({"event":"runner_heartbeat","name":"r","tags":[],"version":"1","platform":{"os":"l","arch":"a"}})", "invalid"},
      {R"({"name":"r","tags":[],"version":"1","platform":{"os":"l","arch":"a"}})", "invalid"},
      {R"({"event":"runner_register","event":"runner_register","name":"r","tags":[],"version":"1","platform":{"os":"l","arch":"a"}})",
       "invalid"},
      {R"({"event":"runner_register","name":"r","tags":[],"version":"1","platform":{"os":"l"}})", "invalid"},
      {R"({"event":"runner_register","name":"r","tags":[],"version":")" + std::string(65, 'v') +
           R"(","platform":{"os":"l","arch":"a"}})",
       "invalid"},
      {record(R"("name":"r","tags":[])") + " {}", "invalid"},
      {record(R"("name":"r","tags":[])") + "x", "invalid"},
      {"", "invalid"},
      {"[]", "invalid"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_preview(c.text, "9.8.7");
    // "invalid" stands for the one error text that each refusal must give, which is compared on
    // its own just below.
    std::string got = parsed ? base::json::write_compact(*parsed) : "invalid";
    if (!parsed) {
      EXPECT_EQ(parsed.error(), "Invalid runner registration preview");
    }
    if (c.expected == "ok") {
      EXPECT_TRUE(parsed.has_value()) << c.text.substr(0, 120);
    } else {
      EXPECT_EQ(got, c.expected) << c.text.substr(0, 120);
    }
  }
}

TEST(RunnerPreview, ScriptFakeRuns) {
  std::string good = R"({"event":"runner_register","name":"runner","tags":[],"version":"1","platform":{"os":"linux","arch":"x86_64"}})";
  // Trailing blanks are allowed, so the output can be padded to an exact size. 65536 bytes are
  // still parsed; one more is refused as a bad response before the content matters. A failing exit
  // status outweighs good output.
  struct Case {
    std::string name;
    std::function<void(FakeRunner&)> arrange;
    std::string expected;
  } cases[] = {
      {"good", [&](FakeRunner& f) { f.set("stdout", good); },
       R"({"name":"runner","tags":[],"version":"9.8.7","platform":{"os":"linux","arch":"x86_64"}})"},
      {"exit 1", [&](FakeRunner& f) { f.set("stdout", good); f.set("status", "1"); }, "Runner metadata command failed"},
      {"silence", [](FakeRunner&) {}, "Invalid runner registration preview"},
      {"65536 bytes", [&](FakeRunner& f) { f.set("stdout", good + std::string(65536 - good.size(), ' ')); },
       R"({"name":"runner","tags":[],"version":"9.8.7","platform":{"os":"linux","arch":"x86_64"}})"},
      {"65537 bytes", [&](FakeRunner& f) { f.set("stdout", good + std::string(65537 - good.size(), ' ')); },
       "Invalid runner metadata response"},
      {"asleep", [](FakeRunner& f) { f.set("sleep", "11"); }, "Runner metadata command timed out"},
      {"mode", [](FakeRunner&) {}, "Selected runner mode is unavailable on this platform"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner f;
    c.arrange(f);
    PreviewRequest request;
    // The proxy and the key are set here so that their absence from the fake's environment below
    // means something.
    request.env = env_of({{"HOME", "/home/u"}, {"HTTP_PROXY", "http://p:1"}, {"VRELL_API_KEY", "k"}});
    request.login_shell = no_shell();
    if (c.name == "mode") request.mode = "wsl2";
    auto started = std::chrono::steady_clock::now();
    auto result = prepare_runner_registration(*f.state, request);
    std::string got = result ? base::json::write_compact(*result) : result.error();
    EXPECT_EQ(got, c.expected);
    if (c.name == "asleep") {
      // Well above the 1.5 s deadline and below the 11 s sleep, so passing shows that the command
      // was cut off and not waited out.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
      // Killed and reaped: no process of that pid is left, not even a zombie.
      for (const auto& entry : fs::directory_iterator(f.bin)) {
        auto file = entry.path().filename().string();
        if (!file.starts_with("args.")) continue;
        // The file name is args.<pid>, so what follows the first five characters is the pid.
        // Signal 0 merely asks whether that process still exists.
        EXPECT_NE(::kill(std::stoi(file.substr(5)), 0), 0);
      }
    }
    if (c.name == "good") {
      EXPECT_EQ(f.recorded("args"), "--print-connect\n");
      std::string env = f.recorded("env");
      EXPECT_EQ(env.find("PROXY"), std::string::npos) << env;
      EXPECT_EQ(env.find("VRELL_API_KEY"), std::string::npos) << env;
      EXPECT_EQ(env.find("CONTROL_URL"), std::string::npos) << env;
      // Even a preview, which starts no lasting runner, creates the settings directory.
      EXPECT_TRUE(fs::is_directory(f.settings));
    }
  }
}

TEST(RunnerPreview, RefusedWhileRunningAndSpawnFailureIsReported) {
  FakeRunner f;
  f.set("wait_stdin");
  f.enable();
  auto refused = prepare_runner_registration(*f.state, quiet_preview());
  EXPECT_EQ(refused.error(), "Disable the local runner before preparing registration");
  ASSERT_TRUE(disable_runner(*f.state));

  if (::geteuid() == 0) return;  // root may execute the file below
  fs::permissions(f.runner, fs::perms(0644));
  ::testing::internal::CaptureStderr();
  auto failed = prepare_runner_registration(*f.state, quiet_preview());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.error(), "Unable to run runner metadata command");
  // 13 is EACCES on Linux. The fixed front part of the message is compared, as the wording behind
  // it is left open.
  EXPECT_TRUE(err.starts_with("[quellan-desktop] runner metadata spawn failed: kind=PermissionDenied, raw_os_error=13: "))
      << err;
}

// ---- log view ----

std::string line(std::string_view members) { return "{\"at\":\"2026-01-02T03:04:05Z\"," + std::string(members) + "}"; }

TEST(RunnerLogs, LineRendering) {
  // The two UTF-8 bytes of the middle dot that separates the details of a message.
  const std::string dot = " \xC2\xB7 ";
  // An attempt or backoff of 0 is left out, while close 0 and exit 0 are shown. Numbers must be
  // integers and fit their type: 4294967296, 65536 and 2147483648 are each one too large. A bad
  // agent id drops just that detail, but an unknown state drops the line. The time is checked for
  // its shape and not its calendar: month 13 passes, a fraction or an offset does not.
  struct Case {
    std::string line;
    std::optional<std::string> message;
  } cases[] = {
      {line(R"("event":"reconnect_wait","attempt":3,"backoff_ms":2000,"runner_id":"r")"),
       "Waiting to reconnect" + dot + "attempt 3" + dot + "backoff 2000 ms"},
      {line(R"("event":"connect_attempt","attempt":0,"backoff_ms":0)"), "Connecting to runner control"},
      {line(R"("event":"disconnected","close_code":0)"), "Runner control disconnected" + dot + "close 0"},
      {line(R"("event":"assignment_state","state":"exited","exit_code":0,"signal":-9)"),
       "Assignment exited" + dot + "exit 0" + dot + "signal -9"},
      {line(R"("event":"assignment_state","state":"running","agent_id":"6F1C2B9E-3d4a-4f5b-8c7d-9e0f1a2b3c4d")"),
       "Assignment running" + dot + "agent 6F1C2B9E-3d4a-4f5b-8c7d-9e0f1a2b3c4d"},
      {line(R"("event":"assignment_state","state":"running","agent_id":"not-a-uuid")"), "Assignment running"},
      {line(R"("event":"assignment_state","state":"paused")"), std::nullopt},
      {line(R"("event":"assignment_state")"), std::nullopt},
      {line(R"("event":"control_frame")"), std::nullopt},
      {line(R"("event":"stdin_eof","attempt":null)"), "App control pipe closed; runner stopping"},
      {line(R"("event":"operator_stop","attempt":4294967296)"), std::nullopt},
      {line(R"("event":"disconnected","close_code":65536)"), std::nullopt},
      {line(R"("event":"disconnected","close_code":1.0)"), std::nullopt},
      {line(R"("event":"disconnected","exit_code":2147483648)"), std::nullopt},
      {line(R"("event":"disconnected","event":"registered")"), std::nullopt},
      {line(R"("event":"disconnected")") + " x", std::nullopt},
      {R"({"at":"2026-01-02T03:04:05.5Z","event":"registered"})", std::nullopt},
      {R"({"at":"2026-01-02T03:04:05+01:00","event":"registered"})", std::nullopt},
      {R"({"at":"2026-13-99T99:99:99Z","event":"registered"})", "Registered with runner control"},
      {R"({"event":"registered"})", std::nullopt},
      {R"(["2026-01-02T03:04:05Z","teardown_complete",null,null,null,null,null,null,null])", "Assignment shutdown complete"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto rendered = render_log_line(c.line);
    EXPECT_EQ(rendered ? std::optional<std::string>(rendered->message) : std::nullopt, c.message) << c.line;
  }
}

struct LogDir {
  TempDir temp;
  fs::path settings = temp.path() / "local-runner";
  fs::path log = settings / "state" / "lifecycle.log";
  // The log itself is not created, so a new LogDir is also the case of a runner that has not
  // written anything yet.
  LogDir() { fs::create_directories(settings / "state"); }
  void put(std::string_view bytes) {
    write(log, bytes);
    // The reader accepts a private file alone, so the mode is set after each write and does not
    // depend on the umask.
    fs::permissions(log, fs::perms(0600));
  }
  Value read_logs() {
    auto logs = read_runner_logs(settings);
    EXPECT_TRUE(logs) << logs.error();
    return logs ? *logs : Value();
  }
};

// Joins the messages in the order returned, so one comparison checks content and order.
std::string messages(const Value& logs) {
  std::string out;
  for (const auto& e : logs.find("entries")->as_array()) out += e.find("message")->as_string() + "|";
  return out;
}

TEST(RunnerLogs, FileWindowAndLimits) {
  {
    TempDir none;
    // A settings directory that does not exist and a missing log both mean that nothing has
    // happened yet. They give an empty list and not an error.
    auto logs = read_runner_logs(none.path() / "missing");
    ASSERT_TRUE(logs);
    EXPECT_EQ(base::json::write_compact(*logs), R"({"entries":[],"skipped":0,"limited":false,"unavailable":null})");
    LogDir empty;
    EXPECT_EQ(base::json::write_compact(empty.read_logs()), R"({"entries":[],"skipped":0,"limited":false,"unavailable":null})");
  }
  LogDir d;
  // Seven lines, of which three render, newest first. The empty line, the one behind 5000 blanks,
  // the unknown event and the last one without a newline give no entry, and three of these four
  // are counted as skipped.
  d.put(line(R"("event":"connect_attempt","attempt":1)") + "\n" + line(R"("event":"registered")") + "\n\n" +
        std::string(5000, ' ') + line(R"("event":"disconnected")") + "\n" + line(R"("event":"control_frame")") + "\n" +
        line(R"("event":"teardown_complete")") + "\n" + line(R"("event":"stdin_eof")"));
  auto logs = d.read_logs();
  EXPECT_EQ(messages(logs), "Assignment shutdown complete|Registered with runner control|Connecting to runner control \xC2\xB7 attempt 1|");
  EXPECT_EQ(text_of(logs, "skipped"), "3");
  EXPECT_EQ(text_of(logs, "limited"), "false");
  EXPECT_EQ(logs.find("entries")->as_array()[0].find("at")->as_string(), "2026-01-02T03:04:05Z");

  std::string many;
  for (int i = 0; i < 300; ++i) many += line(R"("event":"reconnect_wait","attempt":)" + std::to_string(i + 1)) + "\n";
  d.put(many);
  logs = d.read_logs();
  // Of the 300 lines the newest 200 are kept, attempts 300 down to 101. The older ones were cut by
  // the limit and not misread, so `limited` is true and the skipped count stays 0.
  ASSERT_EQ(logs.find("entries")->as_array().size(), 200u);
  EXPECT_EQ(logs.find("entries")->as_array()[0].find("message")->as_string(), "Waiting to reconnect \xC2\xB7 attempt 300");
  EXPECT_EQ(text_of(logs, "limited"), "true");
  EXPECT_EQ(text_of(logs, "skipped"), "0");

  // Over 64 KiB: only the tail is read; its first, partial line is dropped uncounted.
  std::string big = std::string(70'000, 'x') + "\n";
  std::string tail = line(R"("event":"docker_setup_failed")") + "\n";
  // The filler is 70,000 bytes on one line, so a window of 64 KiB at the end of the file begins
  // inside it and holds this event whole.
  big += tail;
  d.put(big);
  logs = d.read_logs();
  EXPECT_EQ(messages(logs), "Docker setup failed|");
  EXPECT_EQ(text_of(logs, "skipped"), "0");
  EXPECT_EQ(text_of(logs, "limited"), "true");
}

TEST(RunnerLogs, OnlyAPrivateFileIsRead) {
  // Each row changes one property of a log that could be read before. The set-user-id row keeps
  // the lower bits at 0600, so the comparison must take in the special bits too, and a second hard
  // link is enough for a refusal.
  struct Case {
    std::string name;
    std::function<void(LogDir&)> arrange;
  } cases[] = {
      {"mode 0644", [](LogDir& d) { fs::permissions(d.log, fs::perms(0644)); }},
      {"mode 0600 plus setuid", [](LogDir& d) { ::chmod(d.log.c_str(), 04600); }},
      {"log is a symlink",
       [](LogDir& d) {
         // The target keeps its mode and content, so it is the link that is refused. The two rows
         // that follow show the same for the directories above the log.
         fs::rename(d.log, d.temp.path() / "real.log");
         fs::create_symlink(d.temp.path() / "real.log", d.log);
       }},
      {"state is a symlink",
       [](LogDir& d) {
         fs::rename(d.settings / "state", d.temp.path() / "real-state");
         fs::create_directory_symlink(d.temp.path() / "real-state", d.settings / "state");
       }},
      {"settings is a symlink",
       [](LogDir& d) {
         fs::rename(d.settings, d.temp.path() / "real-settings");
         fs::create_directory_symlink(d.temp.path() / "real-settings", d.settings);
       }},
      {"state is a file",
       [](LogDir& d) {
         fs::remove_all(d.settings / "state");
         write(d.settings / "state", "");
       }},
      {"two links", [](LogDir& d) { fs::create_hard_link(d.log, d.temp.path() / "second"); }},
      {"fifo",
       [](LogDir& d) {
         // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so
         // this row would hang if the reader opened it the plain way.
         fs::remove(d.log);
         ASSERT_EQ(::mkfifo(d.log.c_str(), 0600), 0);
       }},
      {"foreign owner",
       [](LogDir& d) {
         // Only root can give the file away; otherwise the case is covered by the mode cases.
         if (::geteuid() == 0) ASSERT_EQ(::chown(d.log.c_str(), 65534, 65534), 0);
         else fs::permissions(d.log, fs::perms(0640));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogDir d;
    d.put(line(R"("event":"registered")") + "\n");
    c.arrange(d);
    // Calls the reader directly because the helper in LogDir treats a refusal as a test failure.
    auto logs = read_runner_logs(d.settings);
    EXPECT_FALSE(logs.has_value()) << (logs ? base::json::write_compact(*logs) : "");
  }
}

}  // namespace
}  // namespace desktop::runner
