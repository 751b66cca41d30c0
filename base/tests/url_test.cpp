#include "base/url/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::url::Url;

struct HrefCase {
  std::string_view input;
  std::string_view href;
};

// Expected values are what a WHATWG parser (a browser's `new URL(x).href`) gives.
TEST(UrlTest, NormalisedSerialisation) {
  const HrefCase cases[] = {
      {"HTTP://EXAMPLE.COM", "http://example.com/"},
      {"HtTpS://Example.Com:443/A/B", "https://example.com/A/B"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"ws://h:80/x", "ws://h/x"},
      {"wss://h:443", "wss://h/"},
      {"ftp://h:21/", "ftp://h/"},
      {"http://h:/", "http://h/"},
      {"http://h:00080/", "http://h/"},
      {"http:example.com/x", "http://example.com/x"},
      {"https:\\\\h\\a\\b", "https://h/a/b"},
      {"  http://h/\t\n", "http://h/"},
      {"ht\ntp://h/a\tb", "http://h/ab"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[2001:DB8::A:0:0:1]/", "http://[2001:db8::a:0:0:1]/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://M\xC3\xBCnchen.de/", "http://xn--mnchen-3ya.de/"},
      {"wss://fa\xC3\x9F.de:444/ws", "wss://xn--fa-hia.de:444/ws"},
      {"http://\xF0\x9F\x92\xA9.la/", "http://xn--ls8h.la/"},
      {"http://\xEF\xBC\xA5\xEF\xBC\xB8\xEF\xBC\x8E" "com/", "http://ex.com/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://u;=:p;=@h/", "http://u%3B%3D:p%3B%3D@h/"},
      {"https://u:@h/", "https://u@h/"},
      {"http://h/?", "http://h/?"},
      {"http://h/#", "http://h/#"},
      {"http://h/?q=it's", "http://h/?q=it%27s"},
      {"foo://h/?q=it's", "foo://h/?q=it's"},
      {"http://h/?a b<c>\"d\"", "http://h/?a%20b%3Cc%3E%22d%22"},
      {"http://h/#a b<c>`d`", "http://h/#a%20b%3Cc%3E%60d%60"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/%7e%7E", "http://h/%7e%7E"},
      {"http://h/caf\xC3\xA9", "http://h/caf%C3%A9"},
      {"http://h/a\"b<c>d`e{f}g", "http://h/a%22b%3Cc%3Ed%60e%7Bf%7Dg"},
      {"http://h/a/b/../c", "http://h/a/c"},
      {"http://h/a/./b/.", "http://h/a/b/"},
      {"http://h/a/..", "http://h/"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/a/%2e%2E/b", "http://h/b"},
      {"http://h/a/...", "http://h/a/..."},
      {"foo://EX.com/A/../b", "foo://EX.com/b"},
      {"foo://h", "foo://h"},
      {"foo://h:80/", "foo://h:80/"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"file://LOCALHOST/x", "file:///x"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().message();
    EXPECT_EQ(url->href(), c.href) << c.input;
    // A serialisation parses to itself.
    EXPECT_EQ(Url::parse(url->href()).value().href(), c.href) << c.input;
  }
}

TEST(UrlTest, Parts) {
  auto url = Url::parse("HTTPS://User:P%40ss@Example.COM:8443/a/b?x=1&y=2#top").value();
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.username(), "User");
  EXPECT_EQ(url.password(), "P%40ss");
  EXPECT_EQ(url.host(), "example.com");
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.path(), "/a/b");
  EXPECT_EQ(url.query(), "x=1&y=2");
  EXPECT_EQ(url.fragment(), "top");
  EXPECT_EQ(url.origin(), "https://example.com:8443");
  EXPECT_EQ(url.authority(), "example.com:8443");
  EXPECT_EQ(url.path_and_query(), "/a/b?x=1&y=2");

  auto v6 = Url::parse("ws://[::1]/s").value();
  EXPECT_EQ(v6.host(), "[::1]");
  EXPECT_EQ(v6.hostname(), "::1");
  EXPECT_EQ(v6.port(), std::nullopt);
  EXPECT_EQ(v6.port_or_known_default(), 80);
  EXPECT_FALSE(v6.query().has_value());
  EXPECT_FALSE(v6.fragment().has_value());

  auto opaque = Url::parse("mailto:a@b").value();
  EXPECT_FALSE(opaque.has_host());
  EXPECT_EQ(opaque.path(), "a@b");
  EXPECT_EQ(opaque.origin(), "null");
}

struct ErrorCase {
  std::string_view input;
  std::string_view message;
};

TEST(UrlTest, ErrorsNameTheirCategory) {
  const ErrorCase cases[] = {
      {"example.com/path", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/x", "empty host"},
      {"https://:443/", "empty host"},
      {"http://h:99999/", "invalid port number"},
      {"http://h:8o/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://h h/", "invalid domain character"},
      {"http://h%20h/", "invalid domain character"},
      {"http://xn--a.de/", "invalid international domain name"},
      {"http://\xE2\x92\x88.com/", "invalid international domain name"},
      {"http://%C2%AD/", "invalid international domain name"},
      {"http://%C3%A9%00.com/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_FALSE(url) << c.input << " gave " << url->href();
    EXPECT_EQ(url.error().message(), c.message) << c.input;
  }
}

TEST(UrlTest, SettersKeepTheNormalForm) {
  auto url = Url::parse("https://user:secret@h:444/base/?token=x#f").value();
  url.clear_credentials();
  EXPECT_EQ(url.href(), "https://h:444/base/?token=x#f");
  url.set_path("a b/../c");
  EXPECT_EQ(url.path(), "/c");
  url.set_path("");
  EXPECT_EQ(url.path(), "/");
  url.set_query(std::nullopt);
  url.set_fragment(std::nullopt);
  EXPECT_EQ(url.href(), "https://h:444/");
  url.set_query("a b'c");
  EXPECT_EQ(url.query(), "a%20b%27c");

  ASSERT_TRUE(url.set_scheme("WSS"));
  EXPECT_EQ(url.href(), "wss://h:444/?a%20b%27c");
  url.set_port(443);
  EXPECT_EQ(url.port(), std::nullopt);
  url.set_port(8080);
  ASSERT_TRUE(url.set_scheme("http"));
  EXPECT_EQ(url.href(), "http://h:8080/?a%20b%27c");
  url.set_port(80);
  EXPECT_EQ(url.href(), "http://h/?a%20b%27c");
  EXPECT_FALSE(url.set_scheme("foo"));
  ASSERT_TRUE(url.set_host("API.Example.com"));
  EXPECT_EQ(url.host(), "api.example.com");
  EXPECT_FALSE(url.set_host(""));
  EXPECT_EQ(url.host(), "api.example.com");

  // A scheme change onto the new default port drops it.
  auto ws = Url::parse("ws://h:443/").value();
  ASSERT_TRUE(ws.set_scheme("wss"));
  EXPECT_EQ(ws.href(), "wss://h/");
}

TEST(UrlTest, QueryParameters) {
  auto url = Url::parse("https://h/p?a=1&token=s%20x&b=%C3%A9+z&token=2&flag").value();
  EXPECT_EQ(url.query_param("token"), "s x");
  EXPECT_EQ(url.query_param("b"), "\xC3\xA9 z");
  EXPECT_EQ(url.query_param("flag"), "");
  EXPECT_EQ(url.query_param("none"), std::nullopt);
  EXPECT_EQ(url.query_pairs().size(), 5u);

  url.remove_query_param("token");
  EXPECT_EQ(url.query(), "a=1&b=%C3%A9+z&flag=");
  url.append_query_param("token", "a b&c=d/é");
  EXPECT_EQ(url.query(), "a=1&b=%C3%A9+z&flag=&token=a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(url.query_param("token"), "a b&c=d/é");

  auto bare = Url::parse("wss://h/ws").value();
  bare.append_query_param("token", "t");
  EXPECT_EQ(bare.href(), "wss://h/ws?token=t");
  bare.remove_query_param("token");
  EXPECT_EQ(bare.href(), "wss://h/ws");
}

TEST(UrlTest, FormEncoding) {
  EXPECT_EQ(base::url::form_urlencode("aZ09*-._ ~!'()/?&=+%\xC3\xA9"),
            "aZ09*-._+%7E%21%27%28%29%2F%3F%26%3D%2B%25%C3%A9");
  const auto pairs = base::url::form_urldecode("a=b+c&&=x&d&e=%zz&f=%41%ff");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "b c"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"", "x"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"d", ""}));
  EXPECT_EQ(pairs[3].second, "%zz");
  EXPECT_EQ(pairs[4].second, "A\xEF\xBF\xBD");
  EXPECT_EQ(base::url::form_urlencode_pairs({{"k y", "v&"}, {"x", ""}}), "k+y=v%26&x=");
}

}  // namespace
