#include "runner/docker/executor.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/url/url.hpp"
#include "runner/docker/launch.hpp"
#include "runner/executors/process_executor.hpp"

namespace runner::docker {
namespace {

namespace asio = boost::asio;
using base::Result;

constexpr unsigned kNotFound = 404;
constexpr unsigned kNotModified = 304;

// The pull answers with a stream of JSON progress records; a failed pull still answers 200 and
// reports itself in a record's `error`.
bool pull_stream_ok(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    auto record = base::json::parse(line);
    if (!record) return false;
    if (const auto* error = record->find("error"); error != nullptr && !error->is_null()) return false;
  }
  return true;
}

// Only a JSON object carries the members read below.
Result<base::json::Value> decode_object(const std::string& body) {
  auto value = base::json::parse(body);
  if (!value) return base::fail("decode docker daemon answer: " + value.error().message);
  if (!value->is_object()) return base::fail("decode docker daemon answer: not a JSON object");
  return std::move(*value);
}

std::optional<std::string> label(const base::json::Value& answer, std::string_view name) {
  const auto* config = answer.find("Config");
  const auto* labels = config ? config->find("Labels") : nullptr;
  const auto* value = labels ? labels->find(name) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

asio::awaitable<bool> ping_copy(DockerExecutor executor) {
  auto pinging = executor.ping();
  auto outcome = co_await std::move(pinging);
  co_return outcome.has_value();
}

}  // namespace

Result<DockerExecutor> DockerExecutor::connect(std::string runner_id, const std::optional<std::string>& socket,
                                               const DiscoveryEnv& env, DockerDurations durations) {
  auto endpoint = discover_endpoint(socket, env);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return DockerExecutor(Client(std::move(*endpoint), durations.request), std::move(runner_id), durations);
}

asio::awaitable<Result<void>> DockerExecutor::ping() const {
  auto pinging = client_.call("GET", "/_ping");
  auto pinged = co_await std::move(pinging);
  if (!pinged) co_return base::fail("ping docker daemon", std::move(pinged.error().error));
  auto asking = client_.call("GET", "/info");
  auto info = co_await std::move(asking);
  if (!info) co_return base::fail("inspect docker daemon mode", std::move(info.error().error));
  auto system = decode_object(info->body);
  if (!system) co_return base::fail("inspect docker daemon mode", std::move(system.error()));
  const auto* os = system->find("OSType");
  if (os == nullptr || !os->is_string() || os->as_string() != "linux") {
    co_return base::fail("Docker executor requires Linux containers; switch Docker Desktop to Linux-container mode");
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> DockerExecutor::create(runner::protocol::AssignmentStart start,
                                                            std::filesystem::path state_path) const {
  using R = Result<std::string>;
  auto pinging = ping();
  auto pinged = co_await std::move(pinging);
  if (!pinged) co_return R(std::unexpected(std::move(pinged.error())));
  const auto& config = start.launch_config;
  if (auto valid = executors::validate_launch(runner::protocol::Executor::Docker, config); !valid) {
    co_return R(std::unexpected(std::move(valid.error())));
  }
  const std::string image = config.command.front();
  std::vector<std::string> cmd(config.command.begin() + 1, config.command.end());
  cmd.insert(cmd.end(), config.args.begin(), config.args.end());
  const std::string name = container_name(runner_id_, start.agent_id, start.launch_epoch);
  if (auto valid = config.validate(); !valid) co_return R(std::unexpected(std::move(valid.error())));
  auto pulling = ensure_image(image, config);
  auto present = co_await std::move(pulling);
  if (!present) co_return R(std::unexpected(std::move(present.error())));
  const auto labels = container_labels(runner_id_, start.agent_id, start.launch_epoch);
  const auto env = executors::launch_environment(config, runner_id_, start.agent_id, start.launch_epoch);
  auto mounts = docker_mounts(config, state_path);
  if (!mounts) co_return R(std::unexpected(std::move(mounts.error())));
  std::string body = base::json::write_compact(create_body(image, cmd, env, *mounts, labels));
  std::string target = "/containers/create?name=" + base::url::form_urlencode(name) + "&platform=";
  auto creating = client_.call("POST", std::move(target), {}, std::move(body));
  auto created = co_await std::move(creating);
  if (!created) co_return base::fail(fmt::format("create container {}", name), std::move(created.error().error));
  auto answer = decode_object(created->body);
  if (!answer) co_return base::fail(fmt::format("create container {}", name), std::move(answer.error()));
  const auto* id = answer->find("Id");
  if (id == nullptr || !id->is_string() || id->as_string().empty()) {
    co_return base::fail(fmt::format("create container {}", name), base::Error("the answer carries no container Id"));
  }
  co_return id->as_string();
}

asio::awaitable<Result<void>> DockerExecutor::ensure_image(std::string image, runner::protocol::LaunchConfig config) const {
  // Before the daemon hears of the image at all, whether it has it or not.
  if (auto fits = check_registry_auth(image, config); !fits) co_return std::unexpected(std::move(fits.error()));
  const std::string inspect_target = "/images/" + image_path(image) + "/json";
  auto looking = client_.call("GET", inspect_target);
  auto found = co_await std::move(looking);
  if (found) co_return Result<void>{};
  base::net::Headers headers;
  if (auto auth = registry_auth_header(config)) headers.set("X-Registry-Auth", std::move(*auth));
  std::string target = "/images/create?fromImage=" + base::url::form_urlencode(image) + "&platform=";
  auto pulling = client_.call("POST", std::move(target), std::move(headers));
  auto pulled = co_await std::move(pulling);
  // Neither the registry's answer nor the credentials may reach this message.
  if (!pulled || !pull_stream_ok(pulled->body)) {
    co_return base::fail("Docker image pull failed; check image access and registry_auth credentials");
  }
  auto checking = client_.call("GET", inspect_target);
  auto checked = co_await std::move(checking);
  if (!checked) co_return base::fail("Docker image missing after pull");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> DockerExecutor::start(std::string id) const {
  auto starting = client_.call("POST", "/containers/" + path_segment(id) + "/start");
  auto started = co_await std::move(starting);
  if (!started) {
    co_return base::fail("start recorded container", std::move(started.error().error));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<bool>> DockerExecutor::status(std::string id) const {
  auto inspecting = client_.call("GET", "/containers/" + path_segment(id) + "/json?size=false");
  auto inspected = co_await std::move(inspecting);
  if (!inspected) {
    if (inspected.error().status == kNotFound) co_return false;
    co_return base::fail(fmt::format("inspect container {}", id), std::move(inspected.error().error));
  }
  auto answer = decode_object(inspected->body);
  if (!answer) co_return base::fail(fmt::format("inspect container {}", id), std::move(answer.error()));
  const auto* state = answer->find("State");
  const auto* running = state ? state->find("Running") : nullptr;
  co_return running != nullptr && running->is_bool() && running->as_bool();
}

asio::awaitable<Result<std::optional<base::json::Value>>> DockerExecutor::owned_state(
    runner::persistence::AssignmentRecord record) const {
  using R = Result<std::optional<base::json::Value>>;
  if (!record.start_identity || !record.start_identity->starts_with(kIdentityPrefix)) {
    co_return base::fail("container record lacks immutable identity; refusing adoption");
  }
  const std::string id = record.start_identity->substr(kIdentityPrefix.size());
  auto inspecting = client_.call("GET", "/containers/" + path_segment(id) + "/json?size=false", {}, {}, durations_.observe);
  auto inspected = co_await std::move(inspecting);
  if (!inspected) {
    if (inspected.error().timed_out) co_return base::fail("container observation timed out; state unknown");
    if (inspected.error().status == kNotFound) co_return R(std::nullopt);
    co_return R(std::unexpected(std::move(inspected.error().error)));
  }
  auto answer = decode_object(inspected->body);
  if (!answer) co_return R(std::unexpected(std::move(answer.error())));
  const auto* answered_id = answer->find("Id");
  const bool same_id = answered_id != nullptr && answered_id->is_string() && answered_id->as_string() == id;
  if (!same_id || label(*answer, kRunnerIdLabel) != runner_id_ || label(*answer, kAgentIdLabel) != record.agent_id) {
    co_return base::fail("container ownership mismatch; refusing adoption");
  }
  const auto* state = answer->find("State");
  if (state == nullptr) co_return R(std::nullopt);
  co_return R(*state);
}

asio::awaitable<Result<void>> DockerExecutor::stop(std::string id) const {
  auto asking = status(id);
  auto running = co_await std::move(asking);
  if (!running) co_return std::unexpected(std::move(running.error()));
  const std::string path = "/containers/" + path_segment(id);
  if (*running) {
    auto stopping = client_.call("POST", path + "/stop?t=5");
    auto stopped = co_await std::move(stopping);
    // 304: it stopped by itself between the status and the stop request.
    if (!stopped && stopped.error().status != kNotModified) {
      co_return base::fail(fmt::format("stop container {}", id), std::move(stopped.error().error));
    }
  }
  auto removing = client_.call("DELETE", path + "?v=true&force=true&link=false");
  auto removed = co_await std::move(removing);
  if (!removed && removed.error().status != kNotFound) {
    co_return base::fail(fmt::format("remove container {}", id), std::move(removed.error().error));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> DockerExecutor::stop_owned(runner::persistence::AssignmentRecord record) const {
  auto proving = owned_state(record);
  auto owned = co_await std::move(proving);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  if (!owned->has_value()) co_return Result<void>{};
  if (!record.start_identity || !record.start_identity->starts_with(kIdentityPrefix)) {
    co_return base::fail("missing container identity");
  }
  auto stopping = stop(record.start_identity->substr(kIdentityPrefix.size()));
  auto stopped = co_await std::move(stopping);
  co_return stopped;
}

bool docker_available(const std::optional<std::string>& socket, const DiscoveryEnv& env, DockerDurations durations) {
  try {
    asio::io_context context(1);
    auto executor = DockerExecutor::connect(std::string(kAvailabilityProbeId), socket, env, durations);
    if (!executor) return false;
    auto answer = std::make_shared<std::optional<bool>>();
    asio::co_spawn(context, ping_copy(std::move(*executor)), [answer](std::exception_ptr failure, bool ok) {
      *answer = failure == nullptr && ok;
    });
    // A ping still pending at the limit is abandoned with the runtime.
    context.run_for(durations.probe);
    return answer->value_or(false);
  } catch (...) {
    return false;
  }
}

bool probe_docker_on_thread(const std::optional<std::string>& socket, const DiscoveryEnv& env,
                            DockerDurations durations) {
  std::packaged_task<bool()> probe([&] { return docker_available(socket, env, durations); });
  auto answer = probe.get_future();
  try {
    std::thread thread(std::move(probe));
    thread.join();
    return answer.get();
  } catch (...) {
    return false;
  }
}

}  // namespace runner::docker
