#pragma once
// The desktop's own proxy settings: the record and its rules, how it is stored in the `config`
// file, the start-up load (with the one-time migration of `network.json`), and the managed state
// that holds the settings in effect since start beside the ones last saved.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/json/value.hpp"

namespace desktop::network {

enum class ProxyMode { System, Custom };

struct Settings {
  ProxyMode mode = ProxyMode::System;
  std::optional<std::string> proxy_url;
  std::optional<std::string> no_proxy;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The JSON form: an object of `mode`, `proxy_url` and `no_proxy` (or an array of the three in that
// order). Unknown or repeated members and other modes are refused with the reader's text.
std::expected<Settings, std::string> read_settings(const base::json::Value& value);
base::json::Value to_value(const Settings& settings);

// The rules: a checked no-proxy list in both modes, and in custom mode an http:// proxy with host
// and explicit port, written back as "http://{host}:{port}". The error is the text for the user.
std::expected<Settings, std::string> normalize(const Settings& settings);

// Stores the settings as VRELL_HTTP_PROXY and VRELL_NO_PROXY in `{directory}/config` and deletes
// `network.json`.
std::expected<void, std::string> persist(const std::filesystem::path& directory, const Settings& settings);

struct StartupNetwork {
  Settings settings;                 // in effect
  std::optional<std::string> error;  // why the defaults are in effect instead of the saved ones
};

// Reads the saved settings before any web view exists; never fails (defaults with a reason).
StartupNetwork load_startup_settings(const std::filesystem::path& directory);

// Managed state: `active` is fixed at start; `saved` and `error` change under `mutex`.
struct NetworkState {
  NetworkState(std::filesystem::path dir, StartupNetwork startup)
      : directory(std::move(dir)), active(startup.settings), saved(startup.settings), error(std::move(startup.error)) {}
  const std::filesystem::path directory;
  const Settings active;
  std::mutex mutex;
  Settings saved;
  std::optional<std::string> error;
};

// {"saved", "active", "restart_required", "error", "supported"}; call with `mutex` held.
base::json::Value snapshot(const NetworkState& state);

// The two commands' bodies. The save runs on a blocking worker.
std::expected<base::json::Value, std::string> get_network_settings(NetworkState& state);
std::expected<base::json::Value, std::string> save_network_settings(NetworkState& state, const Settings& settings);

}  // namespace desktop::network
