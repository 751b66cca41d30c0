// Host and attachment tools whose clients this build does not have yet: each answers a failure
// that names what is missing.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/mcp/tool_seams.hpp"

namespace bridge::mcp {

namespace asio = boost::asio;
using sdk::host_access::HostError;

namespace {
HostOutcome host_missing(std::string_view tool) {
  return std::unexpected(HostError::transport(std::string(tool) + " needs the host-access relay client, which this build lacks"));
}
}  // namespace

asio::awaitable<HostOutcome> run_host_request(const sdk::host_access::HostRuntime&, sdk::host_access::HostAccessRequest) {
  co_return host_missing("host_request");
}

asio::awaitable<HostOutcome> run_host_exec(const sdk::host_access::HostRuntime&, sdk::host_access::ExecRequest) {
  co_return host_missing("host_exec");
}

asio::awaitable<HostOutcome> run_host_connect(const sdk::host_access::HostRuntime&, sdk::host_access::ConnectRequest) {
  co_return host_missing("host_connect");
}

asio::awaitable<base::Result<base::json::Value>> run_attach_file(const std::shared_ptr<capabilities::Attachments>&,
                                                                 AttachFileArgs) {
  co_return base::fail("attach_file needs the attachment publishing service, which this build lacks");
}

asio::awaitable<base::Result<std::string>> run_materialize_artifact(const std::shared_ptr<capabilities::Attachments>&,
                                                                    MaterializeArtifactArgs, Dictionary) {
  co_return base::fail("materialize_artifact needs the attachment publishing service, which this build lacks");
}

}  // namespace bridge::mcp
