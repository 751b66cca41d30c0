#pragma once
// Runner registration: one POST {agents API base}/runners that allocates the runner's id.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "sdk/client/client.hpp"

namespace sdk::runners {

struct RunnerPlatform {
  std::string os;
  std::string arch;
  friend bool operator==(const RunnerPlatform&, const RunnerPlatform&) = default;
};

struct RunnerRegisterRequest {
  std::optional<std::string> runner_id;  // left out when absent
  std::string name;
  std::vector<std::string> tags;
  std::string version;
  RunnerPlatform platform;

  base::json::Value to_value() const;
};

struct Runner {
  std::string runner_id;
  std::string owner_user_id;
  std::string name;
  std::vector<std::string> tags;
  std::string version;
  RunnerPlatform platform;
  friend bool operator==(const Runner&, const Runner&) = default;
};

// Strict: one JSON value (white space may follow), every member present and of its type, no
// member given twice; other members are skipped. The array form of six (and two) values is read too.
std::expected<Runner, std::string> read_runner(std::string_view body);

// Borrows the client for the one call.
class RunnersClient {
 public:
  explicit RunnersClient(const client::QuellanClient& client) : client_(client) {}

  // Sent once on the client's asynchronous HTTP client; writes no trace record.
  boost::asio::awaitable<std::expected<Runner, client::QuellanError>> register_runner(
      const RunnerRegisterRequest& request) const;

 private:
  const client::QuellanClient& client_;
};

}  // namespace sdk::runners
