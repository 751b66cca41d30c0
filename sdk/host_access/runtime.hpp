#pragma once
// The host-access runtime an agent holds for the life of the program (the identity that
// authenticates every relay connection, and the waits), and the operations built on it: access
// requests, claims, remote exec and port tunnels.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/encode/encode.hpp"
#include "base/error/error.hpp"
#include "base/net/websocket.hpp"
#include "sdk/config/secret.hpp"
#include "sdk/host_access/durations.hpp"
#include "sdk/host_access/host_access.hpp"
#include "sdk/host_access/wire.hpp"

namespace base::async {
class TaskSet;
}

namespace sdk::host_access {

namespace asio = boost::asio;

// Who the relay sees: the bearer and proof are wiped when the identity goes and never logged.
struct Identity {
  std::string base_url;  // the relay base: no query, no fragment
  sdk::config::SecretString bearer;
  std::string role = "runtime";  // a publisher uses "host"
  sdk::config::SecretString proof;
};

// Built once at MCP set-up and shared read-only; every operation opens its own connections, so
// any number may run at once. The runtime must outlive the operations that use it.
struct HostRuntime {
  Identity identity;
  HostDurations durations;
};

// The runtime of an agent: the relay base is the backend WebSocket URL without its query and
// fragment; fails with the URL parser's error.
base::Result<HostRuntime> runtime_from(std::string_view ws_url, sdk::config::SecretString bearer,
                                       sdk::config::SecretString proof, HostDurations durations = {});

// Asks the host's owner to approve an operation and waits, without a deadline, for the decision.
asio::awaitable<std::expected<HostChoice, HostError>> request_access(const HostRuntime& runtime,
                                                                     HostAccessRequest request);

// A claim's open control connection with the operation the owner approved.
struct Claim {
  base::net::WsClient control;
  Resource operation;
};
asio::awaitable<std::expected<Claim, HostError>> claim(const HostRuntime& runtime, wire::Lookup lookup);

// Runs an approved command: claims its exposure (an unavailable one is the failure state
// `unavailable`), opens and pairs a data stream, uploads the input and collects the output.
asio::awaitable<std::expected<ExecResult, HostError>> exec(const HostRuntime& runtime, ExecRequest request);
asio::awaitable<std::expected<ExecResult, HostError>> exec_lookup(const HostRuntime& runtime, wire::ExecLookup lookup,
                                                                  std::optional<base::encode::Bytes> input);

// A running port tunnel. Dropping it aborts the tunnel: the listener closes, and so does every
// tunnelled connection.
class Forward {
 public:
  struct State;
  Forward(std::string address, std::unique_ptr<State> state);
  Forward(Forward&&) noexcept;
  Forward& operator=(Forward&&) noexcept;
  ~Forward();

  const std::string& address() const { return address_; }
  // Waits for the tunnel to end: its error, or a transport error when the task ended without one.
  asio::awaitable<std::expected<void, HostError>> closed();

 private:
  std::string address_;
  std::unique_ptr<State> state_;
};

// Claims an approved connect operation and listens on a loopback port whose connections travel,
// each as its own data stream, to the host's port.
asio::awaitable<std::expected<std::pair<ConnectResult, Forward>, HostError>> connect(const HostRuntime& runtime,
                                                                                      ConnectRequest request);

}  // namespace sdk::host_access
