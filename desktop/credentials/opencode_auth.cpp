// The copy of the desktop's key into OpenCode's credential store (`opencode/auth.json`).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "desktop/credentials/credentials.hpp"

namespace desktop::credentials {

namespace fs = std::filesystem;

namespace {

// The innermost message: the system's own text of the failure.
std::string os_text(const base::Error& error) {
  auto chain = error.chain();
  return chain.empty() ? std::string() : chain.back();
}

constexpr std::size_t kStoreLimit = 64 * 1024 * 1024;

}  // namespace

std::expected<fs::path, std::string> opencode_store_path() {
  fs::path data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string_view xdg_trimmed = xdg ? base::text::trim(xdg) : std::string_view();
  if (!xdg_trimmed.empty()) {
    data = fs::path(xdg_trimmed);
  } else {
    std::optional<fs::path> home;
    if (const char* h = std::getenv("HOME")) home = fs::path(std::string(base::text::trim(h)));
    else if (auto pw = home_dir()) home = fs::path(std::string(base::text::trim(pw->string())));
    if (!home || home->empty()) return std::unexpected(std::string("no home directory for opencode auth store"));
    data = *home / ".local" / "share";
  }
  return data / "opencode" / "auth.json";
}

std::string opencode_provider_id(std::string_view base) {
  if (auto sep = base.find("://"); sep != std::string_view::npos) base = base.substr(sep + 3);
  base = base.substr(0, base.find('/'));
  if (auto colon = base.find(':'); colon != std::string_view::npos) {
    std::string_view port = base.substr(colon + 1);
    bool digits = !port.empty();
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (digits) base = base.substr(0, colon);
  }
  const std::string host = base::text::to_lower_ascii(base);
  const std::string_view dev_hosts[] = {sdk::config::kDevelopmentApiHost, sdk::config::kDevelopmentAgentsHost,
                                        sdk::config::kSecondDevelopmentApiHosts[0],
                                        sdk::config::kSecondDevelopmentApiHosts[1]};
  for (std::string_view dev : dev_hosts)
    if (host == dev) return "quellan-dev";
  return "quellan";
}

std::expected<void, std::string> sync_api_key(std::string_view agents_base, std::string_view key) {
  auto path = opencode_store_path();
  if (!path) return std::unexpected(path.error());

  base::json::Object store;
  auto text = base::fs::read_file(*path, kStoreLimit);
  if (text || !base::fs::is_not_found(text.error())) {
    std::optional<base::json::Value> parsed;
    if (text) {
      if (auto v = base::json::parse(*text); v && v->is_object()) parsed = std::move(*v);
    }
    if (parsed) {
      store = std::move(parsed->as_object());
    } else {
      // Never replaced without a copy of what was there.
      auto since = std::chrono::system_clock::now().time_since_epoch();
      if (since.count() < 0) return std::unexpected(std::string("time went backwards"));
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
      fs::path backup = path->string() + ".bak-" + std::to_string(seconds);
      if (std::rename(path->c_str(), backup.c_str()) != 0) {
        return std::unexpected(fmt::format("refusing to replace unreadable opencode auth store {} without a backup: {}",
                                           path->string(), base::Error::from_errno(errno).message()));
      }
    }
  }

  store.set(opencode_provider_id(agents_base), base::json::Object{{"type", "api"}, {"key", std::string(key)}});

  fs::path parent = path->parent_path();
  if (parent.empty()) return std::unexpected(std::string("opencode auth store path has no parent"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("opencode auth store dir: {}", base::Error::from_code(ec).message()));

  // A temporary sibling and a rename: a crash or a full disk never leaves the other providers'
  // keys truncated.
  base::fs::AtomicWriteOptions options;
  options.mode = 0600;
  if (auto written = base::fs::write_atomic(*path, base::json::write_pretty(store), options); !written) {
    return std::unexpected(fmt::format("opencode auth store write: {}", os_text(written.error())));
  }
  return {};
}

}  // namespace desktop::credentials
