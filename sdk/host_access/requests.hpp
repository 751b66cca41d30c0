#pragma once
// The argument records of the three host tools, read strictly from their JSON objects: a member
// the record does not list, a missing required member or a value of the wrong kind makes the
// whole record unreadable.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "sdk/host_access/host_access.hpp"

namespace sdk::host_access {

// `host_request`: ask the owner of `host` to approve `operation` for a session.
struct HostAccessRequest {
  std::string host;
  std::string target_session_id;
  std::string request_id;
  Resource operation;
};

// `host_connect`: reach `port` of `host` through a loopback listener.
struct ConnectRequest {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> local_port;
};

// `host_exec`: consume one approved exposure, with optional standard input.
struct ExecRequest {
  std::string exposure;  // lowercase hyphenated UUID
  std::optional<std::vector<std::uint8_t>> stdin_bytes;
};

base::Result<Resource> read_resource(const base::json::Value& value);
base::Result<HostAccessRequest> read_host_access_request(const base::json::Value& value);
base::Result<ConnectRequest> read_connect_request(const base::json::Value& value);
base::Result<ExecRequest> read_exec_request(const base::json::Value& value);

}  // namespace sdk::host_access
