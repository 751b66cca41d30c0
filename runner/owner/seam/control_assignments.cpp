#include "runner/owner/seam/control_assignments.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace runner::owner {

namespace asio = boost::asio;
using runner::control::Connection;

namespace {

class ConnectionLink final : public Link {
 public:
  explicit ConnectionLink(Connection connection) : connection_(std::move(connection)) {}
  std::uint64_t generation() const override { return connection_.id(); }
  void send(const runner::protocol::RunnerEvent& event) override { connection_.send(event); }
  void mark_closed() override { connection_.mark_closed(); }

 private:
  Connection connection_;
};

LinkPtr link_of(const std::optional<Connection>& c) {
  return c ? std::make_shared<ConnectionLink>(*c) : nullptr;
}

// Republishes every change of the session's connection until the session stops publishing.
asio::awaitable<void> mirror(base::async::watch::Receiver<std::optional<Connection>> from, LinkPublisher to) {
  for (;;) {
    auto op = from.changed();
    const bool changed = co_await std::move(op);
    if (!changed) co_return;
    to.send(link_of(from.borrow_and_update()));
  }
}

class ControlAssignments final : public runner::control::Assignments {
 public:
  ControlAssignments(runner::control::AssignmentsContext context, persistence::Store store, Durations durations)
      : context_(std::move(context)), store_(std::move(store)), durations_(durations) {}

  asio::awaitable<base::Result<void>> restore() override {
    auto from = context_.connections->subscribe();
    auto [publisher, links] = base::async::watch::make<LinkPtr>(link_of(from.borrow_and_update()));
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, mirror(std::move(from), std::move(publisher)), asio::detached);
    const auto& config = context_.config;
    Shared shared{context_.log,   config.runner_id(), config.state_dir, config.process_enabled, config.docker_enabled,
                  store_,         std::move(links),   durations_};
    auto op = Owners::create(std::move(shared), executor);
    auto owners = co_await std::move(op);
    if (!owners) co_return std::unexpected(owners.error());
    owners_ = std::move(*owners);
    co_return base::Result<void>();
  }

  base::Result<void> dispatch(std::uint64_t connection_id, runner::protocol::BackendEvent command) override {
    if (!owners_) return base::fail("owner registry not restored");
    return owners_->dispatch(connection_id, std::move(command));
  }

  std::vector<runner::control::OwnerSnapshot> snapshots(std::uint64_t connection_id) override {
    std::vector<runner::control::OwnerSnapshot> out;
    if (!owners_) return out;
    for (auto& s : owners_->snapshots(connection_id)) out.push_back({std::move(s.reply), std::move(s.entry)});
    return out;
  }

  asio::awaitable<std::vector<std::string>> stop_owned_runtimes() override {
    if (!owners_) co_return std::vector<std::string>{};
    auto op = owners_->stop_owned_runtimes();
    auto teardown = co_await std::move(op);
    co_return std::move(teardown.errors);
  }

  void connection_opened(std::uint64_t) override {}
  void connection_closed(std::uint64_t) override {}
  void sweep_transfers() override {}

 private:
  runner::control::AssignmentsContext context_;
  persistence::Store store_;
  Durations durations_;
  std::unique_ptr<Owners> owners_;
};

}  // namespace

runner::control::AssignmentsFactory control_assignments(Durations durations) {
  return [durations](runner::control::AssignmentsContext context)
             -> base::Result<std::unique_ptr<runner::control::Assignments>> {
    auto store = persistence::Store::create(context.config.state_dir);
    if (!store) return std::unexpected(store.error());
    return std::unique_ptr<runner::control::Assignments>(
        std::make_unique<ControlAssignments>(std::move(context), std::move(*store), durations));
  };
}

}  // namespace runner::owner
