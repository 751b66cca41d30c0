// The bodies of `attach_file` and `materialize_artifact` on the attachment service.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/encode/encode.hpp"
#include "base/encode/sha256_stream.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "base/uuid/uuid.hpp"
#include "bridge/attachments/artifact.hpp"
#include "bridge/attachments/confined.hpp"
#include "bridge/attachments/service.hpp"
#include "bridge/local/routing.hpp"

namespace bridge::attachments {

namespace asio = boost::asio;
using base::json::Object;
using base::json::Value;

namespace {

constexpr std::string_view kPlatforms[] = {"mirel", "slack", "telegram"};
constexpr std::uint64_t kMiB = kMaxFileBytes / (1024 * 1024);

// Runs `fn` on the blocking pool; a task that throws ends as "background task failed".
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F fn) {
  try {
    auto task = base::async::spawn_blocking(std::move(fn));
    co_return co_await std::move(task);
  } catch (const std::exception&) {
    co_return base::fail("background task failed");
  }
}

base::Result<std::string> canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(base::Error::from_errno(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The chunk size of the one pass over a file: large enough that the system calls do not show,
// small enough that a chunk is still in cache when it is hashed and written.
constexpr std::size_t kChunkBytes = 256 * 1024;

std::span<char> chunk_buffer() {
  // One per blocking thread, kept: a pass allocates nothing that grows with the file.
  thread_local const std::unique_ptr<char[]> buffer(new char[kChunkBytes]);
  return {buffer.get(), kChunkBytes};
}

// The canonical file's bytes, read confined: a regular file of at most 50 MiB.
base::Result<std::string> read_confined(const std::string& path) {
  auto file = open_attachable(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Straight into the string, one byte beyond the size seen, so that a file of that size is read
  // in one pass; the buffer is not zeroed first (the read fills it).
  std::string bytes;
  std::size_t filled = 0;
  int error = 0;
  bool ended = false;
  while (!ended && error == 0 && filled <= kMaxFileBytes) {
    const std::size_t target =
        filled == 0 ? static_cast<std::size_t>(file->size) + 1 : std::min<std::size_t>(filled * 2 + 4096, kMaxFileBytes + 1);
    bytes.resize_and_overwrite(target, [&](char* data, std::size_t size) {
      while (filled < size) {
        const ssize_t got = ::read(file->file.fd(), data + filled, size - filled);
        if (got < 0) {
          if (errno == EINTR) continue;
          error = errno;
          break;
        }
        if (got == 0) {
          ended = true;
          break;
        }
        filled += static_cast<std::size_t>(got);
      }
      return filled;
    });
  }
  if (error != 0) return std::unexpected(base::Error::from_errno(error));
  if (filled > kMaxFileBytes) return base::fail(fmt::format("File exceeds {} MiB", kMiB));
  return bytes;
}

// What the outbox road hands to the envelope.
struct Outboxed {
  std::string workspace;
  Materialized materialized;
  std::string mime;
  std::string digest;
  std::uint64_t size = 0;
};

// The outbox road's blocking part in one task and one pass over the file: resolve and open it,
// resolve the workspace, and read it chunk by chunk into the SHA-256, the type sniffer and the
// flushed `.outbox` copy. Failures keep the order of reading the file whole first: a failure met
// before the pass gives way to a failure the rest of the file would have given.
base::Result<Outboxed> outbox_file(const std::string& path, const std::optional<std::string>& cwd, bool overwrite) {
  auto resolved = canonical(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto file = open_attachable(*resolved);
  if (!file) return std::unexpected(std::move(file.error()));

  base::encode::Sha256Stream hash;
  std::string head;  // the leading bytes the sniffer looks at
  std::uint64_t size = 0;
  bool passed = false;
  auto pass = [&](int out) -> base::Result<void> {
    passed = true;
    auto read = read_through(file->file, chunk_buffer(), [&](std::string_view chunk) -> base::Result<void> {
      hash.update(chunk);
      if (head.size() < 16) head.append(chunk.substr(0, 16 - head.size()));
      return out < 0 ? base::Result<void>() : write_all(out, chunk);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    size = *read;
    return {};
  };
  auto refuse = [&](base::Error error) -> base::Result<Outboxed> {
    if (!passed) {
      if (auto read = pass(-1); !read) return std::unexpected(std::move(read.error()));
    }
    return std::unexpected(std::move(error));
  };

  const std::string_view name = last_component(*resolved);
  if (name.empty() || !base::text::is_valid_utf8(name)) return refuse(base::Error("Invalid filename"));
  if (!cwd) return refuse(base::Error("Missing session workspace"));
  auto workspace = canonical(*cwd);
  if (!workspace) return refuse(std::move(workspace.error()));
  const std::string prefix = workspace->back() == '/' ? *workspace : *workspace + "/";
  const std::string relative = resolved->starts_with(prefix) ? resolved->substr(prefix.size()) : *resolved;
  auto materialized = materialize(*workspace, relative, overwrite, pass);
  if (!materialized) return refuse(std::move(materialized.error()));
  // A file already in the outbox is named in place, not copied: it is still read for its digest.
  if (!passed) {
    if (auto read = pass(-1); !read) return std::unexpected(std::move(read.error()));
  }
  return Outboxed{std::move(*workspace), std::move(*materialized), std::string(file_mime(head)),
                  base::encode::hex_encode(hash.finish()), size};
}

// file:// URL of an absolute path, its bytes percent-encoded where a URL path may not hold them.
std::optional<std::string> file_url(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string out = "file://";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = c > 0x20 && c < 0x7f && std::string_view("\"#%<>?`{}").find(ch) == std::string_view::npos;
    if (plain) out += ch;
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string join(std::string_view base, std::string_view relative) {
  if (!base.empty() && base.back() == '/') return fmt::format("{}{}", base, relative);
  return fmt::format("{}/{}", base, relative);
}

}  // namespace

asio::awaitable<base::Result<Value>> Attachments::attach(std::string path, std::string session_id, bool overwrite) {
  auto parsed = base::uuid::Uuid::parse(session_id);
  if (!parsed) co_return base::fail("Expected platform session UUID", std::move(parsed.error()));
  const std::string session = parsed->to_string();
  // Taken before anything is awaited: a turn registered while the context request runs is ignored.
  std::shared_ptr<local::AttachmentTurn> candidate = local_ ? local_->attachment_candidate(session) : nullptr;

  Value context_request(Object{{"type", Value("attachmentContext")}, {"sessionId", Value(session)}});
  auto asking = call(std::move(context_request));
  auto context = co_await std::move(asking);
  if (!context) co_return std::unexpected(std::move(context.error()));

  std::shared_ptr<local::AttachmentTurn> turn;
  const Value* source = context->find("source");
  if (source && !source->is_null()) {
    const std::string* tag = source->if_string();
    if (!tag || std::find(std::begin(kPlatforms), std::end(kPlatforms), *tag) == std::end(kPlatforms))
      co_return base::fail("External session has no active attachment plugin");
    if (!candidate) co_return base::fail("No active attachment destination at invocation");
    if (candidate->source() != *tag) co_return base::fail("Attachment source differs from Backend binding");
    const Value* native = context->find("nativeSessionId");
    if (!native || !native->is_string()) co_return base::fail("Missing native binding");
    if (auto bound = candidate->validate_binding(native->as_string()); !bound)
      co_return std::unexpected(std::move(bound.error()));
    if (!local_ || !local_->attachment_is_active(candidate, native->as_string()))
      co_return base::fail("Captured turn retired, ambiguous, or bound to a different native session");
    turn = candidate;
  }

  if (path.empty() || path.front() != '/') co_return base::fail("File path must be absolute");

  if (turn) {
    auto reading = blocking([path] () -> base::Result<std::pair<std::string, std::string>> {
      auto resolved = canonical(path);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      auto bytes = read_confined(*resolved);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return std::pair(std::move(*resolved), std::move(*bytes));
    });
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto& [resolved, bytes] = *read;
    const std::string_view name = last_component(resolved);
    if (name.empty() || !base::text::is_valid_utf8(name)) co_return base::fail("Invalid filename");
    // Sniffed before the bytes move: argument evaluation order is unspecified.
    std::string mime(file_mime(bytes));
    auto publishing = turn->publish(std::string(name), std::move(mime), std::move(bytes));
    auto receipt = co_await std::move(publishing);
    if (!receipt) co_return std::unexpected(std::move(receipt.error()));
    if (auto* fields = receipt->if_object()) fields->set("sessionId", Value(session));
    co_return std::move(*receipt);
  }

  const Value* cwd = context->find("cwd");
  std::optional<std::string> workspace_dir;
  if (cwd && cwd->is_string()) workspace_dir = cwd->as_string();
  auto copying = blocking([path, workspace_dir, overwrite] { return outbox_file(path, workspace_dir, overwrite); });
  auto outboxed = co_await std::move(copying);
  if (!outboxed) co_return std::unexpected(std::move(outboxed.error()));
  const Materialized& materialized = outboxed->materialized;
  const std::string published = join(outboxed->workspace, materialized.path);
  auto uri = file_url(published);
  if (!uri) co_return base::fail("Invalid output path");
  const std::string_view output_name = last_component(published);
  if (output_name.empty() || !base::text::is_valid_utf8(output_name)) co_return base::fail("Invalid output name");

  const Value* native = context->find("nativeSessionId");
  Object file{{"type", Value("resource_link")},
              {"uri", Value(std::move(*uri))},
              {"name", Value(output_name)},
              {"mimeType", Value(outboxed->mime)},
              {"size", Value(base::json::Number::from_uint(outboxed->size))},
              {"sha256", Value(outboxed->digest)}};
  Value publish(Object{{"type", Value("attachmentPublish")},
                       {"sessionId", Value(session)},
                       {"nativeSessionId", native ? *native : Value()},
                       {"file", Value(std::move(file))}});
  auto sharing = call(std::move(publish));
  auto shared = co_await std::move(sharing);
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  if (auto* fields = shared->if_object()) {
    fields->set("text", Value(fmt::format("{} `{}`.", materialized.copied ? "Copied and shared" : "Shared",
                                          materialized.path)));
  }
  co_return std::move(*shared);
}

asio::awaitable<base::Result<std::string>> Attachments::publish_artifact(std::string session, std::string request_id,
                                                                         Value artifact) {
  auto data = validated_artifact_fields(artifact);
  if (!data) co_return std::unexpected(std::move(data.error()));
  const std::size_t chars = base::text::char_count(request_id);
  if (chars < 1 || chars > 128) co_return base::fail("Invalid request ID");

  Value context_request(Object{{"type", Value("attachmentContext")}, {"sessionId", Value(session)}});
  auto asking = call(std::move(context_request));
  auto context = co_await std::move(asking);
  if (!context) co_return std::unexpected(std::move(context.error()));
  const Value* echoed = context->find("sessionId");
  const Value* source = context->find("source");
  if (!echoed || !echoed->is_string() || echoed->as_string() != session || (source && !source->is_null()))
    co_return base::fail("Local DM context required");
  const Value* retained = context->find("artifactPublish");
  if (!retained || !retained->is_bool() || !retained->as_bool())
    co_return base::fail("Backend does not support retained artifact publication");
  const Value* native = context->find("nativeSessionId");
  if (!native || !native->is_string()) co_return base::fail("Missing native session binding");

  Value publish(Object{{"type", Value("artifactPublish")},
                       {"sessionId", Value(session)},
                       {"nativeSessionId", *native},
                       {"requestId", Value(request_id)},
                       {"artifact", artifact}});
  auto publishing = call(std::move(publish));
  auto receipt = co_await std::move(publishing);
  if (!receipt) co_return std::unexpected(std::move(receipt.error()));
  auto link = checked_receipt(*receipt, session, request_id);
  if (!link) co_return std::unexpected(std::move(link.error()));
  co_return evidence_summary(artifact, **data, *link);
}

}  // namespace bridge::attachments
