/*
 * Checks, stores and reports the HTTP proxy settings. Settings from a save request, the config
 * file or the older JSON file pass through normalize before they are used, so the rest of the code
 * sees one canonical form. persist spreads them over two config keys, and load_startup_settings
 * rebuilds the mode from which keys exist. At startup the config keys win over the JSON file,
 * which is imported once when neither key is there. In the running state, saved and active
 * settings are kept apart under one mutex, and their difference tells whether a restart is needed.
 */
#include "desktop/network/settings.hpp"

#include <array>
#include <charconv>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "base/url/url.hpp"
#include "sdk/config/config.hpp"
#include "sdk/types/wording.hpp"

namespace desktop::network {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

// The mode has no key of its own: a stored proxy key means custom, and its absence means system.
constexpr std::string_view kProxyKey = "VRELL_HTTP_PROXY";
constexpr std::string_view kNoProxyKey = "VRELL_NO_PROXY";
constexpr std::string_view kLegacyFile = "network.json";
constexpr std::array<std::string_view, 3> kFields = {"mode", "proxy_url", "no_proxy"};
constexpr std::array<std::string_view, 2> kModes = {"system", "custom"};

std::expected<ProxyMode, std::string> read_mode(const Value& v) {
  const std::string* s = v.if_string();
  if (!s) return std::unexpected(sdk::types::invalid_type(sdk::types::describe(v), "variant identifier"));
  if (*s == "system") return ProxyMode::System;
  if (*s == "custom") return ProxyMode::Custom;
  return std::unexpected(sdk::types::unknown_variant(*s, kModes));
}

// Null reads as no value, the same as leaving the member out of the object form.
std::expected<std::optional<std::string>, std::string> read_text(const Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (const std::string* s = v.if_string()) return std::optional<std::string>(*s);
  return std::unexpected(sdk::types::invalid_type(sdk::types::describe(v), "a string"));
}

bool ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A port of 1 to 65535 written in ASCII digits.
bool valid_port(std::string_view s) {
  if (!ascii_digits(s)) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Overflow is caught through the error code, so "99999999999" fails rather than wrapping.
  // Leading zeros are allowed: "0080" is 80.
  return ec == std::errc() && end == s.data() + s.size() && value >= 1 && value <= 65535;
}

// Expects text that begins with '[' and ends with ']', as valid_entry passes it; the shortest,
// "[]", leaves an empty inner part and fails. The check covers the characters, not the structure
// of an IPv6 address.
bool valid_bracket_host(std::string_view host) {
  std::string_view inner = host.substr(1, host.size() - 2);
  if (inner.empty()) return false;
  for (char c : inner) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

bool valid_name_host(std::string_view host) {
  // One leading dot is dropped, so ".example.com" is accepted. "..example.com" and "example.com."
  // still fail, because each leaves an empty label. Dotted IPv4 addresses pass as ordinary labels.
  if (host.starts_with('.')) host.remove_prefix(1);
  if (host.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool valid_entry(std::string_view entry) {
  if (entry == "*") return true;
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = entry.substr(close + 1);
    // For "[::1]:8080" the rest is ":8080"; text after the bracket that does not start with a
    // colon is refused.
    if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))) return false;
    return valid_bracket_host(entry.substr(0, close + 1));
  }
  if (auto colon = entry.find(':'); colon != std::string_view::npos) {
    std::string_view port = entry.substr(colon + 1);
    // A second colon means an IPv6 address without brackets, such as "::1", where host and port
    // cannot be told apart.
    if (port.find(':') != std::string_view::npos) return false;
    return valid_port(port) && valid_name_host(entry.substr(0, colon));
  }
  return valid_name_host(entry);
}

// Trims the entries and joins them with bare commas: " a.com , b.com:81 " becomes
// "a.com,b.com:81". Blank text means no list, but an empty entry inside a list, or after a
// trailing comma, is an error.
std::expected<std::optional<std::string>, std::string> normalize_no_proxy(const std::optional<std::string>& list) {
  // This copy must outlive the loop, because the trimmed text and the entries are views into it.
  const std::string whole = list.value_or("");
  std::string_view text = base::text::trim(whole);
  if (text.empty()) return std::optional<std::string>();
  std::string joined;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    std::string_view entry =
        base::text::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (entry.empty()) return std::unexpected(std::string("No-proxy entries must not be empty."));
    if (!valid_entry(entry)) return std::unexpected(fmt::format("Invalid no-proxy entry \"{}\".", entry));
    if (!joined.empty()) joined += ',';
    joined += entry;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::optional<std::string>(std::move(joined));
}

// Unicode White_Space or a C0/C1 control, for one code point.
bool space_or_control(char32_t c) {
  if (c <= 0x20 || (c >= 0x7f && c <= 0xa0)) return true;
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code points of valid UTF-8 text (an invalid byte counts as a control, so it is refused).
bool has_space_or_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c = 0;
    // The high bits of the first byte give the sequence length: 0xE3 >> 4 is 14, so three bytes. A
    // stray continuation byte or a sequence cut off by the end of the text is refused.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return true;
    c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    // Each continuation byte adds six bits. E3 80 80 starts as 3, becomes 0xC0 and then 0x3000,
    // the ideographic space, which is refused.
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    if (space_or_control(c)) return true;
    i += n;
  }
  return false;
}

std::expected<std::string, std::string> normalize_proxy_url(const std::optional<std::string>& url) {
  const std::string whole = url.value_or("");
  std::string_view text = base::text::trim(whole);
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::unexpected(std::string("Enter an http:// proxy URL with a host and port."));
  if (base::text::to_lower_ascii(text.substr(0, sep)) != "http") {
    return std::unexpected(std::string("Only HTTP proxies are supported."));
  }
  std::string_view rest = text.substr(sep + 3);
  // Tested ahead of the host and port split, since a password brings a colon of its own.
  if (rest.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("Proxy usernames and passwords are not supported."));
  }
  // One trailing slash is tolerated; a second one remains and is refused as a path just below.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (has_space_or_control(rest) || rest.find_first_of("#%/?\\") != std::string_view::npos) {
    return std::unexpected(std::string("Use a host and explicit port only, without a path, query, or fragment."));
  }
  // The last colon is used so that "[::1]:8080" splits behind the bracket. "[::1]" without a port
  // splits inside it, and "1]" then fails the digit check.
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("Proxy URL requires an explicit port."));
  std::string_view host = rest.substr(0, colon);
  std::string_view port_text = rest.substr(colon + 1);
  unsigned port = 0;
  bool port_ok = ascii_digits(port_text);
  if (port_ok) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Port 0 passes this step and is refused by the next one; 70000 fails here.
    port_ok = ec == std::errc() && end == port_text.data() + port_text.size() && port <= 65535;
  }
  if (!port_ok) return std::unexpected(std::string("Proxy port must be between 1 and 65535."));
  if (port == 0 || host.empty()) {
    return std::unexpected(std::string("Proxy requires a host and a port between 1 and 65535."));
  }
  // The number is compared, not the text, so "0080" is refused as well.
  if (port == 80) {
    return std::unexpected(
        std::string("This WebView build cannot use HTTP proxy port 80. Use another port (for example 8080)."));
  }
  // The URL parser makes the final decision on the host. Its form of the host and the numeric port
  // build the result, which drops leading zeros.
  auto parsed = base::url::Url::parse(fmt::format("http://{}:{}", host, port_text));
  if (!parsed) return std::unexpected(std::string("Enter a valid proxy hostname or IP address."));
  if (!parsed->has_host() || parsed->host().empty()) return std::unexpected(std::string("Proxy host is missing."));
  return fmt::format("http://{}:{}", parsed->host(), port);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// Accepts an object, or an array of exactly three values in the order mode, proxy URL, no-proxy
// list. In an object only the mode is required, and unknown names are errors.
std::expected<Settings, std::string> read_settings(const Value& value) {
  Settings out;
  if (const auto* array = value.if_array()) {
    if (array->size() != 3) {
      return std::unexpected(fmt::format("invalid length {}, expected struct Settings with 3 elements", array->size()));
    }
    auto mode = read_mode((*array)[0]);
    if (!mode) return std::unexpected(mode.error());
    auto proxy = read_text((*array)[1]);
    if (!proxy) return std::unexpected(proxy.error());
    auto list = read_text((*array)[2]);
    if (!list) return std::unexpected(list.error());
    return Settings{*mode, std::move(*proxy), std::move(*list)};
  }
  const auto* object = value.if_object();
  if (!object) return std::unexpected(sdk::types::invalid_type(sdk::types::describe(value), "struct Settings"));
  bool has_mode = false;
  for (const auto& [name, member] : *object) {
    if (name == "mode") {
      auto mode = read_mode(member);
      if (!mode) return std::unexpected(mode.error());
      out.mode = *mode;
      has_mode = true;
    } else if (name == "proxy_url" || name == "no_proxy") {
      auto text = read_text(member);
      if (!text) return std::unexpected(text.error());
      (name == "proxy_url" ? out.proxy_url : out.no_proxy) = std::move(*text);
    } else {
      return std::unexpected(sdk::types::unknown_field(name, kFields));
    }
  }
  if (!has_mode) return std::unexpected(sdk::types::missing_field("mode"));
  return out;
}

Value to_value(const Settings& s) {
  base::json::Object o;
  o.set("mode", s.mode == ProxyMode::Custom ? "custom" : "system");
  o.set("proxy_url", s.proxy_url ? Value(*s.proxy_url) : Value());
  o.set("no_proxy", s.no_proxy ? Value(*s.no_proxy) : Value());
  return o;
}

std::expected<Settings, std::string> normalize(const Settings& settings) {
  auto list = normalize_no_proxy(settings.no_proxy);
  if (!list) return std::unexpected(list.error());
  // System mode drops the proxy URL without checking it, so a half-typed address cannot block the
  // switch back. The no-proxy list is checked and kept in both modes.
  if (settings.mode == ProxyMode::System) return Settings{ProxyMode::System, std::nullopt, std::move(*list)};
  auto url = normalize_proxy_url(settings.proxy_url);
  if (!url) return std::unexpected(url.error());
  return Settings{ProxyMode::Custom, std::move(*url), std::move(*list)};
}

// Expects settings that went through normalize; custom mode without a URL would be stored as
// system.
std::expected<void, std::string> persist(const fs::path& directory, const Settings& settings) {
  std::map<std::string, std::string> values;
  if (settings.mode == ProxyMode::Custom && settings.proxy_url) values.emplace(kProxyKey, *settings.proxy_url);
  if (settings.no_proxy) values.emplace(kNoProxyKey, *settings.no_proxy);
  // Keys without a value have to be removed, not just skipped. After a change from custom to
  // system with the list "a.com", a proxy key left behind would read back as custom at the next
  // start.
  std::vector<std::string> absent;
  for (std::string_view key : {kProxyKey, kNoProxyKey})
    if (!values.contains(std::string(key))) absent.emplace_back(key);
  auto failed = [](sdk::config::ConfigError e) {
    return std::unexpected(fmt::format("Cannot save network settings: {}", sdk::config::message(e)));
  };
  if (!absent.empty()) {
    if (auto removed = sdk::config::remove_config_values(directory, absent); !removed) return failed(removed.error());
  }
  if (!values.empty()) {
    if (auto written = sdk::config::write_config_values(directory, values); !written) return failed(written.error());
  }
  // The old file has to go even when no key is stored, since load_startup_settings turns to it
  // when both keys are absent and the former settings would return.
  remove_quietly(directory / kLegacyFile);
  return {};
}

// Does not report failure to the caller as an error: a problem yields the default settings plus a
// message to show.
StartupNetwork load_startup_settings(const fs::path& directory) {
  auto fallback = [](std::string reason) {
    return StartupNetwork{Settings{}, fmt::format("{} System / default is active.", reason)};
  };
  const std::string unreadable =
      "Cannot read saved network settings. Check app config permissions, then save a replacement.";
  auto values = sdk::config::load_kv_file(directory / sdk::config::kConfigFileName);
  if (!values) return fallback(unreadable);
  auto proxy = values->find(std::string(kProxyKey));
  auto list = values->find(std::string(kNoProxyKey));
  // Either key is enough to make the config file decide. The old file is then removed before the
  // values are checked, so a bad value leads to the defaults and not to older settings.
  if (proxy != values->end() || list != values->end()) {
    remove_quietly(directory / kLegacyFile);
    Settings stored;
    stored.mode = proxy != values->end() ? ProxyMode::Custom : ProxyMode::System;
    if (proxy != values->end()) stored.proxy_url = proxy->second;
    if (list != values->end()) stored.no_proxy = list->second;
    auto normalized = normalize(stored);
    if (!normalized) {
      return fallback(fmt::format("Cannot parse saved network settings ({}). Save a replacement in Advanced settings.",
                                  normalized.error()));
    }
    return StartupNetwork{std::move(*normalized), std::nullopt};
  }
  auto text = base::fs::read_file(directory / kLegacyFile, sdk::config::kMaxCredentialFileBytes);
  if (!text) {
    // Neither key nor old file is the normal state of a fresh setup, so the defaults come back
    // without a message.
    if (base::fs::is_not_found(text.error())) return StartupNetwork{};
    return fallback(unreadable);
  }
  base::json::ParseOptions strict;
  strict.reject_duplicates = true;
  auto parsed = base::json::parse(*text, strict);
  std::expected<Settings, std::string> legacy =
      parsed ? read_settings(*parsed) : std::unexpected(std::string("not JSON"));
  if (!legacy) return fallback("Cannot parse saved network settings. Save a replacement in Advanced settings.");
  auto normalized = normalize(*legacy);
  if (!normalized) return fallback(normalized.error());
  // If saving fails, the old file stays and the import is tried again at the next start. The
  // imported settings apply to this run either way.
  if (persist(directory, *normalized)) remove_quietly(directory / kLegacyFile);
  return StartupNetwork{std::move(*normalized), std::nullopt};
}

// Reads several fields that belong together, so the caller must hold the state's mutex.
Value snapshot(const NetworkState& state) {
  base::json::Object o;
  o.set("saved", to_value(state.saved));
  o.set("active", to_value(state.active));
  // A save changes the saved settings but not the active ones, so this turns true after a real
  // change and false again if the active values are saved back.
  o.set("restart_required", !(state.saved == state.active));
  o.set("error", state.error ? Value(*state.error) : Value());
  o.set("supported", true);
  return o;
}

std::expected<Value, std::string> get_network_settings(NetworkState& state) {
  std::lock_guard lock(state.mutex);
  return snapshot(state);
}

std::expected<Value, std::string> save_network_settings(NetworkState& state, const Settings& settings) {
  auto normalized = normalize(settings);
  if (!normalized) return std::unexpected(normalized.error());
  // Normalizing needs no shared state and runs before the lock. The file write stays inside it, so
  // two saves cannot leave the file and the saved settings in different orders.
  std::lock_guard lock(state.mutex);
  if (auto stored = persist(state.directory, *normalized); !stored) return std::unexpected(stored.error());
  // Memory changes after the write succeeded, so a failed save keeps the earlier settings and
  // message. A successful one also clears the message, as its replacement is now stored.
  state.saved = std::move(*normalized);
  state.error.reset();
  return snapshot(state);
}

}  // namespace desktop::network
