#include "desktop/lib/deep_link.hpp"

#include <iostream>

#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "base/url/url.hpp"

namespace desktop::lib {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> token_parameter(std::span<const std::string_view>& pairs) {
  while (!pairs.empty()) {
    std::string_view pair = pairs.front();
    pairs = pairs.subspan(1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = pair.substr(0, eq);
    std::string_view value = pair.substr(eq + 1);
    if (key != "token" || value.empty()) continue;
    std::string bytes;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '%' && i + 2 < value.size()) {
        int hi = hex(value[i + 1]), lo = hex(value[i + 2]);
        if (hi >= 0 && lo >= 0) {
          bytes += static_cast<char>(hi * 16 + lo);
          i += 2;
          continue;
        }
      }
      bytes += value[i];
    }
    return base::text::from_utf8_lossy(bytes);
  }
  return std::nullopt;
}

std::optional<std::string> auth_token_from_url(std::string_view url) {
  std::string_view fragment;
  if (url.starts_with("quellan://auth#")) {
    fragment = url.substr(15);
  } else if (url.starts_with("quellan://auth/#")) {
    fragment = url.substr(16);
  } else {
    std::cerr << "quellan-desktop: rejected deep link with unexpected target" << std::endl;
    return std::nullopt;
  }
  std::vector<std::string_view> pairs;
  while (true) {
    auto amp = fragment.find('&');
    pairs.push_back(fragment.substr(0, amp));
    if (amp == std::string_view::npos) break;
    fragment = fragment.substr(amp + 1);
  }
  std::span<const std::string_view> rest(pairs);
  auto first = token_parameter(rest);
  if (!first) return std::nullopt;
  if (token_parameter(rest)) return std::nullopt;
  return first;
}

shell::Window* main_window(shell::AppHandle& app) {
  shell::Window* w = app.main_window();
  return w && w->label() == "main" ? w : nullptr;
}

void deliver_auth_token(shell::AppHandle& app, const std::string& token) {
  if (!app.emit("auth-token", base::json::Value(token))) {
    std::cerr << "quellan-desktop: failed to deliver auth token to window" << std::endl;
  }
  if (shell::Window* w = main_window(app)) {
    w->unminimize();
    w->show();
    w->set_focus();
  }
}

void handle_deep_link_event(shell::AppHandle& app, const std::string& payload_json) {
  auto payload = base::json::parse(payload_json);
  if (!payload || !payload->is_array()) return;
  std::vector<std::string> urls;
  for (const auto& item : payload->as_array()) {
    if (!item.is_string()) return;
    auto parsed = base::url::Url::parse(item.as_string());
    if (!parsed) return;
    urls.push_back(parsed->href());
  }
  for (const auto& url : urls) {
    if (auto token = auth_token_from_url(url)) deliver_auth_token(app, *token);
  }
}

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string&) {
  for (const auto& arg : args) {
    if (!arg.starts_with("quellan://")) continue;
    if (auto token = auth_token_from_url(arg)) deliver_auth_token(app, *token);
  }
  if (shell::Window* w = main_window(app)) {
    w->unminimize();
    w->set_focus();
  }
}

}  // namespace desktop::lib
