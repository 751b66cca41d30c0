#include "runner/files/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "base/uuid/uuid.hpp"

namespace runner::files {

using runner::persistence::AgentsStore;
using runner::persistence::AssignmentRecord;
using runner::protocol::AssignmentFileEntry;
using runner::protocol::AssignmentFileResult;
using runner::protocol::AssignmentState;
using runner::protocol::FileEntryKind;
using namespace sandbox;

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Payload failure(std::string_view code) { return Failure{code}; }

bool is_canonical_uuid(std::string_view text) {
  auto id = base::uuid::Uuid::parse(text);
  return id && id->to_string() == text;
}

std::string base64_of(const Bytes& bytes) { return base::encode::base64_encode(bytes); }

// Unicode lower-casing of one code point through the C library's UTF-8 tables; plain ASCII when no
// UTF-8 locale is installed.
char32_t lower(char32_t c) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 != static_cast<locale_t>(nullptr)) return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
  return c >= U'A' && c <= U'Z' ? c + 32 : c;
}

// The name lower-cased as code points; these order like the UTF-8 bytes they stand for. Names
// reaching here are valid UTF-8.
std::u32string lower_key(std::string_view name) {
  std::u32string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    char32_t c = b;
    std::size_t len = 1;
    if (b >= 0xF0) {
      c = b & 0x07;
      len = 4;
    } else if (b >= 0xE0) {
      c = b & 0x0F;
      len = 3;
    } else if (b >= 0xC0) {
      c = b & 0x1F;
      len = 2;
    }
    for (std::size_t k = 1; k < len && i + k < name.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    }
    i += len;
    if (c == U'\u0130') {  // capital I with dot above lower-cases to two code points
      out += U'i';
      out += U'\u0307';
    } else {
      out += lower(c);
    }
  }
  return out;
}

Payload read_payload(const AssignmentRecord& record, const runner::protocol::AssignmentFileRead& command) {
  if (command.max_bytes > kMaxReadRequest) return failure(kTooLarge);
  const std::uint64_t limit = std::min(command.max_bytes, kMaxChunkBytes);
  auto fd = open_for_read(record, command.path);
  if (!fd) return failure(fd.error());
  auto bytes = read_limited(fd->get(), limit);
  if (!bytes) return failure(bytes.error());
  return Content{base64_of(*bytes)};
}

Payload write_payload(const AssignmentRecord& record, const runner::protocol::AssignmentFileWrite& command) {
  if (auto valid = validate_path(command.path); !valid) return failure(valid.error());
  if (command.content_base64.size() > kMaxBase64Chars) return failure(kTooLarge);
  auto bytes = base::encode::base64_decode(command.content_base64);
  if (!bytes) return failure(kInvalidPath);
  if (bytes->size() > kMaxChunkBytes) return failure(kTooLarge);
  auto root = working_directory(record);
  if (!root) return failure(root.error());
  if (auto written = sandbox::write(*root, command.path, bytes->data(), bytes->size()); !written) {
    return failure(written.error());
  }
  return Done{};
}

Payload list_payload(const AssignmentRecord& record, const runner::protocol::AssignmentFileList& command) {
  if (!command.path.empty()) {
    if (auto valid = validate_path(command.path); !valid) return failure(valid.error());
  }
  auto root = working_directory(record);
  if (!root) return failure(root.error());
  auto opened = workspace_root(*root);
  if (!opened) return failure(opened.error());
  Dir dir = std::move(*opened);
  if (!command.path.empty()) {
    std::string_view rest = command.path;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string segment(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      Dir next(::openat(dir.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return failure(io(errno));
      dir = std::move(next);
    }
  }

  const int list_fd = ::dup(dir.get());
  if (list_fd < 0) return failure(io(errno));
  DIR* stream = ::fdopendir(list_fd);
  if (stream == nullptr) {
    const int err = errno;
    ::close(list_fd);
    return failure(io(err));
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{stream};

  std::vector<AssignmentFileEntry> entries;
  std::size_t total_bytes = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(stream);
    if (e == nullptr) {
      if (errno != 0) return failure(io(errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!base::text::is_valid_utf8(name)) return failure(kIoError);
    struct stat st {};
    if (::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we listed
      return failure(io(errno));
    }
    if (S_ISLNK(st.st_mode)) continue;
    AssignmentFileEntry entry{std::string(name), FileEntryKind::File, std::nullopt};
    if (S_ISDIR(st.st_mode)) {
      entry.type = FileEntryKind::Directory;
    } else {
      entry.size = static_cast<std::uint64_t>(st.st_size);
    }
    total_bytes += base::json::write_compact(runner::protocol::to_value(entry)).size() + 1;
    if (total_bytes > kMaxListBytes) return failure(kTooLarge);
    if (entries.size() >= kMaxListEntries) return failure(kTooLarge);
    entries.push_back(std::move(entry));
  }
  sort_entries(entries);
  return Entries{std::move(entries)};
}

Payload remove_payload(const AssignmentRecord& record, const runner::protocol::AssignmentFileDelete& command) {
  if (auto valid = validate_path(command.path); !valid) return failure(valid.error());
  auto root = working_directory(record);
  if (!root) return failure(root.error());
  auto holder = parent(*root, command.path, false);
  if (!holder) return failure(holder.error());
  const auto& [dir, name] = *holder;
  if (auto target = open_single_file(dir.get(), name); !target) return failure(target.error());
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return failure(io(errno));
  if (::fsync(dir.get()) != 0) return failure(io(errno));
  return Done{};
}

template <class Command, class Op>
AssignmentFileResult run(const AgentsStore& store, const Command& command, Op op) {
  auto record = owned_record(store, command.assignment_id, command.agent_id);
  Payload outcome = record ? op(*record, command) : failure(record.error());
  return receipt(command.command_id, command.assignment_id, command.agent_id, std::move(outcome));
}

}  // namespace

AssignmentFileResult receipt(std::string command_id, std::string assignment_id, std::string agent_id,
                             Payload outcome) {
  AssignmentFileResult result;
  result.command_id = std::move(command_id);
  result.assignment_id = std::move(assignment_id);
  result.agent_id = std::move(agent_id);
  std::visit(Overloaded{
                 [&](Done&) { result.ok = true; },
                 [&](Content& c) {
                   result.ok = true;
                   result.content_base64 = std::move(c.base64);
                 },
                 [&](Entries& e) {
                   result.ok = true;
                   result.entries = std::move(e.entries);
                 },
                 [&](Failure& f) {
                   result.ok = false;
                   result.error = std::string(f.code);
                 },
             },
             outcome);
  return result;
}

Coded<void> validate_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return std::unexpected(kInvalidPath);
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(kInvalidPath);
  }
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment.back() == '.' || segment.back() == ' ') return std::unexpected(kInvalidPath);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

bool allows_file_access(AssignmentState state) {
  switch (state) {
    case AssignmentState::Pending:
    case AssignmentState::StartingFailed:
    case AssignmentState::Running:
    case AssignmentState::Stopped:
    case AssignmentState::Exited:
      return true;
    case AssignmentState::Starting:
    case AssignmentState::Stopping:
    case AssignmentState::Failed:
      return false;
  }
  return false;
}

Coded<AssignmentRecord> owned_record(const AgentsStore& store, std::string_view assignment_id,
                                     std::string_view agent_id) {
  if (!is_canonical_uuid(assignment_id) || !is_canonical_uuid(agent_id)) return std::unexpected(kUnavailable);
  auto found = store.get(agent_id);
  if (!found) return std::unexpected(kIoError);
  if (!*found) return std::unexpected(kUnavailable);
  AssignmentRecord& record = **found;
  if (record.assignment_id != assignment_id || record.agent_id != agent_id || !allows_file_access(record.state)) {
    return std::unexpected(kUnavailable);
  }
  return std::move(record);
}

Coded<Fd> open_absolute(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(kInvalidPath);
  const std::string p(path);
  const auto code = [](int err) { return err == ENOENT ? kNotFound : kIoError; };
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(code(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(kInvalidPath);
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(code(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(code(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(kInvalidPath);  // swapped after the first look
  return fd;
}

Coded<std::string> working_directory(const AssignmentRecord& record) {
  if (!record.workdir) return std::unexpected(kUnavailable);
  if (!record.workdir->starts_with('/')) return std::unexpected(kInvalidPath);
  return *record.workdir;
}

Coded<std::string> inside(std::string_view root, std::string_view path) {
  // Components as a path iterates them: separators collapse and "." components vanish.
  std::size_t pos = 0;
  const auto next = [](std::string_view text, std::size_t& at) -> std::optional<std::string_view> {
    for (;;) {
      while (at < text.size() && text[at] == '/') ++at;
      if (at >= text.size()) return std::nullopt;
      const auto end = std::min(text.find('/', at), text.size());
      const auto component = text.substr(at, end - at);
      at = end;
      if (component != ".") return component;
    }
  };
  std::size_t root_pos = 0;
  while (auto want = next(root, root_pos)) {
    auto have = next(path, pos);
    if (!have || *have != *want) return std::unexpected(kNotSupported);
  }
  std::string_view rest = path.substr(pos);
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    while (rest.starts_with('/')) rest.remove_prefix(1), trimmed = true;
    if (rest == "." || rest.starts_with("./")) rest.remove_prefix(1), trimmed = true;
  }
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    while (rest.ends_with('/')) rest.remove_suffix(1), trimmed = true;
    if (rest == "." || rest.ends_with("/.")) rest.remove_suffix(1), trimmed = true;
  }
  if (!base::text::is_valid_utf8(rest)) return std::unexpected(kInvalidPath);
  return std::string(rest);
}

Coded<Fd> open_for_read(const AssignmentRecord& record, std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.size() > kMaxPathBytes) return std::unexpected(kInvalidPath);
  const bool absolute = path.starts_with('/');
  if (absolute && record.executor == runner::protocol::Executor::Process) return open_absolute(path);
  auto root = working_directory(record);
  if (!root) return std::unexpected(root.error());
  std::string relative(path);
  if (absolute) {
    auto within = inside(*root, path);
    if (!within) return std::unexpected(within.error());
    relative = std::move(*within);
  }
  if (auto valid = validate_path(relative); !valid) return std::unexpected(valid.error());
  return sandbox::open_read(*root, relative);
}

void sort_entries(std::vector<AssignmentFileEntry>& entries) {
  struct Keyed {
    bool is_file;
    std::u32string key;
    AssignmentFileEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.push_back({e.type == FileEntryKind::File, lower_key(e.name), std::move(e)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.is_file != b.is_file) return !a.is_file;
    return a.key < b.key;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].entry);
}

AssignmentFileResult read(const AgentsStore& store, const runner::protocol::AssignmentFileRead& command) {
  return run(store, command, read_payload);
}

AssignmentFileResult write(const AgentsStore& store, const runner::protocol::AssignmentFileWrite& command) {
  return run(store, command, write_payload);
}

AssignmentFileResult list(const AgentsStore& store, const runner::protocol::AssignmentFileList& command) {
  return run(store, command, list_payload);
}

AssignmentFileResult remove(const AgentsStore& store, const runner::protocol::AssignmentFileDelete& command) {
  return run(store, command, remove_payload);
}

}  // namespace runner::files
