// The runner manager's status table, mode choice, executable checks and preference files.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "desktop/runner/manager.hpp"
#include "desktop/runner/preferences.hpp"

namespace fs = std::filesystem;
using desktop::runner::RunnerManager;

namespace {

// Drives the desktop's runner code against real files and real child processes. The status tests
// fill a RunnerManager's fields directly, pass in the result of the executable lookup and read
// back the JSON that status builds from both. Directories made by mkdtemp hold the files and
// vanish with their TempDir, while /bin/sleep plays the runner process. The tables build a fresh
// manager or directory for each row, so no state carries over from one row to the next. A row that
// starts a child also kills and reaps it before the row ends.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "runner_manager_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Missing parent directories are created first, so a test can name a nested file such as
// state/runner.json under an empty directory. An existing file is truncated.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a match against non-empty contents
// also proves that the file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Looks only at direct children of dir, which must exist because directory_iterator throws
// otherwise.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(".tmp")) out.push_back(entry.path().filename());
  return out;
}

// Supplies the executor that spawning needs. No test here runs this context, so a child's exit is
// noticed by polling and not by a completion handler. Namespace scope lets it outlive the managers
// and children local to the tests.
boost::asio::io_context io;

// argv must not be empty: its first element is the program and the rest become the arguments. A
// failed spawn throws, which fails the test before a missing process can pass for a stopped one.
base::process::Child spawn(std::vector<std::string> argv) {
  base::process::Command command(argv.front());
  command.args.assign(argv.begin() + 1, argv.end());
  command.stdin_mode = base::process::Stdio::Null;
  auto child = base::process::spawn(io.get_executor(), command);
  if (!child) throw std::runtime_error("spawn failed");
  return std::move(*child);
}

// A killed process stays a zombie until it is waited for, hence the polling after the signal. The
// loop gives up after 6000 rounds of 5 ms, about 30 seconds.
void kill_and_reap(base::process::Child& child) {
  (void)child.kill(SIGKILL);
  for (int i = 0; i < 6000; ++i) {
    auto done = child.try_wait();
    // Both an error and a finished child end the loop; only a successful call with an empty
    // result, a child still running, goes on to sleep.
    if (!done || *done) return;
    ::usleep(5000);
  }
}

// A lookup that succeeded, ready to hand to status. No test creates a file at this path.
const std::expected<fs::path, std::string> kPresent = fs::path("/bin/vrell-runner");

}  // namespace

TEST(RunnerStatus, FreshManagerIsStopped) {
  RunnerManager manager;
  auto status = manager.status(kPresent, std::nullopt);
  // Comparing the whole text pins the key order and the explicit nulls along with the values, so
  // adding, dropping or moving a key breaks this test.
  EXPECT_EQ(base::json::write_compact(status),
            R"({"runner_id":null,"supported":true,"available":true,"preference_enabled":false,"enabled":false,)"
            R"("state":"stopped","error":null,"docker_available":null,"backend_connected":false,"stdout_bytes":0,)"
            R"("stderr_bytes":0,"modes":["native"],"mode":"native","distributions":[],"selected_distribution":null})");
}

TEST(RunnerStatus, StateAndErrorTable) {
  struct Case {
    const char* name;
    bool running;
    // Null leaves the manager's runner_id as it was constructed.
    const char* id;
    bool connected;
    bool rejected;
    std::optional<std::string> last_error;
    // False turns the lookup result into an error; the same value is expected back under
    // "available".
    bool executable;
    const char* state;
    std::optional<std::string> error;
    // Checked against both "enabled" and "backend_connected", which agree in each row.
    bool enabled;
  };
  const std::string rejected = desktop::runner::kRejectedText;
  const std::string missing = "Bundled vrell-runner is missing from this build";
  // The rows fix which input wins. A last error beats a missing executable ("failed", not
  // "unavailable"), and a rejection beats a connection, but only while a process runs: the same
  // two flags give "failed" with a child and "stopped" without one. A last error does not demote a
  // live, connected runner, which stays "running" and merely carries the text.
  const Case cases[] = {
      {"missing executable", false, nullptr, false, false, std::nullopt, false, "unavailable", missing, false},
      {"last error wins over missing", false, nullptr, false, false, "boom", false, "failed", "boom", false},
      {"running, not yet connected", true, nullptr, false, false, std::nullopt, true, "starting", std::nullopt, false},
      {"running and connected", true, "id-1", true, false, std::nullopt, true, "running", std::nullopt, true},
      {"rejected while running", true, nullptr, true, true, std::nullopt, true, "failed", rejected, false},
      {"rejected but stopped is stale", false, nullptr, true, true, std::nullopt, true, "stopped", std::nullopt,
       false},
      {"running with a query error", true, "id-1", true, false, "Unable to inspect runner process", true, "running",
       "Unable to inspect runner process", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerManager manager;
    if (c.running) manager.process = spawn({"/bin/sleep", "30"});
    if (c.id) manager.observed->value.runner_id = c.id;
    manager.observed->value.connected = c.connected;
    manager.observed->value.rejected = c.rejected;
    manager.last_error = c.last_error;
    std::expected<fs::path, std::string> executable = kPresent;
    if (!c.executable) executable = std::unexpected(missing);
    auto status = manager.status(executable, std::nullopt);
    EXPECT_EQ(status.find("state")->as_string(), c.state);
    if (c.error) EXPECT_EQ(status.find("error")->as_string(), *c.error);
    else EXPECT_TRUE(status.find("error")->is_null());
    EXPECT_EQ(status.find("enabled")->as_bool(), c.enabled);
    EXPECT_EQ(status.find("backend_connected")->as_bool(), c.enabled);
    EXPECT_EQ(status.find("available")->as_bool(), c.executable);
    // status can itself clear the process once it sees an exit, so its presence is tested again
    // here.
    if (manager.process) kill_and_reap(manager.process->child);
  }
}

TEST(RunnerStatus, ChildExitBetweenCallsGivesTheExitText) {
  RunnerManager manager;
  manager.process = spawn({"/bin/sleep", "30"});
  EXPECT_EQ(manager.status(kPresent, std::nullopt).find("state")->as_string(), "starting");
  ASSERT_TRUE(manager.process->child.kill(SIGKILL));
  // The exit is seen by the next status call without waiting beforehand; poll until reaped.
  base::json::Value status;
  // The loop stops as soon as a status call clears the process, which leaves that very call's
  // answer in `status`. The bound is 3000 rounds of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && manager.process; ++i) {
    status = manager.status(kPresent, std::nullopt);
    if (manager.process) ::usleep(10000);
  }
  // Separates a timeout from a wrong answer: the two checks below mean something only if the exit
  // was seen.
  ASSERT_FALSE(manager.process.has_value());
  EXPECT_EQ(status.find("state")->as_string(), "failed");
  EXPECT_EQ(status.find("error")->as_string(), desktop::runner::kExitedText);
}

TEST(RunnerStatus, StoredRunnerId) {
  struct Case {
    const char* name;
    // Raw contents of state/runner.json; nullopt leaves out the file and its directory.
    std::optional<std::string> file;
    bool running;
    std::optional<std::string> expected;
  };
  // Unusable contents give a null id and no failure. In the last row the file holds a good "r1",
  // yet the id is null, because a running process that has not reported an id must not be shown
  // under a stored one.
  const Case cases[] = {
      {"no file", std::nullopt, false, std::nullopt},
      {"empty id", R"({"runner_id":""})", false, std::nullopt},
      {"non-string id", R"({"runner_id":7})", false, std::nullopt},
      {"parse error", R"({"runner_id":"r1")", false, std::nullopt},
      {"stored id", R"({"runner_id":"r1","other":1})", false, "r1"},
      {"running without a reported id", R"({"runner_id":"r1"})", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) write(dir.path / "state" / "runner.json", *c.file);
    RunnerManager manager;
    if (c.running) manager.process = spawn({"/bin/sleep", "30"});
    // The dereference copies the value out before the temporary status object it points into is
    // destroyed.
    auto id = *manager.status(kPresent, dir.path).find("runner_id");
    if (c.expected) EXPECT_EQ(id.as_string(), *c.expected);
    else EXPECT_TRUE(id.is_null());
    if (manager.process) kill_and_reap(manager.process->child);
  }
  // An id the runner reported wins over the file.
  TempDir dir;
  write(dir.path / "state" / "runner.json", R"({"runner_id":"r1"})");
  RunnerManager manager;
  manager.observed->value.runner_id = "r2";
  EXPECT_EQ(manager.status(kPresent, dir.path).find("runner_id")->as_string(), "r2");
}

TEST(RunnerMode, Selection) {
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::string> distribution;
    std::optional<std::string> error;
  };
  // Mode names are case-sensitive, so "Native" is refused. A distribution counts as given even
  // when it is empty, which is why "native" with "" fails while "native" alone passes. With "wsl2"
  // the platform error comes back whether or not a distribution is named.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"native", std::nullopt, std::nullopt},
      {"wsl2", std::nullopt, "Selected runner mode is unavailable on this platform"},
      {"Native", std::nullopt, "Selected runner mode is unavailable on this platform"},
      {"wsl2", "Ubuntu", "Selected runner mode is unavailable on this platform"},
      {std::nullopt, "Ubuntu", "Distribution selection requires explicit WSL2 mode"},
      {"native", "", "Distribution selection requires explicit WSL2 mode"},
  };
  for (const auto& c : cases) {
    RunnerManager manager;
    auto result = desktop::runner::select_runner_mode(manager, c.mode, c.distribution);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
    // Holds for refused rows too: a failed selection leaves the mode unchanged.
    EXPECT_EQ(manager.mode, "native");
  }
}

TEST(RunnerExecutable, Checks) {
  // User id 0 is refused before the disk matters: nothing is set up at /x, yet the error is about
  // the user and not a missing file.
  EXPECT_EQ(desktop::runner::runner_executable_path("/x/quellan-desktop", 0).error(),
            "Local runner must run as a regular desktop user");
  auto check = [](const fs::path& self) { return desktop::runner::runner_executable_path(self, 1000); };
  TempDir dir;
  // Never created, since only its directory matters: the runner is looked up beside it.
  auto self = dir.path / "quellan-desktop";
  auto runner = dir.path / "vrell-runner";
  EXPECT_EQ(check(self).error(), "Bundled vrell-runner is missing from this build");
  fs::create_directory(runner);
  EXPECT_EQ(check(self).error(), "Bundled vrell-runner is not a regular executable");
  fs::remove(runner);
  write(dir.path / "real", "#!/bin/sh\n");
  // The link points at a regular file and is still refused, so the check examines the link itself
  // and does not follow it.
  fs::create_symlink(dir.path / "real", runner);
  EXPECT_EQ(check(self).error(), "Bundled vrell-runner is not a regular executable");
  fs::remove(runner);
  write(runner, "not executable");  // permission bits are not examined
  ::chmod(runner.c_str(), 0644);
  EXPECT_EQ(*check(self), runner);
}

TEST(RunnerPreferences, EnabledAndModeFiles) {
  TempDir dir;
  auto settings = dir.path / "app" / "local-runner";
  // Neither "app" nor "local-runner" exists yet, so saving has to create both levels.
  ASSERT_TRUE(desktop::runner::save_enabled_preference(settings, true));
  EXPECT_EQ(read(settings / "enabled"), "1");
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back at
  // once. With a umask of 022 the expected mode stays 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~[] { auto m = ::umask(0); ::umask(m); return m; }());
  ASSERT_EQ(::stat((settings / "enabled").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(desktop::runner::save_mode(settings, "native"));
  EXPECT_EQ(read(settings / "mode"), "native");
  ASSERT_TRUE(desktop::runner::save_enabled_preference(settings, false));
  EXPECT_EQ(read(settings / "enabled"), "0");
  EXPECT_TRUE(temp_files(settings).empty());

  // A failed rename (`enabled` is a non-empty directory) keeps the old file out of the way and
  // leaves no temporary file.
  auto blocked = dir.path / "blocked";
  write(blocked / "enabled" / "x", "");
  auto failed = desktop::runner::save_enabled_preference(blocked, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Unable to save runner preference");
  EXPECT_TRUE(temp_files(blocked).empty());
  // Unlike the enabled preference, saving the mode does not create a missing settings directory.
  EXPECT_EQ(desktop::runner::save_mode(dir.path / "absent", "native").error(), "Unable to save runner mode");

  // A regular file as the parent makes creating the directory fail whatever permissions the user
  // has.
  write(dir.path / "file", "");
  EXPECT_EQ(desktop::runner::save_enabled_preference(dir.path / "file" / "sub", true).error(),
            "Unable to create runner settings");
}

TEST(RunnerPreferences, StartupReading) {
  struct Case {
    const char* name;
    std::optional<std::string> enabled;
    std::optional<std::string> distribution;
    bool expected_enabled;
    std::optional<std::string> expected_distribution;
  };
  // Only the exact byte "1" enables, so "1\n" does not. The distribution is judged separately: 256
  // bytes pass and 257 do not, and a control character drops the whole value. The bytes c2 85
  // encode the control U+0085, whereas c3 a9 is the letter U+00E9 and is kept. An empty file
  // yields an empty string, not an absent value.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, false, std::nullopt},
      {"one", "1", "Ubuntu", true, "Ubuntu"},
      {"one and newline", "1\n", "Ubuntu\n", false, std::nullopt},
      {"zero", "0", "", false, ""},
      {"256 bytes", "1", std::string(256, 'd'), true, std::string(256, 'd')},
      {"257 bytes", "1", std::string(257, 'd'), true, std::nullopt},
      {"C1 control", "1", "a\xc2\x85", true, std::nullopt},
      {"DEL", "1", "a\x7f", true, std::nullopt},
      {"non-control accent", "1", "d\xc3\xa9", true, "d\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.enabled) write(dir.path / "enabled", *c.enabled);
    if (c.distribution) write(dir.path / "distribution", *c.distribution);
    auto prefs = desktop::runner::load_preferences(dir.path);
    EXPECT_EQ(prefs.enabled, c.expected_enabled);
    EXPECT_EQ(prefs.distribution, c.expected_distribution);
  }
  // Without a settings directory the result is the same as for an empty one.
  auto none = desktop::runner::load_preferences(std::nullopt);
  EXPECT_FALSE(none.enabled);
  EXPECT_FALSE(none.distribution);
}
