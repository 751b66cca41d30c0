// The export of the browser extension's eight files into a folder the user loads unpacked. A file
// that differs from the embedded one is never changed: the whole export is refused before anything
// is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/fs/fs.hpp"
#include "base/text/text.hpp"
#include "desktop/account/account.hpp"
#include "desktop/credentials/credentials.hpp"

namespace desktop::account {

namespace fs = std::filesystem;

namespace {

std::string os_text(int err) { return base::Error::from_errno(err).message(); }

// The last text of the chain, without the context wrapped around it; an empty chain gives an empty
// string.
std::string innermost(const base::Error& error) {
  auto chain = error.chain();
  return chain.empty() ? std::string() : chain.back();
}

// Longer than the embedded file: it differs.
bool too_large(const base::Error& error) {
  // Walks the causes too, since the code may sit on an inner error below added context.
  for (const base::Error* e = &error; e != nullptr; e = e->cause())
    if (e->code() == std::errc::file_too_large) return true;
  return false;
}

// write() may take fewer bytes than asked, so the loop goes on with the rest, and an interrupted
// call is repeated. On false, errno still holds the reason for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Answer chrome_extension_export(const assets::EmbeddedAssets& assets, std::string_view identifier) {
  fs::path base_dir;
  if (auto home = credentials::home_dir()) {
    base_dir = *home / "Downloads";
  } else {
    auto data = credentials::app_data_dir(identifier);
    if (!data) return std::unexpected(data.error());
    base_dir = *data / "exports";
  }
  const fs::path dir = base_dir / "Quellan Selected Tab";

  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused even if it points to a directory. A
  // path that doesn't exist yet passes.
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return std::unexpected(std::string("The Chrome extension export path is not a regular directory."));
  }

  const auto files = assets.extension();
  for (const auto& [name, content] : files) {
    const fs::path entry = dir / name;
    if (::lstat(entry.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return std::unexpected(fmt::format("Chrome extension export path {} is not a regular file.", name));
    }
    // The limit is one byte past the embedded size, enough to detect a longer file without loading
    // it all: 101 for a file of 100 bytes.
    auto existing = base::fs::read_file(entry, content.size() + 1);
    if (!existing) {
      // A missing file is no conflict; the second loop creates it.
      if (base::fs::is_not_found(existing.error())) continue;
      if (!too_large(existing.error())) {
        return std::unexpected(fmt::format("Could not inspect Chrome extension export: {}", innermost(existing.error())));
      }
    }
    // A file over the limit arrives here with no content, so the first test must come before the
    // dereference.
    if (!existing || *existing != content) {
      return std::unexpected(fmt::format(
          "Chrome extension export would overwrite {}. Move the existing directory aside or choose another export "
          "location.",
          name));
    }
  }

  std::error_code ec;
  // A directory that already exists is not an error, so a repeated export gets through.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("Could not create Chrome extension export: {}", base::Error::from_code(ec).message()));

  for (const auto& [name, content] : files) {
    const fs::path entry = dir / name;
    if (::lstat(entry.c_str(), &st) == 0) continue;  // found identical above
    // O_EXCL makes the open fail if anything has appeared at this path since the check, so it is
    // never overwritten. The umask narrows the 0666 mode.
    int fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      return std::unexpected(fmt::format("Could not create {} in the Chrome extension export: {}", name, os_text(errno)));
    }
    bool written = write_all(fd, content);
    // Saved before close(), which may change errno.
    int err = errno;
    ::close(fd);
    if (!written) {
      return std::unexpected(fmt::format("Could not write {} in the Chrome extension export: {}", name, os_text(err)));
    }
  }

  base::json::Object o;
  // A path can hold bytes that are not UTF-8, which JSON text can't carry.
  o.set("directory", base::text::from_utf8_lossy(dir.string()));
  // Counts the whole set, including files skipped as identical.
  o.set("files", static_cast<std::uint64_t>(files.size()));
  return base::json::Value(std::move(o));
}

}  // namespace desktop::account
