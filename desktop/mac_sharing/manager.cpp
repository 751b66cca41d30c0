// Mac sharing's state, its commands, the session task that applies the publisher's events to the
// retained requests, and the teardown on disable, loss of the relay and sign-in changes.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "desktop/mac_sharing/manager.hpp"

#include <algorithm>
#include <climits>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/text/text.hpp"
#include "base/uuid/uuid.hpp"
#include "desktop/context/app_context.hpp"
#include "desktop/network/settings.hpp"
#include "sdk/host_access/publisher.hpp"

namespace desktop::mac_sharing {

namespace asio = boost::asio;
namespace relay = sdk::host_access::relay;
using base::json::Array;
using base::json::Object;
using base::json::Value;
using base::uuid::Uuid;

namespace {

constexpr std::string_view kBusy = "Another Mac sharing operation is already in progress.";
constexpr std::string_view kChanged = "Mac sharing state changed. Read its current status before retrying.";
constexpr std::string_view kProxy = "Mac sharing is unavailable while Custom proxy is active.";
constexpr std::string_view kNotConfigured = "Mac sharing is not configured for this backend.";
constexpr std::string_view kEnableFailed = "Mac sharing could not be enabled. Check your connection and try again.";
constexpr std::string_view kUncertain = "Withdrawal was not acknowledged; the final publication state is uncertain.";
constexpr std::string_view kPublisherGone = "The Mac publisher disconnected before this request reached a terminal state.";
constexpr std::string_view kDisconnected =
    "Mac sharing disconnected. Enable it again before publishing or answering requests.";
constexpr std::string_view kRequestChanged = "mac-sharing-request-changed";
constexpr std::uint64_t kPublicationLifetimeMs = 300'000;

constexpr std::string_view kPublicationStatus[] = {"published", "withdrawing", "withdrawn", "withdraw_uncertain",
                                                   "expired"};
constexpr std::string_view kRequestStatus[] = {"pending", "approved", "declined", "expired",    "claimed",
                                               "ready",   "stopping", "closed",   "unavailable"};

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

std::string_view wire_name(MacPublicationStatus status) { return kPublicationStatus[static_cast<int>(status)]; }
std::string_view wire_name(MacAccessRequestStatus status) { return kRequestStatus[static_cast<int>(status)]; }

// Present exactly while sharing is live. Dropping the last reference ends the publisher loop.
struct MacSharingSession {
  relay::CommandSender commands;
  base::async::watch::Sender<bool> abort;  // its drop aborts the loop task
};

struct RetainedPublication {
  std::string agent_id;
  ha::Resource operation;
  std::optional<std::string> detail;
  std::uint64_t published_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  MacPublicationStatus status = MacPublicationStatus::Published;
  std::optional<relay::PublishedExposure> token;
};

struct MacSharingState {
  std::optional<std::string> handle;
  std::optional<std::string> detail;
  std::uint64_t generation = 0;
  std::shared_ptr<MacSharingSession> session;
  std::map<std::string, RetainedPublication> publications;
  std::map<std::string, RetainedRequest> requests;
  bool busy = false;
};

struct MacSharingManager::Shared {
  std::mutex mutex;
  MacSharingState state;
};

MacSharingManager::MacSharingManager(Services services, ha::HostDurations durations)
    : shared_(std::make_shared<Shared>()), services_(std::move(services)), durations_(durations) {}

MacSharingManager::~MacSharingManager() = default;

bool active_custom_proxy(shell::AppHandle& app) {
  return app.states().state<network::NetworkState>().active.mode == network::ProxyMode::Custom;
}

std::expected<std::filesystem::path, std::string> app_credential_home(shell::AppHandle& app) {
  return credentials::credential_home(app.context().product.identifier);
}

namespace {

using Shared = MacSharingManager::Shared;
using Lock = std::unique_lock<std::mutex>;

MacSharingManager& manager_of(shell::AppHandle& app) { return app.states().state<MacSharingManager>(); }

// One slow operation at a time; release clears busy only while the generation is unchanged.
struct Guard {
  std::shared_ptr<Shared> shared;
  std::uint64_t generation = 0;
  Guard(std::shared_ptr<Shared> s, std::uint64_t g) : shared(std::move(s)), generation(g) {}
  Guard(const Guard&) = delete;
  ~Guard() {
    std::lock_guard lock(shared->mutex);
    if (shared->state.generation == generation) shared->state.busy = false;
  }
};

std::expected<std::unique_ptr<Guard>, std::string> begin_operation(const std::shared_ptr<Shared>& shared) {
  std::lock_guard lock(shared->mutex);
  if (shared->state.busy) return fail(kBusy);
  shared->state.busy = true;
  return std::make_unique<Guard>(shared, shared->state.generation);
}

std::expected<void, std::string> still_current(const Guard& guard) {
  std::lock_guard lock(guard.shared->mutex);
  if (guard.shared->state.generation != guard.generation) return fail(kChanged);
  return {};
}

std::uint64_t now_ms() { return relay::unix_millis(); }

Value view_of(const RetainedRequest& r) {
  return Object{{"request_id", r.request_id},
                {"handle", r.handle},
                {"host", r.host},
                {"session_id", r.session_id},
                {"agent_id", r.agent_id},
                {"requested_operation", ha::write_resource(r.requested_operation)},
                {"operation", ha::write_resource(r.operation)},
                {"status", std::string(wire_name(r.status))},
                {"detail", r.detail ? Value(*r.detail) : Value()},
                {"bound_port", r.bound_port ? Value(r.bound_port) : Value()},
                {"expires_at_ms", r.expires_at_ms ? Value(*r.expires_at_ms) : Value()}};
}

// With the state locked: the request list in handle order.
Value views_locked(const MacSharingState& state) {
  Array out;
  for (const auto& [handle, request] : state.requests) out.push_back(view_of(request));
  return out;
}

void emit_request_changed(shell::AppHandle& app, const Value& list) { (void)app.emit(kRequestChanged, list); }

bool is_open(MacAccessRequestStatus s) {
  using S = MacAccessRequestStatus;
  return s == S::Pending || s == S::Approved || s == S::Claimed || s == S::Ready || s == S::Stopping;
}

void close_open_requests(MacSharingState& state) {
  for (auto& [handle, request] : state.requests) {
    if (!is_open(request.status)) continue;
    request.status = MacAccessRequestStatus::Unavailable;
    request.detail = std::string(kPublisherGone);
    request.decision.reset();
  }
}

std::string canonical(const Uuid& id) { return id.to_string(); }

// ---- the session task ----

void apply(MacSharingState& state, relay::PublisherEvent& event) {
  using S = MacAccessRequestStatus;
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, relay::PublisherEvent::Request>) {
          const std::string h = canonical(e.notice.handle);
          if (state.requests.contains(h) || !state.handle) return;
          RetainedRequest r;
          r.request_id = canonical(e.notice.request_id);
          r.handle = h;
          r.host = *state.handle;
          r.session_id = canonical(e.notice.session_id);
          r.agent_id = canonical(e.notice.agent);
          r.requested_operation = e.notice.operation;
          auto checked = validate_exec(e.notice.operation);
          if (checked) {
            r.operation = std::move(*checked);
            r.status = S::Pending;
          } else {
            r.operation = e.notice.operation;
            r.status = S::Unavailable;
            r.detail = checked.error();
          }
          state.requests.emplace(h, std::move(r));
        } else {
          auto it = state.requests.find(canonical(e.handle));
          if (it == state.requests.end()) return;
          RetainedRequest& r = it->second;
          if constexpr (std::is_same_v<E, relay::PublisherEvent::Choice>) {
            if (r.status != S::Pending) return;
            r.decision.reset();
            switch (e.choice) {
              case ha::HostOwnerChoice::Approved: r.status = S::Approved; r.detail.reset(); break;
              case ha::HostOwnerChoice::Declined: r.status = S::Declined; r.detail = "The owner declined this request."; break;
              case ha::HostOwnerChoice::Unavailable:
                r.status = S::Unavailable;
                r.detail = "The relay could not approve this request.";
                break;
            }
          } else if constexpr (std::is_same_v<E, relay::PublisherEvent::Claimed>) {
            if (e.exposure != e.handle || (r.status != S::Approved && r.status != S::Claimed)) return;
            r.status = S::Claimed;
            r.detail.reset();
            r.expires_at_ms = e.expires_at_ms;
          } else if constexpr (std::is_same_v<E, relay::PublisherEvent::Ready>) {
            if (r.status != S::Approved && r.status != S::Claimed && r.status != S::Ready) return;
            r.status = S::Ready;
            r.bound_port = e.port;
          } else if constexpr (std::is_same_v<E, relay::PublisherEvent::Closed>) {
            if (r.status == S::Declined || r.status == S::Expired || r.status == S::Closed || r.status == S::Unavailable) return;
            r.status = S::Closed;
            r.decision.reset();
            r.detail = e.state.text == "exited" ? std::string("The process exited. This notification does not include an exit code.")
                                                : fmt::format("The relay closed this request with state {}.", e.state.text);
          } else {
            if (r.status == S::Declined || r.status == S::Closed || r.status == S::Unavailable) return;
            r.status = S::Expired;
            r.detail = "The relay reported that this request expired.";
            r.decision.reset();
          }
        }
      },
      event.value);
}

asio::awaitable<void> session_task(std::weak_ptr<Shared> weak, std::uint64_t generation, shell::AppHandle* app,
                                   base::async::mpsc::Receiver<relay::PublisherEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    auto shared = weak.lock();
    if (!shared) co_return;
    Value list;
    {
      std::lock_guard lock(shared->mutex);
      auto& state = shared->state;
      if (state.generation != generation) co_return;
      if (!event) {
        state.session.reset();
        state.handle.reset();
        state.detail = std::string(kDisconnected);
        close_open_requests(state);
        list = views_locked(state);
      } else {
        apply(state, *event);
        list = views_locked(state);
      }
    }
    emit_request_changed(*app, list);
    if (!event) co_return;
  }
}

// The loop until its end or the session's drop (the abort signal's writer goes).
asio::awaitable<void> loop_task(relay::Connection control, ha::Identity identity, relay::CommandSender self,
                                base::async::mpsc::Receiver<relay::PublisherCommand> commands,
                                base::async::mpsc::Sender<relay::PublisherEvent> events, ha::HostDurations durations,
                                base::async::watch::Receiver<bool> abort) {
  using namespace asio::experimental::awaitable_operators;
  auto aborted = [](base::async::watch::Receiver<bool> abort) -> asio::awaitable<void> {
    while (co_await abort.changed()) {
    }
  };
  auto running = relay::relay_publisher_loop(std::move(control), std::move(identity), std::move(self),
                                             std::move(commands), ha::EventSink<relay::PublisherEvent>(std::move(events)),
                                             durations);
  auto either = std::move(running) || aborted(std::move(abort));
  (void)co_await std::move(either);
}

// Opens and advertises the control socket: the connection and the host proof.
asio::awaitable<std::expected<std::pair<relay::Connection, std::string>, ha::HostError>> open_control(
    std::string handle, const ha::Identity& identity, ha::HostDurations durations) {
  auto opening = relay::socket(Object{{"name", std::move(handle)}}, identity, "control", durations);
  auto control = co_await std::move(opening);
  if (!control) co_return std::unexpected(control.error());
  auto waiting = base::async::timeout(durations.reply, relay::event(*control));
  auto frame = co_await std::move(waiting);
  if (!frame || !*frame) co_return std::unexpected(relay::failed("host not advertised"));
  const Value* type = (**frame).find("type");
  const Value* proof = (**frame).find("host_proof");
  if (!type || !type->is_string() || type->as_string() != "advertised" || !proof || !proof->is_string())
    co_return std::unexpected(relay::failed("host not advertised"));
  co_return std::pair<relay::Connection, std::string>(std::move(*control), proof->as_string());
}

// Sends a withdrawal with confirmation and waits for it: whether it was acknowledged.
asio::awaitable<bool> withdraw_confirmed(relay::CommandSender commands, Uuid exposure, ha::Millis wait) {
  auto [tx, rx] = base::async::oneshot::make<std::monostate>();
  if (!commands.try_send(relay::PublisherCommand{relay::PublisherCommand::Withdraw{exposure, std::move(tx)}}))
    co_return false;
  auto waiting = base::async::timeout(wait, rx.recv());
  auto got = co_await std::move(waiting);
  co_return got.has_value() && got->has_value();
}

// Withdraws one retained publication (with the state unlocked while waiting). False when the
// generation moved meanwhile.
asio::awaitable<bool> withdraw_one(const std::shared_ptr<Shared>& shared, const Guard& guard, const std::string& id,
                                   ha::Millis wait) {
  std::optional<relay::PublishedExposure> token;
  std::shared_ptr<MacSharingSession> session;
  Uuid exposure;
  {
    std::lock_guard lock(shared->mutex);
    auto& state = shared->state;
    if (state.generation != guard.generation) co_return false;
    auto it = state.publications.find(id);
    if (it == state.publications.end()) co_return true;
    auto& p = it->second;
    if (p.token) {
      token = std::move(p.token);
      p.token.reset();
      exposure = token->exposure();
    } else if (p.status == MacPublicationStatus::WithdrawUncertain && state.session) {
      // An earlier withdrawal was not acknowledged: try again while the relay is there.
      session = state.session;
      exposure = *Uuid::parse(id);
    } else {
      co_return true;
    }
    p.status = MacPublicationStatus::Withdrawing;
    p.detail.reset();
  }
  relay::CommandSender commands = token ? token->commands() : session->commands;
  auto withdrawing = withdraw_confirmed(commands, exposure, wait);
  const bool confirmed = co_await std::move(withdrawing);
  token.reset();  // queues a further withdrawal without confirmation
  std::lock_guard lock(shared->mutex);
  auto& state = shared->state;
  if (state.generation != guard.generation) co_return false;
  auto it = state.publications.find(id);
  if (it == state.publications.end()) co_return true;
  it->second.status = confirmed ? MacPublicationStatus::Withdrawn : MacPublicationStatus::WithdrawUncertain;
  it->second.detail = confirmed ? std::nullopt : std::optional<std::string>(kUncertain);
  co_return true;
}

std::optional<Uuid> parse_uuid(const Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto id = Uuid::parse(v->as_string());
  if (!id) return std::nullopt;
  return *id;
}

asio::awaitable<Answer> answer_request(shell::AppHandle& app, base::json::Object args, Decision decision) {
  auto& manager = manager_of(app);
  auto shared = manager.shared();
  auto body = [&]() -> asio::awaitable<std::expected<void, std::string>> {
    if (manager.services().custom_proxy(app)) co_return fail(kProxy);
    auto handle = parse_uuid(args.find("handle"));
    if (!handle) co_return fail("Invalid Mac access request handle.");
    const std::string key = canonical(*handle);
    std::unique_ptr<Guard> guard;
    std::shared_ptr<MacSharingSession> session;
    {
      std::lock_guard lock(shared->mutex);
      auto& state = shared->state;
      auto it = state.requests.find(key);
      if (it == state.requests.end()) co_return fail("Mac access request is not retained in this process.");
      auto& r = it->second;
      using S = MacAccessRequestStatus;
      const bool answerable =
          !r.decision && (decision == Decision::Stop ? (r.status == S::Approved || r.status == S::Claimed || r.status == S::Ready)
                                                     : r.status == S::Pending);
      if (!answerable) co_return std::expected<void, std::string>();
      if (state.busy) co_return fail(kBusy);
      if (!state.session) co_return fail("Enable Mac sharing before answering a request.");
      state.busy = true;
      guard = std::make_unique<Guard>(shared, state.generation);
      r.decision = decision;
      if (decision == Decision::Stop) {
        r.status = S::Stopping;
        r.detail = "Stop was requested; waiting for the relay's closed event.";
      }
      session = state.session;
    }
    auto [tx, rx] = base::async::oneshot::make<std::expected<void, ha::HostError>>();
    const auto d = decision == Decision::Allow     ? ha::OwnerDecision::Allow
                   : decision == Decision::Decline ? ha::OwnerDecision::Decline
                                                   : ha::OwnerDecision::Stop;
    bool sent = false;
    if (session->commands.try_send(relay::PublisherCommand{relay::PublisherCommand::Decide{d, *handle, std::move(tx)}})) {
      auto waiting = base::async::timeout(manager.durations().reply, rx.recv());
      auto got = co_await std::move(waiting);
      sent = got && *got && **got;
    }
    session.reset();
    if (auto ok = still_current(*guard); !ok) co_return ok;
    if (!sent) co_return fail("The owner action could not be sent. No retry was attempted.");
    co_return std::expected<void, std::string>();
  };
  auto outcome = co_await body();
  Value list;
  {
    std::lock_guard lock(shared->mutex);
    list = views_locked(shared->state);
  }
  emit_request_changed(app, list);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return list;
}

}  // namespace

// ---- checks ----

std::expected<void, std::string> validate_handle(std::string_view handle) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = handle.size() >= 3 && handle.size() <= 63 && alnum(handle.front()) && alnum(handle.back());
  for (char c : handle) ok = ok && (alnum(c) || c == '-');
  if (!ok)
    return fail(
        "Handle must be 3\u201363 lowercase letters, numbers, or hyphens, and start and end with a letter or number.");
  return {};
}

std::expected<std::string, std::string> relay_base_url(const base::url::Url& agents_api_base) {
  auto url = sdk::config::default_agents_ws_url(agents_api_base);
  if (!url) return fail(kNotConfigured);
  url->set_query(std::nullopt);
  url->set_fragment(std::nullopt);
  return url->href();
}

std::expected<ha::Resource, std::string> validate_exec(ha::Resource operation) {
  auto* exec = std::get_if<ha::ExecResource>(&operation);
  if (!exec) return operation;
  std::size_t total = 0;
  bool args_ok = !exec->argv.empty() && exec->argv.size() <= 256 && !exec->argv.front().empty();
  for (const auto& a : exec->argv) {
    total += a.size();
    args_ok = args_ok && a.size() <= 16'384 && a.find('\0') == std::string::npos;
  }
  if (!args_ok || total > 32'768) return fail("Exec arguments exceed the supported limits or contain NUL.");
  if (exec->timeout > ha::kMaxPublishedExecTimeout) return fail("Exec timeout must be between 1 and 300 seconds.");
  std::string dir;
  if (exec->cwd) {
    dir = *exec->cwd;
  } else {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return fail("Choose a valid working directory.");
    dir = buf;
  }
  std::error_code ec;
  auto resolved = std::filesystem::canonical(dir, ec);
  if (ec || dir.empty()) return fail("Choose a valid working directory.");
  if (!std::filesystem::is_directory(resolved, ec)) return fail("The working directory must be a directory.");
  std::string text = resolved.string();
  if (!base::text::is_valid_utf8(text)) return fail("The working directory must be valid Unicode.");
  if (text.empty() || text.size() > 4096 || text.find('\0') != std::string::npos)
    return fail("The working directory is too long or invalid.");
  exec->cwd = std::move(text);
  return operation;
}

// ---- snapshot and lists ----

namespace {

Value snapshot(MacSharingManager& manager, bool proxy) {
  auto& shared = *manager.shared();
  std::lock_guard lock(shared.mutex);
  const auto& state = shared.state;
  const std::uint64_t now = now_ms();
  struct Row {
    std::string exposure;
    const RetainedPublication* p;
  };
  std::vector<Row> rows;
  for (const auto& [id, p] : state.publications) rows.push_back({id, &p});
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.p->published_at_ms != b.p->published_at_ms) return a.p->published_at_ms < b.p->published_at_ms;
    return a.exposure < b.exposure;
  });
  Array publications;
  for (const auto& row : rows) {
    auto status = row.p->status;
    if (status == MacPublicationStatus::Published && now >= row.p->expires_at_ms) status = MacPublicationStatus::Expired;
    publications.push_back(Object{{"exposure", row.exposure},
                                  {"agent_id", row.p->agent_id},
                                  {"operation", ha::write_resource(row.p->operation)},
                                  {"status", std::string(wire_name(status))},
                                  {"detail", row.p->detail ? Value(*row.p->detail) : Value()},
                                  {"published_at_ms", row.p->published_at_ms},
                                  {"expires_at_ms", row.p->expires_at_ms}});
  }
  const bool live = state.session != nullptr;
  Value detail = proxy ? Value(std::string(kProxy)) : state.detail ? Value(*state.detail) : Value();
  return Object{{"supported", true},
                {"availability", proxy ? "unavailable" : live ? "online" : "offline"},
                {"requests_enabled", !proxy && live},
                {"handle", state.handle ? Value(*state.handle) : Value()},
                {"detail", std::move(detail)},
                {"publications", std::move(publications)}};
}

}  // namespace

Value snapshot(shell::AppHandle& app) {
  auto& manager = manager_of(app);
  return snapshot(manager, manager.services().custom_proxy(app));
}

Value request_views(MacSharingManager& manager) {
  std::lock_guard lock(manager.shared()->mutex);
  return views_locked(manager.shared()->state);
}

// ---- commands ----

Answer mac_sharing_status(shell::AppHandle& app) { return snapshot(app); }

Answer mac_sharing_requests(shell::AppHandle& app) { return request_views(manager_of(app)); }

Answer mac_sharing_prepare(shell::AppHandle&, const base::json::Object& args) {
  const Value* operation = args.find("operation");
  auto resource = operation ? ha::read_resource(*operation) : ha::ReadResult<ha::Resource>(std::unexpected("missing"));
  if (!resource) return std::unexpected(resource.error());
  auto checked = validate_exec(std::move(*resource));
  if (!checked) return std::unexpected(checked.error());
  return ha::write_resource(*checked);
}

asio::awaitable<Answer> mac_sharing_enable(shell::AppHandle& app, base::json::Object args) {
  auto& manager = manager_of(app);
  auto shared = manager.shared();
  const std::string handle = args.find("handle")->as_string();
  if (auto ok = validate_handle(handle); !ok) co_return std::unexpected(ok.error());
  if (manager.services().custom_proxy(app)) co_return fail(kProxy);
  auto guard = begin_operation(shared);
  if (!guard) co_return std::unexpected(guard.error());
  {
    std::lock_guard lock(shared->mutex);
    if (shared->state.session) {
      if (shared->state.handle == handle) goto done;
      co_return fail("Disable Mac sharing before changing its handle.");
    }
  }
  {
    const auto env = manager.services().environment();
    auto home = manager.services().credential_home(app);
    if (!home) co_return fail("Mac sharing credential storage is unavailable.");
    auto config = sdk::config::discover_client_config_from_config_dir(env, *home);
    if (!config) co_return fail("Sign in before enabling Mac sharing.");
    auto agents = sdk::config::discover_agents_api_base_from_config_dir(env, *home);
    if (!agents) co_return fail(kNotConfigured);
    auto base = relay_base_url(*agents);
    if (!base) co_return std::unexpected(base.error());
    if (auto ok = still_current(**guard); !ok) co_return std::unexpected(ok.error());

    ha::Identity identity{*base, std::move(config->api_key), "host", sdk::config::SecretString("")};
    auto strand = asio::make_strand(app.runtime().executor());
    // The socket is opened on the strand the loop then runs on.
    auto opening = asio::co_spawn(strand, base::async::detail::boxed(open_control(handle, identity, manager.durations())),
                                  asio::use_awaitable);
    auto boxed = co_await std::move(opening);
    auto& opened = *boxed;
    if (!opened) {
      std::lock_guard lock(shared->mutex);
      if (shared->state.generation == (*guard)->generation) shared->state.detail = std::string(kEnableFailed);
      co_return fail(kEnableFailed);
    }
    identity.proof = sdk::config::SecretString(std::move(opened->second));

    auto [event_tx, event_rx] = base::async::mpsc::unbounded_channel<relay::PublisherEvent>();
    auto [command_tx, command_rx] = base::async::mpsc::unbounded_channel<relay::PublisherCommand>();
    auto [abort_tx, abort_rx] = base::async::watch::make<bool>(false);
    asio::co_spawn(strand,
                   loop_task(std::move(opened->first), std::move(identity), command_tx, std::move(command_rx),
                             std::move(event_tx), manager.durations(), std::move(abort_rx)),
                   asio::detached);
    auto session = std::make_shared<MacSharingSession>(MacSharingSession{command_tx, std::move(abort_tx)});
    std::lock_guard lock(shared->mutex);
    auto& state = shared->state;
    if (state.generation != (*guard)->generation || state.session) co_return fail(kChanged);  // drops the session
    state.session = std::move(session);
    state.handle = handle;
    state.detail.reset();
    asio::co_spawn(app.runtime().executor(),
                   session_task(shared, state.generation, &app, std::move(event_rx)), asio::detached);
  }
done:
  guard->reset();
  co_return snapshot(app);
}

asio::awaitable<Answer> mac_sharing_disable(shell::AppHandle& app) {
  auto& manager = manager_of(app);
  auto shared = manager.shared();
  auto body = [&]() -> asio::awaitable<std::expected<void, std::string>> {
    auto guard = begin_operation(shared);
    if (!guard) co_return std::unexpected(guard.error());
    std::shared_ptr<MacSharingSession> session;
    std::vector<std::string> ids;
    {
      std::lock_guard lock(shared->mutex);
      auto& state = shared->state;
      if (state.generation != (*guard)->generation) co_return fail(kChanged);
      (*guard)->generation = ++state.generation;
      session = std::move(state.session);
      state.session.reset();
      state.handle.reset();
      state.detail.reset();
      close_open_requests(state);
      for (const auto& [id, p] : state.publications) ids.push_back(id);
    }
    for (const auto& id : ids) {
      auto withdrawing = withdraw_one(shared, **guard, id, manager.durations().reply);
      if (!co_await std::move(withdrawing)) co_return fail(kChanged);
    }
    session.reset();
    std::lock_guard lock(shared->mutex);
    auto& state = shared->state;
    if (state.generation != (*guard)->generation) co_return fail(kChanged);
    const bool uncertain = std::any_of(state.publications.begin(), state.publications.end(), [](const auto& p) {
      return p.second.status == MacPublicationStatus::WithdrawUncertain;
    });
    if (uncertain) state.detail = "Mac sharing is offline, but some withdrawals remain uncertain.";
    else state.detail.reset();
    co_return std::expected<void, std::string>();
  };
  auto outcome = co_await body();
  emit_request_changed(app, request_views(manager));
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return snapshot(app);
}

asio::awaitable<Answer> mac_sharing_publish(shell::AppHandle& app, base::json::Object args) {
  auto& manager = manager_of(app);
  auto shared = manager.shared();
  if (manager.services().custom_proxy(app)) co_return fail(kProxy);
  auto guard = begin_operation(shared);
  if (!guard) co_return std::unexpected(guard.error());
  auto agent = parse_uuid(args.find("agentId"));
  if (!agent) co_return fail("Choose an agent with a valid UUID.");
  auto operation = ha::read_resource(*args.find("operation"));
  if (!operation) co_return std::unexpected(operation.error());
  auto checked_op = validate_exec(std::move(*operation));
  if (!checked_op) co_return std::unexpected(checked_op.error());
  std::shared_ptr<MacSharingSession> session;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->state.generation != (*guard)->generation) co_return fail(kChanged);
    if (!shared->state.session) co_return fail("Enable Mac sharing before publishing an operation.");
    session = shared->state.session;
  }
  std::optional<relay::PublishedExposure> token;
  if (auto checked = ha::validate_exec_publication(*checked_op)) {
    auto [tx, rx] = base::async::oneshot::make<std::expected<relay::PublishedExposure, ha::HostError>>();
    if (session->commands.try_send(relay::PublisherCommand{
            relay::PublisherCommand::Publish{*checked_op, std::move(*checked), *agent, std::move(tx)}})) {
      auto waiting = base::async::timeout(manager.durations().reply, rx.recv());
      auto got = co_await std::move(waiting);
      if (got && *got && **got) token.emplace(std::move(***got));
    }
  }
  session.reset();
  if (!token) {
    if (auto ok = still_current(**guard); !ok) co_return std::unexpected(ok.error());
    co_return fail("The operation could not be published. No retry was attempted.");
  }
  {
    const std::uint64_t now = now_ms();
    const std::uint64_t expires = now > UINT64_MAX - kPublicationLifetimeMs ? UINT64_MAX : now + kPublicationLifetimeMs;
    std::optional<relay::PublishedExposure> dropped;  // released after the lock
    std::lock_guard lock(shared->mutex);
    auto& state = shared->state;
    const std::string id = canonical(token->exposure());
    if (state.generation != (*guard)->generation) {
      dropped = std::move(token);
      co_return fail(kChanged);
    }
    if (state.publications.contains(id)) {
      dropped = std::move(token);
      co_return fail("The relay returned a duplicate publication identifier.");
    }
    state.publications.emplace(id, RetainedPublication{canonical(*agent), *checked_op, std::nullopt, now, expires,
                                                       MacPublicationStatus::Published, std::move(token)});
  }
  guard->reset();
  co_return snapshot(app);
}

asio::awaitable<Answer> mac_sharing_withdraw(shell::AppHandle& app, base::json::Object args) {
  auto& manager = manager_of(app);
  auto shared = manager.shared();
  auto guard = begin_operation(shared);
  if (!guard) co_return std::unexpected(guard.error());
  auto exposure = parse_uuid(args.find("exposure"));
  if (!exposure) co_return fail("Invalid publication identifier.");
  const std::string id = canonical(*exposure);
  {
    std::lock_guard lock(shared->mutex);
    if (shared->state.generation != (*guard)->generation) co_return fail(kChanged);
    if (!shared->state.publications.contains(id)) co_return fail("Publication is not retained in this process.");
  }
  auto withdrawing = withdraw_one(shared, **guard, id, manager.durations().reply);
  if (!co_await std::move(withdrawing)) co_return fail(kChanged);
  guard->reset();
  co_return snapshot(app);
}

asio::awaitable<Answer> mac_sharing_allow_once(shell::AppHandle& app, base::json::Object args) {
  return answer_request(app, std::move(args), Decision::Allow);
}
asio::awaitable<Answer> mac_sharing_decline(shell::AppHandle& app, base::json::Object args) {
  return answer_request(app, std::move(args), Decision::Decline);
}
asio::awaitable<Answer> mac_sharing_stop(shell::AppHandle& app, base::json::Object args) {
  return answer_request(app, std::move(args), Decision::Stop);
}

// ---- teardown ----

namespace {

// Keeps the old session until the loop has sent the withdrawals queued before the flush (or the
// send deadline passed), then drops it, which aborts the loop.
asio::awaitable<void> retire(std::shared_ptr<MacSharingSession> session, ha::Millis wait) {
  auto [tx, rx] = base::async::oneshot::make<std::monostate>();
  if (session->commands.try_send(relay::PublisherCommand{relay::PublisherCommand::Flush{std::move(tx)}})) {
    auto waiting = base::async::timeout(wait, rx.recv());
    (void)co_await std::move(waiting);
  }
}

}  // namespace

void disconnect(shell::AppHandle& app) {
  auto manager = app.states().try_state<MacSharingManager>();
  if (!manager) return;
  std::shared_ptr<MacSharingSession> session;
  std::map<std::string, RetainedPublication> publications;
  std::map<std::string, RetainedRequest> requests;
  {
    std::lock_guard lock(manager->shared()->mutex);
    auto& state = manager->shared()->state;
    const std::uint64_t generation = state.generation;
    session = std::move(state.session);
    publications = std::move(state.publications);
    requests = std::move(state.requests);
    state = MacSharingState{};
    state.generation = generation + 1;
  }
  // The tokens go first: each queues its withdrawal while the loop still runs.
  publications.clear();
  if (session) {
    try {
      asio::co_spawn(app.runtime().executor(), retire(std::move(session), manager->durations().send), asio::detached);
    } catch (const std::exception&) {
      // No runtime (the application is going): the session goes now.
    }
  }
  emit_request_changed(app, Array{});
}

}  // namespace desktop::mac_sharing
