// The bodies of `attach_file` and `materialize_artifact` on the attachment service.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/encode/encode.hpp"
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

// The canonical file's bytes, read confined: a regular file of at most 50 MiB.
base::Result<std::string> read_confined(const std::string& path) {
  auto file = open_confined_kind("/", std::string_view(path).substr(1), Kind::File);
  if (!file) return std::unexpected(std::move(file.error()));
  struct stat info {};
  if (::fstat(file->fd(), &info) != 0) return std::unexpected(base::Error::from_errno(errno));
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes)
    return base::fail(fmt::format("Expected file at most {} MiB", kMiB));
  // One byte beyond the size seen, so that a file of that size is read in one pass; the buffer is
  // not zeroed first (the read fills it), which halves the memory traffic of a large file.
  std::string bytes;
  std::size_t filled = 0;
  int error = 0;
  bool ended = false;
  while (!ended && error == 0 && filled <= kMaxFileBytes) {
    const std::size_t target =
        filled == 0 ? static_cast<std::size_t>(info.st_size) + 1 : std::min<std::size_t>(filled * 2 + 4096, kMaxFileBytes + 1);
    bytes.resize_and_overwrite(target, [&](char* data, std::size_t size) {
      while (filled < size) {
        const ssize_t got = ::read(file->fd(), data + filled, size - filled);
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
  auto resolving = blocking([path] { return canonical(path); });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto reading = blocking([file = *resolved] { return read_confined(file); });
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  const std::string_view name = last_component(*resolved);
  if (name.empty() || !base::text::is_valid_utf8(name)) co_return base::fail("Invalid filename");

  if (turn) {
    // Sniffed before the bytes move: argument evaluation order is unspecified.
    std::string mime(file_mime(*bytes));
    auto publishing = turn->publish(std::string(name), std::move(mime), std::move(*bytes));
    auto receipt = co_await std::move(publishing);
    if (!receipt) co_return std::unexpected(std::move(receipt.error()));
    if (auto* fields = receipt->if_object()) fields->set("sessionId", Value(session));
    co_return std::move(*receipt);
  }

  const Value* cwd = context->find("cwd");
  if (!cwd || !cwd->is_string()) co_return base::fail("Missing session workspace");
  auto resolving_workspace = blocking([dir = cwd->as_string()] { return canonical(dir); });
  auto workspace = co_await std::move(resolving_workspace);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  const std::string mime(file_mime(*bytes));
  const std::string digest = base::encode::hex_encode(base::encode::sha256(std::string_view(*bytes)));
  const std::string prefix = workspace->back() == '/' ? *workspace : *workspace + "/";
  const std::string relative = resolved->starts_with(prefix) ? resolved->substr(prefix.size()) : *resolved;
  const std::uint64_t size = bytes->size();
  auto copying = blocking([workspace = *workspace, relative, bytes = std::move(*bytes), overwrite] {
    return materialize(workspace, relative, bytes, overwrite);
  });
  auto materialized = co_await std::move(copying);
  if (!materialized) co_return std::unexpected(std::move(materialized.error()));
  const std::string published = join(*workspace, materialized->path);
  auto uri = file_url(published);
  if (!uri) co_return base::fail("Invalid output path");
  const std::string_view output_name = last_component(published);
  if (output_name.empty() || !base::text::is_valid_utf8(output_name)) co_return base::fail("Invalid output name");

  const Value* native = context->find("nativeSessionId");
  Object file{{"type", Value("resource_link")},
              {"uri", Value(std::move(*uri))},
              {"name", Value(output_name)},
              {"mimeType", Value(mime)},
              {"size", Value(base::json::Number::from_uint(size))},
              {"sha256", Value(digest)}};
  Value publish(Object{{"type", Value("attachmentPublish")},
                       {"sessionId", Value(session)},
                       {"nativeSessionId", native ? *native : Value()},
                       {"file", Value(std::move(file))}});
  auto sharing = call(std::move(publish));
  auto shared = co_await std::move(sharing);
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  if (auto* fields = shared->if_object()) {
    fields->set("text", Value(fmt::format("{} `{}`.", materialized->copied ? "Copied and shared" : "Shared",
                                          materialized->path)));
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
