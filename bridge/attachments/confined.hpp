#pragma once
// Confined file access for agent attachments: every directory on the way to a file is opened one
// component at a time without following symbolic links, so a link planted anywhere in a path
// cannot redirect a read or a write. Also the outbox copy and the content-type sniffer. Every
// function here blocks; callers run them on the blocking pool.

#include <cstdint>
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

struct Materialized {
  std::string path;  // relative to the workspace
  bool copied = false;
};

// Copies the bytes into the workspace's `.outbox` (0700; files 0600), or names the file in place
// when `relative` already lies in the outbox. Without `overwrite` a taken name becomes
// stem-<nanoseconds>.ext; with it the copy goes through a temporary and replaces the name.
base::Result<Materialized> materialize(std::string_view workspace, std::string_view relative, std::string_view bytes,
                                       bool overwrite);

// The MIME type from the leading bytes; the name's extension plays no part.
std::string_view file_mime(std::string_view bytes);

// The last component of a path, empty when it has none ("/", "..", ".").
std::string_view last_component(std::string_view path);

}  // namespace bridge::attachments
