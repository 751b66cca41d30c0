#pragma once
// Hosted relay mode: vrell-acp as one relay identity, chosen by the environment alone. The relay
// connector's command line and configuration, the agent command of the worker pool, and the
// backend link driven beside the relay connection loop, which feeds the chat core.

#include <boost/asio/awaitable.hpp>

#include "adapters/mirel/config.hpp"
#include "base/error/error.hpp"
#include "base/process/process.hpp"
#include "bridge/chat/core.hpp"
#include "bridge/local/hub.hpp"

namespace bridge::chat::launch {

// MIREL_PRIVATE_KEY and MIREL_RELAY_URL are both valid Unicode and not blank.
bool configured();

// The agent name the argument and environment rules go by: the command's last path part, lower
// case, spaces and underscores as hyphens, without one ".exe", ".cmd" or ".bat".
std::string agent_name(std::string_view command);

// The agent launch command: the configured program, its arguments after the agent's rules, and
// the environment edits over `env` (the bridge's own environment).
base::process::Command child_command(const adapters::mirel::Args& args, const adapters::mirel::Environment& env);
base::process::Command child_command(const adapters::mirel::Args& args);

// Hosted mode once started: the backend link with the relay loop beside it. The loop's end is
// logged ("Mirel caller ended; host remains running", `failed`) and the link goes on alone; the
// link's end is returned at once and cancels the loop, whose cancellation signal lives as long as
// the loop itself.
boost::asio::awaitable<base::Error> drive(boost::asio::awaitable<base::Error> backend,
                                          boost::asio::awaitable<base::Result<void>> relay);

// The whole hosted launch: the relay command line (argv after the program name, parsed as
// "vrell-acp"), the configuration, the backend settings, the agent command and the relay
// connector, then the backend link and the relay loop together. Returns the backend link's end
// or the first start-up error.
boost::asio::awaitable<base::Result<void>> run_with_chat(local::LocalHost host, ChatIngress ingress, int argc,
                                                         const char* const* argv);

}  // namespace bridge::chat::launch
