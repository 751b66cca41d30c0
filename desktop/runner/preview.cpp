// The registration preview run and its checks.
#include "desktop/runner/preview.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "desktop/runner/preferences.hpp"
#include "desktop/runner/spawn.hpp"

namespace desktop::runner {
namespace {

using base::json::Value;
using Answer = std::expected<Value, std::string>;

constexpr std::size_t kOutputLimit = 65'536;
constexpr const char* kInvalid = "Invalid runner registration preview";

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool display_text(const Value* v, std::size_t max_chars) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->as_string();
  return !s.empty() && base::text::char_count(s) <= max_chars && !has_control(s);
}

bool lower_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The reader's one-shot hand-over of at most the limit.
struct Output {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  std::optional<std::string> bytes;
};

}  // namespace

std::expected<Value, std::string> parse_preview(std::string_view bytes, std::string_view desktop_version) {
  base::json::ParseOptions options;
  options.reject_duplicates = true;
  auto parsed = base::json::parse(bytes, options);
  if (!parsed || !parsed->is_object()) return std::unexpected(kInvalid);
  const Value& record = *parsed;
  // Types first, as a typed reader would: every required member present with its type.
  const Value* event = record.find("event");
  const Value* id = record.find("runner_id");
  const Value* name = record.find("name");
  const Value* tags = record.find("tags");
  const Value* version = record.find("version");
  const Value* platform = record.find("platform");
  if (!event || !event->is_string() || !name || !name->is_string() || !tags || !tags->is_array() || !version ||
      !version->is_string() || !platform || !platform->is_object())
    return std::unexpected(kInvalid);
  if (id && !id->is_null() && !id->is_string()) return std::unexpected(kInvalid);
  for (const auto& tag : tags->as_array())
    if (!tag.is_string()) return std::unexpected(kInvalid);
  const Value* os = platform->find("os");
  const Value* arch = platform->find("arch");
  if (!os || !os->is_string() || !arch || !arch->is_string()) return std::unexpected(kInvalid);

  std::optional<std::string> runner_id;
  if (id && id->is_string()) runner_id = id->as_string();
  if (runner_id && !lower_uuid(*runner_id)) return std::unexpected(kInvalid);
  if (event->as_string() != "runner_register") return std::unexpected(kInvalid);
  if (!display_text(name, 128) || !display_text(version, 64) || !display_text(os, 64) || !display_text(arch, 64))
    return std::unexpected(kInvalid);
  if (tags->as_array().size() > 64) return std::unexpected(kInvalid);
  for (const auto& tag : tags->as_array())
    if (!display_text(&tag, 128)) return std::unexpected(kInvalid);

  base::json::Object out;
  if (runner_id) out.set("runner_id", *runner_id);
  out.set("name", name->as_string());
  out.set("tags", tags->as_array());
  out.set("version", std::string(desktop_version));
  out.set("platform", base::json::Object{{"os", os->as_string()}, {"arch", arch->as_string()}});
  return Value(std::move(out));
}

std::expected<Value, std::string> prepare_runner_registration(RunnerState& state, const PreviewRequest& request) {
  return with_manager(state, [&request](RunnerState& s) -> Answer {
    RunnerManager& m = s.manager;
    if (m.exiting) return std::unexpected("Application is exiting; runner cannot prepare");
    m.poll_child_exit();
    if (m.process) return std::unexpected("Disable the local runner before preparing registration");
    if (auto chosen = select_runner_mode(m, request.mode, request.distribution); !chosen)
      return std::unexpected(chosen.error());
    auto runner = s.locate ? s.locate() : runner_executable_path();
    if (!runner) return std::unexpected(runner.error());
    if (m.mode != "native") return std::unexpected("WSL2 is unavailable on this platform");
    if (!s.settings_dir) return std::unexpected("Runner settings directory unavailable");
    if (auto made = ensure_runner_settings_dir(*s.settings_dir); !made) return std::unexpected(made.error());

    auto shell = request.login_shell ? request.login_shell : [probe = s.waits.shell_probe] { return login_shell_path(probe); };
    auto command = base_runner_command(*runner, *s.settings_dir, request.env, shell);
    command.arg("--print-connect");
    command.stdin_mode = base::process::Stdio::Null;
    command.stdout_mode = base::process::Stdio::Pipe;
    command.stderr_mode = base::process::Stdio::Null;
    auto child = spawn_child(command);
    if (!child) {
      // The kind as a short name, the OS error number (or "none") and the system's text.
      const auto& error = child.error();
      int code = error.code() ? error.code().value() : 0;
      const char* kind = code == ENOENT ? "NotFound" : (code == EACCES || code == EPERM) ? "PermissionDenied" : "Other";
      std::string line = fmt::format("[quellan-desktop] runner metadata spawn failed: kind={}, raw_os_error={}: {}\n",
                                     kind, code ? std::to_string(code) : std::string("none"), error.message());
      std::cerr << line << std::flush;
      return std::unexpected("Unable to run runner metadata command");
    }
    int fd = take_fd(child->take_stdout());
    if (fd < 0) {
      kill_and_reap(*child);
      return std::unexpected("Unable to read runner metadata");
    }
    auto output = std::make_shared<Output>();
    try {
      std::thread([fd, output] {
        std::string bytes;
        char buffer[8192];
        bool ok = true;
        while (bytes.size() <= kOutputLimit) {
          std::size_t room = kOutputLimit + 1 - bytes.size();
          ssize_t n = ::read(fd, buffer, std::min(room, sizeof buffer));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) ok = false;
          if (n <= 0) break;
          bytes.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        std::lock_guard lock(output->mutex);
        if (ok && bytes.size() <= kOutputLimit) output->bytes = std::move(bytes);
        output->done = true;
        output->ready.notify_all();
      }).detach();
    } catch (...) {
      ::close(fd);
      kill_and_reap(*child);
      return std::unexpected("Unable to read runner metadata");
    }

    auto deadline = std::chrono::steady_clock::now() + s.waits.preview_deadline;
    for (;;) {
      auto exited = child->try_wait();
      if (!exited) {
        kill_and_reap(*child);
        return std::unexpected("Runner metadata command timed out");
      }
      if (*exited) {
        if (!(*exited)->success()) return std::unexpected("Runner metadata command failed");
        std::optional<std::string> bytes;
        {
          std::unique_lock lock(output->mutex);
          output->ready.wait_for(lock, s.waits.preview_output, [&] { return output->done; });
          if (output->done) bytes = std::move(output->bytes);
        }
        if (!bytes) return std::unexpected("Invalid runner metadata response");
        return parse_preview(*bytes, s.desktop_version);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        kill_and_reap(*child);
        return std::unexpected("Runner metadata command timed out");
      }
      std::this_thread::sleep_for(s.waits.poll);
    }
  });
}

}  // namespace desktop::runner
