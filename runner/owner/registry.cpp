#include "runner/owner/registry.hpp"

// GCC 12 false positives in asio's coroutine frames and in std::expected results carried through
// the blocking pool.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/async/time.hpp"
#include "runner/owner/agent_owner.hpp"

namespace runner::owner {

namespace asio = boost::asio;
namespace mpsc = base::async::mpsc;
using namespace runner::protocol;

std::string full_text(const base::Error& error) {
  std::string text;
  for (const auto& m : error.chain()) {
    if (!text.empty()) text += ": ";
    text += m;
  }
  return text;
}

namespace {

// The three ids every assignment command carries, or none for the other kinds.
struct Ids {
  std::string command_id, assignment_id, agent_id;
};
std::optional<Ids> assignment_ids(const BackendEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<Ids> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RunnerRegistered> || std::is_same_v<E, HeartbeatAck> ||
                      std::is_same_v<E, InventoryRequest> || std::is_same_v<E, Ping>) {
          return std::nullopt;
        } else {
          return Ids{e.command_id, e.assignment_id, e.agent_id};
        }
      },
      event.kind);
}

bool live_state(AssignmentState s) {
  return s == AssignmentState::Starting || s == AssignmentState::Running || s == AssignmentState::Stopping;
}

// Once a period: one inventory read stands for the pass of every quiet owner; every other owner,
// and every owner when the read fails or shows its record live, is woken for a pass of its own.
asio::awaitable<void> supervision_clock(std::weak_ptr<SupervisionRoster> roster, persistence::Store store,
                                        std::chrono::milliseconds every) {
  std::vector<Supervised> owners;
  for (;;) {
    co_await base::async::sleep(every);
    {
      auto held = roster.lock();
      if (!held) co_return;
      std::lock_guard lock(held->mutex);
      std::erase_if(held->owners, [](const Supervised& o) { return o.finished->load(); });
      owners = held->owners;
    }
    const bool any_quiet = std::any_of(owners.begin(), owners.end(), [](const auto& o) { return o.quiet->load(); });
    std::optional<std::set<std::string>> live;
    if (any_quiet) {
      auto op = store.list();
      auto records = co_await std::move(op);
      if (records) {
        live.emplace();
        for (const auto& r : *records) {
          if (live_state(r.state)) live->insert(r.agent_id);
        }
      }
    }
    for (auto& o : owners) {
      if (o.quiet->load() && live && !live->contains(o.agent_id)) continue;
      (void)o.tick.try_send(SupervisionTick{});
    }
    owners.clear();
  }
}

}  // namespace

Owners::Owners(Shared shared, asio::any_io_executor executor)
    : shared_(std::move(shared)), executor_(std::move(executor)), roster_(std::make_shared<SupervisionRoster>()) {
  asio::co_spawn(executor_, supervision_clock(roster_, shared_.store, shared_.durations.supervision_tick),
                 asio::detached);
}

asio::awaitable<base::Result<std::unique_ptr<Owners>>> Owners::create(Shared shared, asio::any_io_executor executor) {
  std::unique_ptr<Owners> owners(new Owners(std::move(shared), std::move(executor)));
  auto op29 = owners->shared_.store.list();
  auto records = co_await std::move(op29);
  if (!records) co_return std::unexpected(records.error());
  std::set<std::string> agents;
  std::set<std::string> assignments;
  for (const auto& r : *records) {
    if (!agents.insert(r.agent_id).second || !assignments.insert(r.assignment_id).second) {
      co_return std::unexpected(base::Error("conflicting persisted assignment ownership"));
    }
  }
  for (const auto& r : *records) {
    if (auto ok = owners->ensure(r.agent_id, r.assignment_id); !ok) co_return std::unexpected(ok.error());
  }
  co_return std::move(owners);
}

base::Result<void> Owners::ensure(const std::string& agent_id, const std::string& assignment_id) {
  std::erase_if(owners_, [](const auto& kv) { return kv.second.finished->load(); });
  if (owners_.contains(agent_id)) return {};
  if (owners_.size() >= kMaxOwners) return base::fail("owner registry capacity exceeded");
  auto [inbox_tx, inbox_rx] = mpsc::channel<Command>(kInboxSlots);
  auto [entry_tx, entry_rx] = base::async::watch::make<std::optional<InventoryEntry>>(std::nullopt);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto strand = asio::make_strand(executor_);
  auto owner = std::make_shared<AgentOwner>(shared_, agent_id, assignment_id, executor_, std::move(entry_tx));
  auto [tick_tx, tick_rx] = mpsc::channel<SupervisionTick>(1);
  auto quiet = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(roster_->mutex);
    roster_->owners.push_back(Supervised{agent_id, quiet, finished, std::move(tick_tx)});
  }
  asio::co_spawn(strand, AgentOwner::run(std::move(owner), std::move(inbox_rx), std::move(tick_rx), std::move(quiet), finished),
                 asio::detached);
  owners_.emplace(agent_id, Entry{std::move(inbox_tx), std::move(finished), assignment_id, std::move(entry_rx)});
  return {};
}

base::Result<void> Owners::dispatch(std::uint64_t generation, BackendEvent event) {
  auto ids = assignment_ids(event);
  if (!ids) return base::fail("not an assignment command");
  std::string key = ids->agent_id;
  for (const auto& [agent, entry] : owners_) {
    if (!entry.finished->load() && entry.assignment_id == ids->assignment_id) {
      key = agent;
      break;
    }
  }
  if (auto ok = ensure(key, ids->assignment_id); !ok) return ok;
  auto& entry = owners_.at(key);
  if (!entry.inbox.try_send(BackendCommand{std::move(event), generation})) {
    return base::fail("assignment inbox saturated or owner unavailable");
  }
  return {};
}

std::vector<Snapshot> Owners::snapshots(std::uint64_t generation) {
  std::vector<Snapshot> out;
  for (auto& [agent, entry] : owners_) {
    if (entry.finished->load()) continue;
    auto [tx, rx] = base::async::oneshot::make<base::Result<void>>();
    Snapshot s{std::nullopt, entry.entry};
    if (entry.inbox.try_send(SnapshotCommand{std::move(tx), generation})) s.reply.emplace(std::move(rx));
    out.push_back(std::move(s));
  }
  return out;
}

asio::awaitable<Teardown> Owners::stop_owned_runtimes() {
  Teardown result;
  std::vector<std::pair<std::string, ReplyReceiver>> waiting;
  for (auto& [agent, entry] : owners_) {
    if (entry.finished->load()) continue;
    auto [tx, rx] = base::async::oneshot::make<std::optional<std::string>>();
    if (!entry.inbox.try_send(StopRuntimeCommand{std::move(tx)})) {
      result.errors.push_back(fmt::format("{}: owner busy", agent));
      continue;
    }
    waiting.emplace_back(agent, std::move(rx));
  }
  for (auto& [agent, rx] : waiting) {
    auto op30 = rx.recv();
    auto reply = co_await std::move(op30);
    if (!reply) continue;  // the owner went away without answering
    if (!*reply) {
      ++result.confirmed;
    } else {
      result.errors.push_back(fmt::format("{}: {}", agent, **reply));
    }
  }
  co_return result;
}

std::size_t Owners::live() const {
  std::size_t n = 0;
  for (const auto& [agent, entry] : owners_) n += entry.finished->load() ? 0 : 1;
  return n;
}

}  // namespace runner::owner
