#include <gtest/gtest.h>

#include "base/net/proxy.hpp"

namespace {

using base::net::Environment;
using base::net::Proxy;
using base::net::proxy_from_env;

struct Case {
  const char* name;
  bool secure;
  std::string host;
  std::uint16_t port;
  Environment env;
  std::string expected;  // "direct", the proxy address, or "error: <text>"
};

std::string decide(const Case& c) {
  auto r = proxy_from_env(c.secure, c.host, c.port, c.env);
  if (!r) return "error: " + r.error();
  if (!*r) return "direct";
  return (*r)->address();
}

TEST(ProxyChoice, Table) {
  const std::vector<Case> cases = {
      {"lower https wins", true, "api.example.com", 443, {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, "a:1"},
      {"blank lower falls back", true, "api.example.com", 443, {{"https_proxy", "   "}, {"HTTPS_PROXY", "http://b:2"}}, "b:2"},
      {"http var not for wss", true, "api.example.com", 443, {{"http_proxy", "http://a:1"}}, "direct"},
      {"https var not for ws", false, "api.example.com", 80, {{"https_proxy", "http://a:1"}}, "direct"},
      {"all_proxy for wss", true, "api.example.com", 443, {{"http_proxy", "http://a:1"}, {"ALL_PROXY", "http://c:3"}}, "c:3"},
      {"all_proxy before ALL_PROXY", false, "api.example.com", 80, {{"all_proxy", "http://c:3"}, {"ALL_PROXY", "http://d:4"}}, "c:3"},
      {"http_proxy for ws", false, "api.example.com", 80, {{"http_proxy", "http://a:1"}, {"all_proxy", "http://c:3"}}, "a:1"},
      {"value trimmed", false, "h.example", 80, {{"http_proxy", "  http://a:1/  "}}, "a:1"},
      {"localhost direct", true, "localhost", 443, {{"https_proxy", "http://a:1"}}, "direct"},
      {"127/8 direct", true, "127.9.8.7", 443, {{"https_proxy", "http://a:1"}}, "direct"},
      {"::1 direct", true, "::1", 443, {{"https_proxy", "http://a:1"}}, "direct"},
      {"upper LOCALHOST not exempt", true, "LOCALHOST", 443, {{"https_proxy", "http://a:1"}}, "a:1"},
      {"no_proxy star", true, "x.example", 443, {{"https_proxy", "http://a:1"}, {"no_proxy", "*"}}, "direct"},
      {"no_proxy exact", true, "example.com", 443, {{"https_proxy", "http://a:1"}, {"no_proxy", "example.com"}}, "direct"},
      {"no_proxy suffix", true, "api.Example.COM", 443, {{"https_proxy", "http://a:1"}, {"no_proxy", "other, EXAMPLE.com"}}, "direct"},
      {"no_proxy needs dot", true, "badexample.com", 443, {{"https_proxy", "http://a:1"}, {"no_proxy", "example.com"}}, "a:1"},
      {"no_proxy leading dot", true, "example.com", 443, {{"https_proxy", "http://a:1"}, {"no_proxy", ".example.com"}}, "direct"},
      {"no_proxy port match", true, "example.com", 443, {{"https_proxy", "http://a:1"}, {"no_proxy", "example.com:443"}}, "direct"},
      {"no_proxy port differs", true, "example.com", 8443, {{"https_proxy", "http://a:1"}, {"no_proxy", "example.com:443"}}, "a:1"},
      {"no_proxy star-dot", true, "x.example.com", 443, {{"https_proxy", "http://a:1"}, {"no_proxy", "*.example.com"}}, "a:1"},
      {"no_proxy cidr ignored", true, "10.1.2.3", 443, {{"https_proxy", "http://a:1"}, {"no_proxy", "10.0.0.0/8"}}, "a:1"},
      {"blank no_proxy uses NO_PROXY", true, "example.com", 443, {{"https_proxy", "http://a:1"}, {"no_proxy", " "}, {"NO_PROXY", "example.com"}}, "direct"},
      {"default port 80", true, "h.example", 443, {{"https_proxy", "http://proxy"}}, "proxy:80"},
      {"empty port 80", true, "h.example", 443, {{"https_proxy", "http://proxy:"}}, "proxy:80"},
      {"ipv6 proxy", true, "h.example", 443, {{"https_proxy", "http://[::1]:3128"}}, "[::1]:3128"},
      {"ipv6 proxy no port", true, "h.example", 443, {{"https_proxy", "http://[::1]"}}, "error: malformed proxy URL: invalid port"},
      {"port too large", true, "h.example", 443, {{"https_proxy", "http://p:65536"}}, "error: malformed proxy URL: invalid port"},
      {"missing host", true, "h.example", 443, {{"https_proxy", "http://u@:8080"}}, "error: malformed proxy URL: missing host"},
      {"https scheme", true, "h.example", 443, {{"https_proxy", "https://p:1"}},
       "error: unsupported proxy scheme \"https\": only http:// proxy URLs are supported"},
      {"upper-case HTTP scheme", true, "h.example", 443, {{"https_proxy", "HTTP://p:1"}},
       "error: unsupported proxy scheme \"HTTP\": only http:// proxy URLs are supported"},
      {"no scheme", true, "h.example", 443, {{"https_proxy", "p:1"}},
       "error: malformed proxy URL: expected http://[user:pass@]host:port"},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c), c.expected) << c.name;
}

TEST(ProxyChoice, AuthorizationFromUserInfo) {
  struct AuthCase {
    std::string url;
    std::optional<std::string> authorization;
  };
  const std::vector<AuthCase> cases = {
      {"http://proxy:3128", std::nullopt},
      {"http://user:pass@proxy:3128", "Basic dXNlcjpwYXNz"},
      {"http://user:p%40ss@proxy:3128", "Basic dXNlcjpwQHNz"},  // user:p@ss
      {"http://@proxy:3128", "Basic "},
      {"http://us%zzer@proxy:3128", "Basic dXMlenplcg=="},  // stays us%zzer
  };
  for (const auto& c : cases) {
    auto p = base::net::parse_proxy_url(c.url);
    ASSERT_TRUE(p) << c.url;
    EXPECT_EQ(p->authorization, c.authorization) << c.url;
    EXPECT_EQ(p->address(), "proxy:3128");
  }
}

}  // namespace


#include "base/net/connect.hpp"

namespace {

// An explicit proxy serves every host, loopback included, except those its exception list names;
// the environment is not consulted.
TEST(ProxyChoice, ExplicitProxyHonoursItsExceptionList) {
  struct ExplicitCase {
    std::string host;
    std::uint16_t port;
    std::optional<std::string> exceptions;
    std::string expected;
  };
  const std::vector<ExplicitCase> cases = {
      {"127.0.0.1", 8080, std::nullopt, "p:3128"},
      {"localhost", 8080, "", "p:3128"},
      {"127.0.0.1", 8080, "127.0.0.1", "direct"},
      {"127.0.0.1", 8080, "127.0.0.1:9", "p:3128"},
      {"api.example.com", 443, ".example.com", "direct"},
      {"example.org", 443, "example.com,localhost", "p:3128"},
      {"::1", 8080, "[::1]:8080", "direct"},
      {"::1", 8080, "[::1]", "direct"},
      {"::1", 8081, "[::1]:8080", "p:3128"},
      {"x.test", 1, "*", "direct"},
  };
  for (const auto& c : cases) {
    base::net::ConnectOptions options;
    options.proxy = Proxy{"p", 3128, std::nullopt};
    options.proxy_exceptions = c.exceptions;
    options.environment = Environment{{"no_proxy", "*"}};
    auto chosen = base::net::choose_proxy(base::net::Target{c.host, c.port, false, std::nullopt}, options);
    ASSERT_TRUE(chosen) << c.host;
    EXPECT_EQ(*chosen ? (*chosen)->address() : std::string("direct"), c.expected) << c.host << " " << c.exceptions.value_or("-");
  }
}

}  // namespace
