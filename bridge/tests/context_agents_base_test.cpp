/*
 * Checks how environment settings become the agents URL and the context directory. The functions
 * that read settings take a Lookup, so the tests hand them a map through table() and leave the
 * process environment alone. agents_base returns either the derived URL or an error, whose fixed
 * messages are compared word for word. resolve_dir has no error to give: it returns a path, or
 * nothing when neither variable is usable.
 */
#include <gtest/gtest.h>

#include <map>

#include "bridge/context/agents_base.hpp"
#include "bridge/context/overrides.hpp"

namespace bridge::context {
namespace {

// The map is moved into the closure, so the lookup stays valid after the caller's temporary is
// gone. An unset name gives nullopt, which differs from a variable set to blanks.
Lookup table(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AgentsBase, DerivesTheAgentsPath) {
  struct Case {
    std::string base;
    std::string want;
  };
  // Trailing slashes are dropped, a last segment "api" is replaced by "agents", and a path already
  // ending in "agents" is kept: /base/api gives /base/agents, while /base gives /base/agents by
  // appending. The match is case-sensitive, so /Api becomes /Api/agents. The last two rows add
  // trimmed blanks, a lowercased host and the dropped default port 443.
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com/agents"},
      {"https://api.example.com/", "https://api.example.com/agents"},
      {"https://api.example.com/api", "https://api.example.com/agents"},
      {"https://api.example.com/api/", "https://api.example.com/agents"},
      {"https://api.example.com/base/api", "https://api.example.com/base/agents"},
      {"https://api.example.com/agents/", "https://api.example.com/agents"},
      {"https://api.example.com/agents", "https://api.example.com/agents"},
      {"https://api.example.com/api/agents", "https://api.example.com/api/agents"},
      {"https://api.example.com/Api", "https://api.example.com/Api/agents"},
      {"https://api.example.com/base", "https://api.example.com/base/agents"},
      {"  http://127.0.0.1:8080/api//  ", "http://127.0.0.1:8080/agents"},
      {"HTTPS://API.Example.COM:443/x", "https://api.example.com/x/agents"},
  };
  for (const auto& c : cases) {
    auto got = agents_base(table({{"VRELL_AGENTS_API_BASE", c.base}}));
    ASSERT_TRUE(got) << c.base << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base;
  }
}

TEST(AgentsBase, RefusesMissingAndInvalidBases) {
  struct Case {
    // Empty optional: the variable is left out of the map altogether. A value of blanks must give
    // the same error.
    std::optional<std::string> base;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "VRELL_AGENTS_API_BASE is required for quellan-agents"},
      {"   \t", "VRELL_AGENTS_API_BASE is required for quellan-agents"},
      {"ftp://example.com", "Invalid product API base"},
      {"https://user@example.com", "Invalid product API base"},
      {"https://user:pw@example.com", "Invalid product API base"},
      {"https://example.com/?q=1", "Invalid product API base"},
      {"https://example.com/#frag", "Invalid product API base"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.base) vars["VRELL_AGENTS_API_BASE"] = *c.base;
    auto got = agents_base(table(vars));
    ASSERT_FALSE(got) << c.base.value_or("<unset>");
    EXPECT_EQ(got.error().message(), c.error) << c.base.value_or("<unset>");
  }
  // A bare host name is no absolute URL: the parser's own message, not the fixed one.
  auto bare = agents_base(table({{"VRELL_AGENTS_API_BASE", "example.com"}}));
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().message(), "Invalid product API base");
}

TEST(ProductOrigin, ReturnsTheUrlUnchanged) {
  auto url = product_origin("https://api.example.com:8443/v1/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://api.example.com:8443/v1/");
  // A mailto URL parses but has no host, so it cannot serve as an origin.
  EXPECT_FALSE(product_origin("mailto:someone@example.com"));
}

TEST(ResolveDir, PrefersVrellHomeThenHome) {
  // Values are trimmed, and a blank one counts as unset: the first variable then gives way to
  // HOME, under which a hidden directory is added. A relative path is accepted as it is.
  EXPECT_EQ(resolve_dir(table({{"VRELL_HOME", " /srv/vh "}, {"HOME", "/home/u"}})), std::filesystem::path("/srv/vh/context"));
  EXPECT_EQ(resolve_dir(table({{"VRELL_HOME", "   "}, {"HOME", "/home/u"}})),
            std::filesystem::path("/home/u/.quellan/context"));
  EXPECT_EQ(resolve_dir(table({{"VRELL_HOME", "rel"}})), std::filesystem::path("rel/context"));
  EXPECT_EQ(resolve_dir(table({{"HOME", " "}})), std::nullopt);
  EXPECT_EQ(resolve_dir(table({})), std::nullopt);
}

}  // namespace
}  // namespace bridge::context
