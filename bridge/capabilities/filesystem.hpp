#pragma once
// File requests of the agent that the host serves itself. Paths are the host's own: the agent may
// name any absolute path the process can reach (that is the capability announced to it), except
// what lies under /proc, /sys or /dev once symbolic links are resolved, where the bridge's own
// secrets and devices are. File access runs on the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"

namespace bridge::capabilities {

// A JSON-RPC error for one served request.
struct CallError {
  std::int64_t code = 0;
  std::string message;
  friend bool operator==(const CallError&, const CallError&) = default;
};

inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

template <class T>
using CallResult = std::expected<T, CallError>;

namespace filesystem {

// "fs/read_text_file" and "fs/write_text_file"; any other method is refused.
boost::asio::awaitable<CallResult<base::json::Value>> handle_request(std::string method,
                                                                     std::optional<base::json::Value> params);
boost::asio::awaitable<CallResult<base::json::Value>> read_text_file(std::optional<base::json::Value> params);
// As read_text_file, the result given as its compact JSON text between `lead` and `tail` (the rest
// of the answer around it), read and encoded on the blocking pool.
boost::asio::awaitable<CallResult<std::string>> read_text_answer(std::optional<base::json::Value> params,
                                                                 std::string lead, std::string tail);
boost::asio::awaitable<CallResult<base::json::Value>> write_text_file(std::optional<base::json::Value> params);
// The path unchanged when absolute; with `create_parents`, its parent directories are made.
boost::asio::awaitable<CallResult<std::string>> absolute_path(std::string path, bool create_parents);
CallResult<std::string> param_str(const base::json::Value& params, std::string_view name);
// Lines `line` (from 1; 0 reads as 1) onward, at most `limit` of them, joined with "\n".
std::string slice_lines(std::string_view text, std::optional<std::uint64_t> line, std::optional<std::uint64_t> limit);

}  // namespace filesystem
}  // namespace bridge::capabilities
