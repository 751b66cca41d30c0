// The own chat-service client without a network: gateway base normalisation and refusals, the page
// query, the envelope and metadata checks, and session references made and taken back. The REST
// reads run end to end in bridge/tests/mcp_chat.test.mjs against the fake product backend.
#include <gtest/gtest.h>

#include "adapters/vrell/adapter.hpp"
#include "base/json/json.hpp"

namespace adapters::core {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of Error.
// Without it a failed comparison would not show the error through debug().
void PrintTo(const Error& e, std::ostream* os) { *os << e.debug(); }
}  // namespace adapters::core

namespace {

using adapters::vrell::VrellChatAdapter;
using adapters::core::Error;

// Both ids are written lowercase and hyphenated because the tests compare them as text with what
// to_string gives back.
constexpr const char* kAgent = "6f1c9a52-0b7e-4d3c-9a41-2f9e8d7c6b5a";
constexpr const char* kSession = "0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d";

// Folds both outcomes into one string so that a table row needs a single expected column. The
// "accepted " prefix keeps a base that passed from being read as an error text.
std::string refusal(std::string_view base, std::string token = "key", std::string_view id = kAgent) {
  auto made = VrellChatAdapter::create(base, std::move(token), id);
  return made ? std::string("accepted ") + made->gateway_base() : made.error().display();
}

TEST(VrellAdapter, GatewayBaseIsNormalisedOrRefused) {
  struct Case {
    std::string_view base;
    std::string expected;
  };
  // Text that does not parse as an absolute URL gets the "base" message, and a URL that parses but
  // breaks a rule gets the "configuration" one. Port 443 disappears because it is the https
  // default, while 8080 stays. The bare "?" row shows that an empty query still counts as a query.
  const Case cases[] = {
      {"http://127.0.0.1:8080/agents", "accepted http://127.0.0.1:8080/agents/"},
      {"https://chat.example/api/agents///", "accepted https://chat.example/api/agents/"},
      {"https://chat.example", "accepted https://chat.example/"},
      {"HTTPS://Chat.Example:443/x/", "accepted https://chat.example/x/"},
      {"not a url", "Invalid gateway base"},
      {"/relative", "Invalid gateway base"},
      {"ftp://chat.example/", "Invalid gateway configuration"},
      {"ws://chat.example/", "Invalid gateway configuration"},
      {"https://user@chat.example/", "Invalid gateway configuration"},
      {"https://user:pw@chat.example/", "Invalid gateway configuration"},
      {"https://chat.example/?q=1", "Invalid gateway configuration"},
      {"https://chat.example/?", "Invalid gateway configuration"},
      {"https://chat.example/#f", "Invalid gateway configuration"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.base), c.expected) << c.base;
  // The base is valid here and in the next check, so the empty token and then the malformed id are
  // the sole causes of refusal.
  EXPECT_EQ(refusal("https://chat.example/", ""), "Invalid gateway configuration");
  EXPECT_EQ(refusal("https://chat.example/", "key", "agent"), "Expected public platform UUID");
  // Uppercase without hyphens is the same UUID, and it must come back in the spelling of kAgent.
  auto upper = VrellChatAdapter::create("https://chat.example", "key", "6F1C9A520B7E4D3C9A412F9E8D7C6B5A");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->platform_public_id(), kAgent);
}

TEST(VrellAdapter, PageQueryKeepsCursorAndChecksLimit) {
  using adapters::vrell::page_query;
  EXPECT_EQ(page_query(std::nullopt, std::nullopt).value(), base::url::QueryPairs{});
  // An empty cursor differs from an absent one: it is still sent as a pair.
  EXPECT_EQ(page_query(std::string(""), std::nullopt).value(), (base::url::QueryPairs{{"cursor", ""}}));
  EXPECT_EQ(page_query(std::string("a b"), 1).value(), (base::url::QueryPairs{{"cursor", "a b"}, {"limit", "1"}}));
  EXPECT_EQ(page_query(std::nullopt, 200).value(), (base::url::QueryPairs{{"limit", "200"}}));
  // 0 and 201 are the nearest values outside the range, whose ends 1 and 200 are accepted above.
  for (std::uint64_t limit : {0ull, 201ull, 1ull << 40})
    EXPECT_EQ(page_query(std::nullopt, limit).error(), Error::failed("Page limit must be 1..=200")) << limit;
}

TEST(VrellAdapter, EnvelopeAndMetadataChecks) {
  // The flag tells whether the page passes. A cursor may accompany has_more false, but has_more
  // true needs a non-empty one. Unknown members are ignored, and next_cursor has to be present
  // even when it is null.
  const std::pair<const char*, bool> pages[] = {
      {R"({"items":[],"has_more":false,"next_cursor":null})", true},
      {R"({"items":[],"has_more":false,"next_cursor":"c"})", true},
      {R"({"items":[],"has_more":true,"next_cursor":"c","x":1})", true},
      {R"({"items":[],"has_more":true,"next_cursor":null})", false},
      {R"({"items":[],"has_more":true,"next_cursor":""})", false},
      {R"({"items":[],"has_more":"no","next_cursor":null})", false},
      {R"({"items":null,"has_more":false,"next_cursor":null})", false},
      {R"({"items":[],"has_more":false,"next_cursor":1})", false},
      {R"({"items":[],"has_more":false})", false},
      {R"([])", false},
  };
  for (auto [text, ok] : pages) {
    auto checked = adapters::vrell::validate_page(base::json::parse(text).value());
    EXPECT_EQ(checked.has_value(), ok) << text;
    if (!ok) {
      EXPECT_EQ(checked.error(), Error::failed("Invalid platform page envelope")) << text;
    }
  }
  // An empty second string marks a session that must pass. Braces, uppercase and member order do
  // not matter, and an empty participants array is enough, whereas an object is not.
  const std::pair<const char*, const char*> sessions[] = {
      {R"({"id":"0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d","participants":[]})", ""},
      {R"({"participants":[],"id":"{0D5F3B1E-8C2A-4F6E-B9D7-1A3C5E7F9B2D}"})", ""},
      {R"({"participants":[]})", "Missing session identity"},
      {R"({"id":7,"participants":[]})", "Missing session identity"},
      {R"({"id":"x","participants":[]})", "Expected public platform UUID"},
      {R"({"id":"0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d"})", "Missing session participants"},
      {R"({"id":"0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d","participants":{}})", "Missing session participants"},
  };
  for (auto [text, error] : sessions) {
    auto checked = adapters::vrell::validate_metadata(base::json::parse(text).value());
    // Looks at the first character, which is the terminator for "".
    if (*error) {
      EXPECT_EQ(checked.error(), Error::failed(error)) << text;
    } else {
      EXPECT_TRUE(checked) << text;
    }
  }
}

TEST(VrellAdapter, SessionReferencesRoundTripWithinTheirScope) {
  // The other two clients each differ from this one in a single respect, the port or the agent id.
  // The slashes do not count, since "/agents//" and "/agents" both become "/agents/".
  auto mine = VrellChatAdapter::create("http://127.0.0.1:9/agents//", "key", kAgent).value();
  auto other_gateway = VrellChatAdapter::create("http://127.0.0.1:10/agents", "key", kAgent).value();
  auto other_agent = VrellChatAdapter::create("http://127.0.0.1:9/agents", "key", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d").value();

  auto reference = mine.session_reference("0D5F3B1E8C2A4F6EB9D71A3C5E7F9B2D");
  ASSERT_TRUE(reference);
  // Pins the exact text, because references are compared and passed around as strings. The session
  // id was given uppercase without hyphens and is stored in the spelling of kSession.
  EXPECT_EQ(*reference, std::string(R"(vrell:["v1","http://127.0.0.1:9/agents/",")") + kAgent + R"(",")" + kSession + R"("])");
  EXPECT_EQ(mine.reference_session(*reference).value(), kSession);
  EXPECT_EQ(other_gateway.reference_session(*reference).error(), Error::failed("Platform reference is outside configured scope"));
  EXPECT_EQ(other_agent.reference_session(*reference).error(), Error::failed("Platform reference is outside configured scope"));
  EXPECT_EQ(mine.session_reference("nope").error(), Error::failed("Expected public platform UUID"));
  // An array with the wrong contents counts as out of scope, a JSON value that is no array as
  // invalid, and the last text gets a third message.
  EXPECT_EQ(mine.reference_session("vrell:[\"v1\"]").error(), Error::failed("Platform reference is outside configured scope"));
  EXPECT_EQ(mine.reference_session("vrell:{}").error(), Error::failed("Invalid platform reference"));
  EXPECT_EQ(mine.reference_session("vrell: x").error(), Error::failed("invalid chat reference"));
}

}  // namespace
