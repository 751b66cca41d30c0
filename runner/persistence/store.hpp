#pragma once
// The one door to agents.json: a dedicated thread "runner-inventory" serves every read and write in
// arrival order, so owners running in parallel never race on the file and two starts never get
// the same MCP port. The thread keeps the file's content in memory after its first read and writes
// every change through, so the once-a-second supervision reads cost no file parsing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/error/error.hpp"
#include "runner/mcp/port.hpp"
#include "runner/persistence/record.hpp"

namespace runner::persistence {

inline constexpr std::size_t kStoreRequests = 128;

namespace detail {
// Replies travel boxed: cheap to move through the one-shot channel.
template <class T>
using Reply = base::async::oneshot::Sender<std::unique_ptr<base::Result<T>>>;
struct List {
  Reply<std::vector<AssignmentRecord>> reply;
};
struct Get {
  std::string agent_id;
  Reply<std::optional<AssignmentRecord>> reply;
};
struct Upsert {
  AssignmentRecord record;
  Reply<void> reply;
};
struct PrepareStart {
  AssignmentRecord record;
  std::optional<std::uint16_t> requested_port;
  Reply<AssignmentRecord> reply;
};
struct Remove {
  std::string agent_id;
  Reply<void> reply;
};
using Request = std::variant<List, Get, Upsert, PrepareStart, Remove>;
}  // namespace detail

class Store {
 public:
  // Starts the thread; fails with the system's error when it cannot be started.
  static base::Result<Store> create(std::filesystem::path state_dir, mcp::PortProbe probe = mcp::loopback_port_in_use);

  boost::asio::awaitable<base::Result<std::vector<AssignmentRecord>>> list() const;
  boost::asio::awaitable<base::Result<std::optional<AssignmentRecord>>> get(std::string agent_id) const;
  boost::asio::awaitable<base::Result<void>> upsert(AssignmentRecord record) const;
  // Gives the record its MCP port against the stored ones and writes it; returns it as stored.
  boost::asio::awaitable<base::Result<AssignmentRecord>> prepare_start(AssignmentRecord record,
                                                                       std::optional<std::uint16_t> requested_port) const;
  // Success whether or not the agent had a record.
  boost::asio::awaitable<base::Result<void>> remove(std::string agent_id) const;

 private:
  explicit Store(base::async::mpsc::Sender<detail::Request> sender) : sender_(std::move(sender)) {}
  base::async::mpsc::Sender<detail::Request> sender_;
};

}  // namespace runner::persistence
