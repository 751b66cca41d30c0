// Attachment tools whose client this build does not have yet: each answers a failure that names
// what is missing.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/mcp/tool_seams.hpp"

namespace bridge::mcp {

namespace asio = boost::asio;

asio::awaitable<base::Result<base::json::Value>> run_attach_file(const std::shared_ptr<capabilities::Attachments>&,
                                                                 AttachFileArgs) {
  co_return base::fail("attach_file needs the attachment publishing service, which this build lacks");
}

asio::awaitable<base::Result<std::string>> run_materialize_artifact(const std::shared_ptr<capabilities::Attachments>&,
                                                                    MaterializeArtifactArgs, Dictionary) {
  co_return base::fail("materialize_artifact needs the attachment publishing service, which this build lacks");
}

}  // namespace bridge::mcp
