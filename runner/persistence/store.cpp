#include "runner/persistence/store.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <system_error>
#include <thread>

namespace runner::persistence {

namespace asio = boost::asio;
namespace mpsc = base::async::mpsc;
using namespace detail;

namespace {

template <class T, class V>
void answer(Reply<T>& reply, V&& value) {
  (void)reply.send(std::make_unique<base::Result<T>>(std::forward<V>(value)));
}

// The thread's view of agents.json: loaded on first use, replaced after every successful write.
struct Inventory {
  AgentsStore file;
  mcp::PortProbe probe;
  std::optional<AgentsFile> cached;

  base::Result<AgentsFile*> load() {
    if (!cached) {
      auto loaded = load_agents(file.dir());
      if (!loaded) return std::unexpected(loaded.error());
      cached = std::move(*loaded);
    }
    return &*cached;
  }

  void serve(List& r) {
    auto f = load();
    if (!f) { answer(r.reply, std::unexpected(f.error())); return; }
    answer(r.reply, (*f)->assignments);
  }
  void serve(Get& r) {
    auto f = load();
    if (!f) { answer(r.reply, std::unexpected(f.error())); return; }
    for (const auto& rec : (*f)->assignments) {
      if (rec.agent_id == r.agent_id) { answer(r.reply, std::optional<AssignmentRecord>(rec)); return; }
    }
    answer(r.reply, std::optional<AssignmentRecord>());
  }
  void serve(Upsert& r) {
    if (r.record.workdir && !std::filesystem::path(*r.record.workdir).is_absolute()) {
      answer(r.reply, file.upsert(r.record));  // refuses before touching anything
      return;
    }
    auto f = load();
    if (!f) { answer(r.reply, std::unexpected(f.error())); return; }
    answer(r.reply, file.upsert_in(**f, r.record));
  }
  void serve(PrepareStart& r) {
    auto f = load();
    if (!f) { answer(r.reply, std::unexpected(f.error())); return; }
    std::vector<mcp::PortClaim> claims;
    claims.reserve((*f)->assignments.size());
    for (const auto& rec : (*f)->assignments) claims.push_back({rec.assignment_id, rec.executor, rec.mcp_port});
    mcp::PortSubject subject{r.record.assignment_id, r.record.executor, r.record.mcp_port};
    if (auto ok = mcp::allocate(subject, claims, r.requested_port, probe); !ok) {
      answer(r.reply, std::unexpected(ok.error()));
      return;
    }
    AssignmentRecord record = r.record;
    record.mcp_port = subject.mcp_port;
    if (auto ok = file.upsert_in(**f, record); !ok) {
      answer(r.reply, std::unexpected(ok.error()));
      return;
    }
    answer(r.reply, std::move(record));
  }
  void serve(Remove& r) {
    auto f = load();
    if (!f) { answer(r.reply, std::unexpected(f.error())); return; }
    auto removed = file.remove_in(**f, r.agent_id);
    if (!removed) { answer(r.reply, std::unexpected(removed.error())); return; }
    answer(r.reply, base::Result<void>());
  }
};

asio::awaitable<void> serve_requests(mpsc::Receiver<Request> rx, std::filesystem::path dir, mcp::PortProbe probe) {
  Inventory inv{AgentsStore(std::move(dir)), std::move(probe), std::nullopt};
  while (auto request = co_await rx.recv()) {
    std::visit([&inv](auto& r) { inv.serve(r); }, *request);
  }
}

template <class T, class Make>
asio::awaitable<base::Result<T>> round_trip(mpsc::Sender<Request> sender, Make make) {
  auto [tx, rx] = base::async::oneshot::make<std::unique_ptr<base::Result<T>>>();
  auto op59 = sender.send(make(std::move(tx)));
  auto sent = co_await std::move(op59);
  if (!sent) {
    co_return std::unexpected(base::Error("inventory worker closed", base::Error("request channel closed")));
  }
  auto op60 = rx.recv();
  auto reply = co_await std::move(op60);
  if (!reply) {
    co_return std::unexpected(base::Error("inventory worker failed", base::Error("reply channel closed")));
  }
  co_return std::move(**reply);
}

}  // namespace

base::Result<Store> Store::create(std::filesystem::path state_dir, mcp::PortProbe probe) {
  auto [tx, rx] = mpsc::channel<Request>(kStoreRequests);
  try {
    std::thread thread([rx = std::move(rx), dir = std::move(state_dir), probe = std::move(probe)]() mutable {
      pthread_setname_np(pthread_self(), "runner-inventory");
      asio::io_context context;
      asio::co_spawn(context, serve_requests(std::move(rx), std::move(dir), std::move(probe)), asio::detached);
      context.run();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(base::Error::from_code(e.code()));
  }
  return Store(std::move(tx));
}

asio::awaitable<base::Result<std::vector<AssignmentRecord>>> Store::list() const {
  return round_trip<std::vector<AssignmentRecord>>(sender_, [](auto tx) { return Request(List{std::move(tx)}); });
}

asio::awaitable<base::Result<std::optional<AssignmentRecord>>> Store::get(std::string agent_id) const {
  return round_trip<std::optional<AssignmentRecord>>(
      sender_, [id = std::move(agent_id)](auto tx) mutable { return Request(Get{std::move(id), std::move(tx)}); });
}

asio::awaitable<base::Result<void>> Store::upsert(AssignmentRecord record) const {
  return round_trip<void>(
      sender_, [r = std::move(record)](auto tx) mutable { return Request(Upsert{std::move(r), std::move(tx)}); });
}

asio::awaitable<base::Result<AssignmentRecord>> Store::prepare_start(AssignmentRecord record,
                                                                     std::optional<std::uint16_t> requested_port) const {
  return round_trip<AssignmentRecord>(sender_, [r = std::move(record), requested_port](auto tx) mutable {
    return Request(PrepareStart{std::move(r), requested_port, std::move(tx)});
  });
}

asio::awaitable<base::Result<void>> Store::remove(std::string agent_id) const {
  return round_trip<void>(
      sender_, [id = std::move(agent_id)](auto tx) mutable { return Request(Remove{std::move(id), std::move(tx)}); });
}

}  // namespace runner::persistence
