#pragma once
// The stdio bridge: vrell-acp's own stdin and stdout joined to one agent child, one frame per line
// each way, with the capability interposer and the permission broker in between. A run ends when
// the child exits (its status decides the result) or at the first failure.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "bridge/agent/child.hpp"

namespace bridge::stdio {

boost::asio::awaitable<base::Result<void>> run(agent::AgentCommand command);

boost::asio::awaitable<base::Result<void>> run_with_observer(agent::AgentCommand command,
                                                              std::optional<agent::AcpFrameObserver> observer);

// As run_with_observer, with the caller's side on the given descriptors (taken over) instead of
// the process's stdin and stdout.
boost::asio::awaitable<base::Result<void>> run_with_io(agent::AgentCommand command, std::optional<agent::AcpFrameObserver> observer,
                                                        int caller_in, int caller_out);

}  // namespace bridge::stdio
