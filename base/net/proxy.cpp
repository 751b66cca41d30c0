#include "base/log/log.hpp"
#include "base/net/proxy.hpp"

#include <openssl/evp.h>

#include <arpa/inet.h>

#include <charconv>
#include <vector>

extern char** environ;

namespace base::net {

namespace {

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first of `names` present and not blank, trimmed.
std::optional<std::string> first_set(const Environment& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto it = env.find(name);
    if (it == env.end()) continue;
    auto value = trim(it->second);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// A decimal port with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_loopback(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, kLoop);
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string base64(std::string_view s) {
  std::vector<unsigned char> out(4 * ((s.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

// A Rust-style quoted literal: quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) { return base::log::quote(s); }

}  // namespace

Environment process_environment() {
  Environment env;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::string Proxy::address() const { return host + ":" + std::to_string(port); }

bool no_proxy_matches(std::string_view list, std::string_view host, std::uint16_t port) {
  const std::string key = ascii_lower(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string piece = ascii_lower(trim(list.substr(start, comma - start)));
    start = comma + 1;
    if (piece.empty()) continue;
    if (piece == "*") return true;
    std::string_view pattern = piece;
    if (pattern.front() == '[') {
      // A bracketed IPv6 address, optionally with a port; hosts arrive without brackets.
      auto close = pattern.find(']');
      if (close == std::string_view::npos) continue;
      auto rest = pattern.substr(close + 1);
      if (!rest.empty()) {
        auto p = rest.front() == ':' ? parse_port(rest.substr(1)) : std::nullopt;
        if (!p || *p != port) continue;
      }
      if (key == pattern.substr(1, close - 1)) return true;
      continue;
    }
    if (auto colon = pattern.rfind(':'); colon != std::string_view::npos) {
      if (auto p = parse_port(pattern.substr(colon + 1))) {
        if (*p != port) continue;
        pattern = pattern.substr(0, colon);
      }
    }
    if (!pattern.empty() && pattern.front() == '.') pattern.remove_prefix(1);
    if (pattern.empty()) continue;
    if (key == pattern) return true;
    if (key.size() > pattern.size() && key.ends_with(pattern) && key[key.size() - pattern.size() - 1] == '.')
      return true;
  }
  return false;
}

std::expected<Proxy, std::string> parse_proxy_url(std::string_view value) {
  static constexpr std::string_view kScheme = "http://";
  if (!value.starts_with(kScheme)) {
    if (auto sep = value.find("://"); sep != std::string_view::npos)
      return std::unexpected("unsupported proxy scheme " + quoted(value.substr(0, sep)) +
                             ": only http:// proxy URLs are supported");
    return std::unexpected(std::string("malformed proxy URL: expected http://[user:pass@]host:port"));
  }
  std::string_view rest = value.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::optional<std::string_view> user_info;
  std::string_view host_part = authority;
  if (auto at = authority.find('@'); at != std::string_view::npos) {
    user_info = authority.substr(0, at);
    host_part = authority.substr(at + 1);
  }
  Proxy proxy;
  auto colon = host_part.rfind(':');
  if (colon == std::string_view::npos) {
    proxy.host = std::string(host_part);
  } else {
    proxy.host = std::string(host_part.substr(0, colon));
    auto port_text = host_part.substr(colon + 1);
    if (!port_text.empty()) {
      auto port = parse_port(port_text);
      if (!port) return std::unexpected(std::string("malformed proxy URL: invalid port"));
      proxy.port = *port;
    }
  }
  if (proxy.host.empty()) return std::unexpected(std::string("malformed proxy URL: missing host"));
  if (user_info) proxy.authorization = "Basic " + base64(percent_decode(*user_info));
  return proxy;
}

std::expected<std::optional<Proxy>, std::string> proxy_from_env(bool secure, std::string_view host,
                                                                std::uint16_t port,
                                                                const Environment& env) {
  if (is_loopback(host)) return std::optional<Proxy>();
  if (auto list = first_set(env, {"no_proxy", "NO_PROXY"}); list && no_proxy_matches(*list, host, port))
    return std::optional<Proxy>();
  auto value = secure ? first_set(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                      : first_set(env, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  if (!value) return std::optional<Proxy>();
  auto proxy = parse_proxy_url(*value);
  if (!proxy) return std::unexpected(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace base::net
