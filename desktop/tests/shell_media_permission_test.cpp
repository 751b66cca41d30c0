// The window's capture rule: the microphone alone, asked by a page of the window's own origin.
#include <gtest/gtest.h>

#include "desktop/shell/media_permission.hpp"

namespace desktop::shell {
namespace {

constexpr std::string_view kOwn = "app://localhost";

TEST(MediaPermission, MicrophoneOnlyForTheWindowsOwnOrigin) {
  const CaptureRequest audio{true, false, false};
  struct Row {
    std::string_view page;
    CaptureRequest request;
    bool granted;
  };
  const Row rows[] = {
      {"app://localhost/index.html", audio, true},
      {"app://localhost/", audio, true},
      {"app://localhost/conversation/a1?x=1#y", audio, true},
      // Anything beside the microphone, even asked together with it.
      {"app://localhost/index.html", {false, true, false}, false},
      {"app://localhost/index.html", {true, true, false}, false},
      {"app://localhost/index.html", {false, false, true}, false},
      {"app://localhost/index.html", {true, false, true}, false},
      {"app://localhost/index.html", {false, false, false}, false},
      // Other origins, including ones that merely start with the window's.
      {"http://127.0.0.1:5173/", audio, false},
      {"https://localhost/index.html", audio, false},
      {"app://localhost.example/index.html", audio, false},
      {"app://localhost:8080/index.html", audio, false},
      {"app://localhostx/", audio, false},
      {"ipc://localhost/plugin:talk-audio|start", audio, false},
      {"app://localhost", audio, false},
      {"", audio, false},
      {"about:blank", audio, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(grants_capture(row.page, kOwn, row.request), row.granted)
        << row.page << " audio=" << row.request.audio << " video=" << row.request.video
        << " display=" << row.request.display;
  }
}

TEST(MediaPermission, NoOwnOriginGrantsNothing) {
  EXPECT_FALSE(grants_capture("app://localhost/index.html", "", {true, false, false}));
  EXPECT_FALSE(grants_capture("/index.html", "", {true, false, false}));
}

}  // namespace
}  // namespace desktop::shell
