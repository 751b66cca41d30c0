#pragma once
// The Slack Socket Mode receiver: one outbound WebSocket at a time, opened with a ticket from
// apps.connections.open. Message events become IncomingEvents handed to the chat core through
// the Slack inbox with a single attempt each; an event is acknowledged once the core queued or
// dropped it, and left to Slack's redelivery when the core's queue is full. run() reconnects with
// a short back-off until Slack disables the link, the core stops, or a definite error occurs.

#include <cstdint>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "adapters/core/inbox.hpp"
#include "adapters/core/records.hpp"
#include "adapters/slack/adapter.hpp"

namespace adapters::slack {

using Inbox = core::inbox::InputSender<core::IncomingEvent>;

// Largest Socket Mode message and frame.
inline constexpr std::size_t kSocketMessageLimit = 1024 * 1024;
// Largest ticket answer.
inline constexpr std::size_t kTicketLimit = 65536;

enum class ConnectionEnd {
  Refresh,      // Slack asked for a new connection: reconnect at once
  Disabled,     // Slack disabled the link: stop
  Retry,        // the socket ended or failed: reconnect after the back-off
  InputClosed,  // the chat core no longer takes input: stop
};

const char* connection_end_name(ConnectionEnd end);

Error network_failure(std::string_view message);

// Whether an error's display text says that Slack refused the bot or app token (HTTP 401 or 403,
// or an error code of an unusable token): trying again cannot help.
bool token_refused(std::string_view display);

class SocketMode {
 public:
  // Checks the installation with bots.info and learns the app id.
  static boost::asio::awaitable<Result<SocketMode>> create(SlackAdapter adapter, std::string app_token);

  // Success when Slack disables the link or the chat core stops; an Error for a definite failure.
  boost::asio::awaitable<Result<void>> run(Inbox inbox) const;
  // One connection. `attempts` is reset by a valid hello.
  boost::asio::awaitable<Result<ConnectionEnd>> receive_connection(Inbox& inbox, unsigned& attempts) const;
  // The WebSocket URL for one connection.
  boost::asio::awaitable<Result<std::string>> ticket() const;

  const std::string& app_id() const { return app_id_; }
  const SlackAdapter& adapter() const { return adapter_; }

 private:
  SocketMode(SlackAdapter adapter, std::string app_token, std::string app_id)
      : adapter_(std::move(adapter)), app_token_(std::move(app_token)), app_id_(std::move(app_id)) {}

  SlackAdapter adapter_;
  std::string app_token_;
  std::string app_id_;
};

}  // namespace adapters::slack
