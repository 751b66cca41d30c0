// The attachment tools: thin bodies over the attachment service.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/mcp/tool_seams.hpp"

#include "base/uuid/uuid.hpp"
#include "bridge/attachments/service.hpp"

namespace bridge::mcp {

namespace asio = boost::asio;

asio::awaitable<base::Result<base::json::Value>> run_attach_file(
    const std::shared_ptr<::bridge::attachments::Attachments>& attachments, AttachFileArgs args) {
  if (!attachments) co_return base::fail("Runtime socket is disconnected");
  auto attaching = attachments->attach(std::move(args.path), std::move(args.session_id), args.overwrite);
  co_return co_await std::move(attaching);
}

asio::awaitable<base::Result<std::string>> run_materialize_artifact(
    const std::shared_ptr<::bridge::attachments::Attachments>& attachments, MaterializeArtifactArgs args,
    Dictionary dictionary) {
  auto session = base::uuid::Uuid::parse(args.target_session_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (!attachments) co_return base::fail("Runtime socket is disconnected");
  auto publishing = attachments->publish_artifact(session->to_string(), std::move(args.request_id), *dictionary);
  co_return co_await std::move(publishing);
}

}  // namespace bridge::mcp
