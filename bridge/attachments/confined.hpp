#pragma once
// Confined file access for agent attachments: every directory on the way to a file is opened one
// component at a time without following symbolic links, so a link planted anywhere in a path
// cannot redirect a read or a write. Also the outbox copy and the content-type sniffer. Every
// function here blocks; callers run them on the blocking pool.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "base/fs/fs.hpp"

namespace bridge::attachments {

// 50 MiB: the largest file an agent may attach.
inline constexpr std::uint64_t kMaxFileBytes = 52'428'800;

enum class Kind { Directory, File };

// Opens root/relative confined. Errors: "Invalid confined path", "Missing file path", "Confined
// file open failed", "Unexpected file kind", or the system's error of the metadata read.
base::Result<base::fs::File> open_confined_kind(std::string_view root, std::string_view relative, Kind kind);

struct Attachable {
  base::fs::File file;
  std::uint64_t size = 0;  // as seen when opened
};

// The refusal of a file under /proc, /sys or /dev.
inline constexpr std::string_view kSystemFileRefusal = "Files under /proc, /sys and /dev cannot be attached";

// The canonical absolute path's file, opened confined: a regular file of at most 50 MiB when
// opened ("Expected file at most 50 MiB" otherwise), and none under /proc, /sys or /dev.
base::Result<Attachable> open_attachable(std::string_view canonical);

// Reads the rest of `file` through `buffer`, handing every chunk to `chunk` while it is still in
// cache; the number of bytes read, the read's error, "File exceeds 50 MiB" once more than that
// arrived, or the first error `chunk` gives.
base::Result<std::uint64_t> read_through(const base::fs::File& file, std::span<char> buffer,
                                         const std::function<base::Result<void>(std::string_view)>& chunk);

struct Materialized {
  std::string path;  // relative to the workspace
  bool copied = false;
};

// Copies the bytes into the workspace's `.outbox` (0700; files 0600), or names the file in place
// when `relative` already lies in the outbox. Without `overwrite` a taken name becomes
// stem-<nanoseconds>.ext; with it the copy goes through a temporary and replaces the name.
// `fill` writes the copy's bytes into the new file's descriptor; the copy is flushed after it and
// removed when it fails.
base::Result<Materialized> materialize(std::string_view workspace, std::string_view relative, bool overwrite,
                                       const std::function<base::Result<void>(int fd)>& fill);
base::Result<Materialized> materialize(std::string_view workspace, std::string_view relative, std::string_view bytes,
                                       bool overwrite);

// The MIME type from the leading bytes; the name's extension plays no part.
std::string_view file_mime(std::string_view bytes);

// Writes every byte to `fd`, which stays open, as base::fs::File::write_all does.
base::Result<void> write_all(int fd, std::string_view bytes);

// The last component of a path, empty when it has none ("/", "..", ".").
std::string_view last_component(std::string_view path);

}  // namespace bridge::attachments
