// The launcher's side of the application: the desktop entry names its icon, and installing puts
// that icon in the hicolor theme at every size the build renders (and as the SVG it comes from).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A PNG's width and height from its IHDR chunk; {0, 0} for anything else.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  auto be = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be(16), be(20)};
}

TEST(DesktopEntry, InstallsTheIconTheEntryNames) {
  const std::string entry = read(fs::path(VRELL_SOURCE_DIR) / "desktop/quellan-desktop.desktop");
  EXPECT_NE(entry.find("\nIcon=quellan-desktop\n"), std::string::npos) << entry;

  const fs::path prefix = fs::temp_directory_path() / ("quellan-install-" + std::to_string(::getpid()));
  fs::remove_all(prefix);
  const std::string command = std::string("\"") + CMAKE_COMMAND + "\" --install \"" + VRELL_BINARY_DIR +
                              "\" --component desktop_entry --prefix \"" + prefix.string() + "\" >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(read(prefix / "share/applications/quellan-desktop.desktop"), entry);
  const fs::path theme = prefix / "share/icons/hicolor";
  for (unsigned size : {32u, 48u, 64u, 128u, 256u, 512u}) {
    SCOPED_TRACE(size);
    const fs::path png = theme / (std::to_string(size) + "x" + std::to_string(size)) / "apps/quellan-desktop.png";
    EXPECT_EQ(png_size(read(png)), std::make_pair(size, size));
  }
  EXPECT_EQ(read(theme / "scalable/apps/quellan-desktop.svg"),
            read(fs::path(VRELL_SOURCE_DIR) / "desktop/icons/quellan-desktop.svg"));
  fs::remove_all(prefix);
}

// The context's icon list names these files; the build renders the PNG ones (the macOS and Windows
// formats are not made on this platform).
TEST(DesktopEntry, TheBuildRendersTheContextsPngIcons) {
  const fs::path dir = fs::path(VRELL_BINARY_DIR) / "desktop/icons";
  const std::pair<const char*, std::uint32_t> files[] = {{"icon.png", 512},    {"32x32.png", 32},   {"48x48.png", 48},
                                                         {"64x64.png", 64},    {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(png_size(read(dir / name)), std::make_pair(size, size));
  }
  EXPECT_EQ(fs::file_size(dir / "icon.rgba"), 512u * 512u * 4u);
}

}  // namespace
