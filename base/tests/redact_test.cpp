#include "base/redact/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace redact = base::redact;

struct Case {
  std::string_view input;
  std::string_view expected;
};

TEST(RedactTest, Urls) {
  const Case cases[] = {
      {"https://example.com/a?b=1", "https://example.com/a?b=1"},
      {"https://user:pa55@example.com/", "https://<redacted>:<redacted>@example.com/"},
      {"https://user@example.com/", "https://<redacted>@example.com/"},
      {"https://:pa55@example.com:8443/x", "https://:<redacted>@example.com:8443/x"},
      {"wss://h/ws/runners?token=abc&runner=r1", "wss://h/ws/runners?token=<redacted>&runner=r1"},
      {"https://h/?api_key=k&apikey=k&access_token=t&client_secret=s&password=p",
       "https://h/?api_key=<redacted>&apikey=<redacted>&access_token=<redacted>&client_secret=<redacted>&"
       "password=<redacted>"},
      {"https://h/?X-Amz-Signature=abc&sig=1&code=42&auth=x&nsec=n",
       "https://h/?X-Amz-Signature=<redacted>&sig=<redacted>&code=<redacted>&auth=<redacted>&nsec=<redacted>"},
      // Names that merely contain a short word stay.
      {"https://h/?design=1&zipcode=2&page=3", "https://h/?design=1&zipcode=2&page=3"},
      // Encoded names are recognised after decoding.
      {"https://h/?%74oken=abc", "https://h/?token=<redacted>"},
      {"https://h/cb#access_token=t&state=s", "https://h/cb#access_token=<redacted>&state=s"},
      {"https://h/p#section", "https://h/p#section"},
      {"HTTPS://U:P@H.example/", "https://<redacted>:<redacted>@h.example/"},
      {"not a url token=abc", "<redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact::url(c.input), c.expected) << c.input;
}

TEST(RedactTest, UrlWithoutQuery) {
  EXPECT_EQ(redact::url_without_query("https://u:p@h/a?token=x#y"), "https://<redacted>:<redacted>@h/a");
  EXPECT_EQ(redact::url_without_query("https://h/a?b=1"), "https://h/a");
  EXPECT_EQ(redact::url_without_query("::"), "<redacted>");
}

TEST(RedactTest, SecretNames) {
  for (std::string_view name : {"token", "API_KEY", "apiKey", "x-api-key", "accessToken", "client_secret",
                                "Password", "credentials", "authorization", "nsec", "sig", "signature", "code",
                                "privateKey", "session_cookie", "pwd"})
    EXPECT_TRUE(redact::is_secret_name(name)) << name;
  for (std::string_view name : {"id", "name", "design", "zipcode", "runner", "status", "page", "content-type"})
    EXPECT_FALSE(redact::is_secret_name(name)) << name;
}

TEST(RedactTest, SecretFieldsUseOnlyTheEightWords) {
  for (std::string_view name : {"apiKey", "refresh_token", "Client-Secret", "PASSWORD", "proxyAuthorization",
                                "credentials", "oauth", "nsec_hex"})
    EXPECT_TRUE(redact::is_secret_field(name)) << name;
  // Query-parameter words do not hide ordinary JSON members.
  for (std::string_view name : {"code", "sig", "signature", "cookie", "name", "deployment_id"})
    EXPECT_FALSE(redact::is_secret_field(name)) << name;
}

struct HeaderCase {
  std::string_view name;
  std::string_view value;
  std::string_view expected;
};

TEST(RedactTest, Headers) {
  const HeaderCase cases[] = {
      {"Authorization", "Bearer abc.def", "Bearer <redacted>"},
      {"authorization", "  Basic dXNlcjpwYXNz ", "Basic <redacted>"},
      {"Authorization", "opaque-token", "<redacted>"},
      {"Proxy-Authorization", "Basic dXNlcjpwYXNz", "Basic <redacted>"},
      {"Cookie", "sid=1; theme=dark", "<redacted>"},
      {"set-cookie", "sid=1; HttpOnly", "<redacted>"},
      {"X-Api-Key", "k", "<redacted>"},
      {"X-Auth-Token", "t", "<redacted>"},
      {"Content-Type", "application/json", "application/json"},
      {"x-request-id", "abc", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact::header_value(c.name, c.value), c.expected) << c.name;
    EXPECT_EQ(redact::is_secret_header(c.name), c.expected != c.value) << c.name;
  }
}

}  // namespace
