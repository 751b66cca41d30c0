#pragma once
// The bodies of the host and attachment tools. Each yields its family's outcome; the dispatch
// wraps it into the one answer of the call.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/mcp/call.hpp"
#include "bridge/mcp/service.hpp"
#include "sdk/host_access/host_access.hpp"
#include "sdk/host_access/runtime.hpp"

namespace bridge::mcp {

using HostOutcome = std::expected<base::json::Value, sdk::host_access::HostError>;

boost::asio::awaitable<HostOutcome> run_host_request(const sdk::host_access::HostRuntime& host,
                                                     sdk::host_access::HostAccessRequest request);
boost::asio::awaitable<HostOutcome> run_host_exec(const sdk::host_access::HostRuntime& host,
                                                  sdk::host_access::ExecRequest request);
boost::asio::awaitable<HostOutcome> run_host_connect(const sdk::host_access::HostRuntime& host,
                                                     sdk::host_access::ConnectRequest request);

// `attach_file`: an outcome object.
boost::asio::awaitable<base::Result<base::json::Value>> run_attach_file(
    const std::shared_ptr<::bridge::attachments::Attachments>& attachments, AttachFileArgs args);
// `materialize_artifact`: the outcome text.
boost::asio::awaitable<base::Result<std::string>> run_materialize_artifact(
    const std::shared_ptr<::bridge::attachments::Attachments>& attachments, MaterializeArtifactArgs args,
    Dictionary dictionary);

}  // namespace bridge::mcp
