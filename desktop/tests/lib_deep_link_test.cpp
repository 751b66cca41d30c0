// Sign-in links: the token rule, the "deep-link://new-url" handler and a second launch.
#include <gtest/gtest.h>

#include "desktop/lib/deep_link.hpp"
#include "desktop/mac_sharing/manager.hpp"
#include "desktop/menu/menu.hpp"
#include "support/fake_app.hpp"

namespace desktop::lib {
namespace {

// Stderr is checked along with the result because a missing token has two forms: a link with the
// wrong target prints the rejection line, while a correct target without a usable token returns
// nothing silently.
TEST(AuthTokenFromUrl, TableOfLinks) {
  const std::string kRejected = "quellan-desktop: rejected deep link with unexpected target\n";
  // Percent escapes are decoded but a plus sign stays a plus, so "a%20b%2Bc+d" gives "a b+c+d".
  // Malformed escapes such as "%zz" stay as written, and a byte that is not valid UTF-8 becomes
  // U+FFFD. An empty token is passed over, so "token=&token=late" gives "late", but two non-empty
  // tokens give none, even when equal.
  struct Case {
    std::string url;
    std::optional<std::string> token;
    bool rejected;
  } cases[] = {
      {"quellan://auth#token=abc", "abc", false},
      {"quellan://auth/#token=abc", "abc", false},
      {"quellan://auth#state=1&token=abc&x=y", "abc", false},
      {"quellan://auth#token=a%20b%2Bc+d", "a b+c+d", false},
      {"quellan://auth#token=%zz%4", "%zz%4", false},
      {"quellan://auth#token=50%", "50%", false},
      {"quellan://auth#token=%C3%28", "\xEF\xBF\xBD(", false},
      {"quellan://auth#token=&token=late", "late", false},
      {"quellan://auth#token=a&token=a", std::nullopt, false},
      {"quellan://auth#other=a", std::nullopt, false},
      {"quellan://auth#token", std::nullopt, false},
      {"quellan://auth#", std::nullopt, false},
      {"quellan://auth?token=abc", std::nullopt, true},
      {"quellan://settings", std::nullopt, true},
      {"QUELLAN://auth#token=abc", std::nullopt, true},
      {"quellan://auth/x#token=abc", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ::testing::internal::CaptureStderr();
    // The capture has to end before the next case starts one, since gtest allows a single stderr
    // capturer at a time.
    auto token = auth_token_from_url(c.url);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(token, c.token);
    EXPECT_EQ(err, c.rejected ? kRejected : "");
  }
}

TEST(DeepLinkEvent, TwoSignInUrlsEmitTwiceInOrderAndBadPayloadsAreIgnored) {
  testing::FakeApp app;
  handle_deep_link_event(app, R"(["quellan://auth#token=one","quellan://auth/#token=two"])");
  ASSERT_EQ(app.emitted.size(), 2u);
  EXPECT_EQ(app.emitted[0].event, "auth-token");
  EXPECT_EQ(app.emitted[0].payload, "\"one\"");
  EXPECT_EQ(app.emitted[1].payload, "\"two\"");
  // Each token raises the window separately, so two links give the three calls twice.
  EXPECT_EQ(app.window.calls, (std::vector<std::string>{"unminimize", "show", "set_focus", "unminimize", "show",
                                                         "set_focus"}));
  // One bad element discards the whole payload: the valid link beside 3 or "not a url" emits
  // nothing either, and the count stays at 2.
  for (const char* payload : {R"("quellan://auth#token=x")", R"(["quellan://auth#token=x", 3])",
                              R"(["quellan://auth#token=x", "not a url"])", "not json"}) {
    handle_deep_link_event(app, payload);
  }
  EXPECT_EQ(app.emitted.size(), 2u);
}

TEST(SecondInstance, LinksAmongArgumentsDeliverTokensAndTheWindowIsFocused) {
  testing::FakeApp app;
  on_second_instance(app, {"--flag", "quellan://auth#token=a%2Bb"}, "/");
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(app.emitted[0].payload, "\"a+b\"");
  app.window.calls.clear();
  on_second_instance(app, {}, "/");
  EXPECT_EQ(app.emitted.size(), 1u);
  // A launch without a link still brings the window forward, but without the "show" that a
  // delivered token adds in the event handler.
  EXPECT_EQ(app.window.calls, (std::vector<std::string>{"unminimize", "set_focus"}));
  // The token is emitted even when there is no window to raise.
  app.has_window = false;
  on_second_instance(app, {"quellan://auth#token=z"}, "/");
  EXPECT_EQ(app.emitted.size(), 2u);
}

TEST(MenuZoom, StepsStayWithinBoundsAndAFailedZoomKeepsTheLevel) {
  testing::FakeApp app;
  menu::build_menu(app);
  auto& zoom = app.states().state<menu::ZoomLevel>();
  std::vector<int> seen;
  // Zoom starts at 100 and moves by 10, so the tenth step reaches 200 and the eleventh is held
  // there.
  for (int i = 0; i < 11; ++i) {
    menu::handle_menu_event(app, "menu:zoom-in");
    seen.push_back(zoom.percent);
  }
  EXPECT_EQ(seen, (std::vector<int>{110, 120, 130, 140, 150, 160, 170, 180, 190, 200, 200}));
  menu::handle_menu_event(app, "menu:zoom-reset");
  seen.clear();
  // From the reset level of 100, the fifth step reaches 50 and the sixth changes nothing.
  for (int i = 0; i < 6; ++i) {
    menu::handle_menu_event(app, "menu:zoom-out");
    seen.push_back(zoom.percent);
  }
  EXPECT_EQ(seen, (std::vector<int>{90, 80, 70, 60, 50, 50}));
  app.window.zoom_works = false;
  menu::handle_menu_event(app, "menu:zoom-reset");
  // The level follows the window: a reset that the window fails to apply leaves 50, not 100.
  EXPECT_EQ(zoom.percent, 50);
  app.has_window = false;
  // Zooming works again here, so the missing window alone keeps the level from going to 60.
  app.window.zoom_works = true;
  menu::handle_menu_event(app, "menu:zoom-in");
  EXPECT_EQ(zoom.percent, 50);
  menu::handle_menu_event(app, "menu:open-settings");
  // None of the zoom events above emitted anything, so this is the first entry.
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(app.emitted[0].target, "main");
  EXPECT_EQ(app.emitted[0].event, "menu:open-settings");
  EXPECT_EQ(app.emitted[0].payload, "null");
}

TEST(MacSharingDisconnect, EndsTheSessionAndEmitsAnEmptyRequestListOnlyWhenManaged) {
  testing::FakeApp app;
  mac_sharing::disconnect(app);
  // With no manager in the app's states, disconnecting is a silent no-op.
  EXPECT_TRUE(app.emitted.empty());
  auto manager = std::make_shared<mac_sharing::MacSharingManager>();
  app.states().manage(manager);
  mac_sharing::disconnect(app);
  EXPECT_EQ(base::json::write_compact(mac_sharing::request_views(*manager)), "[]");
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(app.emitted[0].event, "mac-sharing-request-changed");
  EXPECT_EQ(app.emitted[0].payload, "[]");
}

}  // namespace
}  // namespace desktop::lib
