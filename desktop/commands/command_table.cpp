/*
 * Connects IPC calls from the page to the native functions that answer them. The handler scans
 * `kCommands` for the name, `extract` checks the arguments against the matching row, and `run_now`
 * or `run_task` picks the body by comparing the name again. Immediate commands finish inside the
 * handler, while tasks continue in a detached coroutine that owns its invocation. Both ways report
 * through `answer` or a direct rejection on the invocation's resolver.
 */
#include "desktop/commands/command_table.hpp"
// GCC 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "desktop/account/account.hpp"
#include "desktop/network/settings.hpp"
#include "desktop/mac_sharing/manager.hpp"
#include "desktop/runner/commands.hpp"

namespace desktop::commands {

namespace {

using base::json::Value;
using shell::AppHandle;
using shell::Invocation;

// Fills unused argument slots. `extract` skips a slot by its empty key, so the type it holds is
// never looked at.
constexpr Arg kNone{};

}  // namespace

// A row only declares a command; its body is found by the same name in `run_now` or `run_task`,
// according to the kind. The array size has to follow the rows: one row too many fails to compile,
// but one too few compiles and leaves a row with an empty name. Running tasks keep pointers to
// rows, which works because the table lives as long as the program.
const std::array<Command, 26> kCommands{{
    {"get_network_settings", Kind::Now, {}},
    {"save_network_settings", Kind::Task, {Arg{"settings", ArgType::Object}, kNone, kNone}, true},
    {"auth_status", Kind::Task, {}},
    {"save_api_key", Kind::Task, {Arg{"key", ArgType::String}, kNone, kNone}},
    {"save_api_base", Kind::Task, {Arg{"url", ArgType::String}, kNone, kNone}},
    {"logout", Kind::Task, {}},
    {"acp_credentials", Kind::Task, {}},
    {"is_auto_update_supported", Kind::Now, {}},
    {"start_login", Kind::Now, {Arg{"page", ArgType::String}, kNone, kNone}},
    {"mint_api_key", Kind::Task, {Arg{"sessionToken", ArgType::String}, kNone, kNone}},
    {"chrome_extension_export", Kind::Now, {}},
    {"mac_sharing_status", Kind::Now, {}},
    {"mac_sharing_enable", Kind::Task, {Arg{"handle", ArgType::String}, kNone, kNone}},
    {"mac_sharing_disable", Kind::Task, {}},
    {"mac_sharing_prepare", Kind::Now, {Arg{"operation", ArgType::Object}, kNone, kNone}},
    {"mac_sharing_publish", Kind::Task, {Arg{"agentId", ArgType::String}, Arg{"operation", ArgType::Object}, kNone}},
    {"mac_sharing_withdraw", Kind::Task, {Arg{"exposure", ArgType::String}, kNone, kNone}},
    {"mac_sharing_requests", Kind::Now, {}},
    {"mac_sharing_allow_once", Kind::Task, {Arg{"handle", ArgType::String}, kNone, kNone}},
    {"mac_sharing_decline", Kind::Task, {Arg{"handle", ArgType::String}, kNone, kNone}},
    {"mac_sharing_stop", Kind::Task, {Arg{"handle", ArgType::String}, kNone, kNone}},
    {"runner_status", Kind::Task, {}},
    {"runner_logs", Kind::Task, {}},
    {"runner_prepare", Kind::Task,
     {Arg{"mode", ArgType::OptionalString}, Arg{"distribution", ArgType::OptionalString}, kNone}},
    {"runner_enable", Kind::Task,
     {Arg{"controlUrl", ArgType::String}, Arg{"mode", ArgType::OptionalString},
      Arg{"distribution", ArgType::OptionalString}}},
    {"runner_disable", Kind::Task, {}},
}};

namespace {

// The named arguments of a row, each checked for presence and type; the argument error otherwise.
std::expected<base::json::Object, std::string> extract(const Command& command, const Invocation& inv) {
  // Parses the body a second time just to find repeated members. Other parse errors are passed
  // over here and left to the check of `inv.args()` below. The parser's wording matters, since a
  // duplicate is recognised by the start of its message, and it is reported under the row's first
  // argument wherever it occurred.
  if (command.strict) {
    base::json::ParseOptions strict;
    strict.reject_duplicates = true;
    if (auto read = base::json::parse(inv.body, strict); !read && read.error().message.starts_with("duplicate field")) {
      return std::unexpected(shell::argument_error(command.name, command.args[0].key, read.error().message));
    }
  }
  auto args = inv.args();
  // A row without arguments still takes an object ({}), so a body of anything else runs nothing.
  if (!args) {
    constexpr std::string_view kProblem = "the arguments are not a JSON object";
    // A row without arguments has no key to blame, so it uses the error form that names just the
    // command.
    if (command.args[0].key.empty()) return std::unexpected(shell::arguments_error(command.name, kProblem));
    return std::unexpected(shell::argument_error(command.name, command.args[0].key, kProblem));
  }
  base::json::Object out;
  for (const auto& arg : command.args) {
    if (arg.key.empty()) continue;
    const Value* v = args->find(arg.key);
    switch (arg.type) {
      case ArgType::String:
        if (!v) {
          return std::unexpected(shell::argument_error(
              command.name, arg.key, fmt::format("command {} missing required key {}", command.name, arg.key)));
        }
        if (!v->is_string()) return std::unexpected(shell::argument_error(command.name, arg.key, "invalid type: expected a string"));
        break;
      case ArgType::OptionalString:
        // Missing and null both count as "not given"; only a value of another type is refused.
        if (v && !v->is_null() && !v->is_string()) {
          return std::unexpected(shell::argument_error(command.name, arg.key, "invalid type: expected a string"));
        }
        break;
      case ArgType::Object:
        if (!v) {
          return std::unexpected(shell::argument_error(
              command.name, arg.key, fmt::format("command {} missing required key {}", command.name, arg.key)));
        }
        if (!v->is_object()) return std::unexpected(shell::argument_error(command.name, arg.key, "invalid type: expected an object"));
        break;
    }
    // Copies just the declared keys, so members the row does not name never reach a body. An
    // absent optional argument is still stored, as a default `Value`, which lets a body find each
    // declared key.
    out.set(std::string(arg.key), v ? *v : Value());
  }
  return out;
}

using Answer = std::expected<Value, std::string>;

// The save runs on the blocking pool; the settings argument is read by the command layer.
boost::asio::awaitable<Answer> save_network_settings(AppHandle& app, base::json::Object args) {
  // The dereference relies on `extract` having checked that "settings" is present. Reading happens
  // before the blocking job is queued, so malformed settings are rejected as an argument error and
  // nothing is saved.
  auto settings = network::read_settings(*args.find("settings"));
  if (!settings) co_return std::unexpected(shell::argument_error("save_network_settings", "settings", settings.error()));
  network::NetworkState* state = &app.states().state<network::NetworkState>();
  // The settings are moved into the job, while the state is passed by pointer and must outlive it.
  auto op = base::async::spawn_blocking([state, s = std::move(*settings)] { return network::save_network_settings(*state, s); });
  co_return co_await std::move(op);
}

// The bodies. Rows whose feature is not part of this build answer that it is not available.
Answer run_now(AppHandle& app, const Command& command, const base::json::Object& args) {
  if (command.name == "is_auto_update_supported") return Value(true);
  // Account, network and extension rows.
  if (command.name == "get_network_settings") {
    return network::get_network_settings(app.states().state<network::NetworkState>());
  }
  // An empty result means the name was not handled there and the search goes on; an error counts
  // as an answer and ends it.
  if (auto answer = account::run_now(app, command.name, args)) return std::move(*answer);
  // Mac sharing.
  if (command.name == "mac_sharing_status") return mac_sharing::mac_sharing_status(app);
  if (command.name == "mac_sharing_prepare") return mac_sharing::mac_sharing_prepare(app, args);
  if (command.name == "mac_sharing_requests") return mac_sharing::mac_sharing_requests(app);
  // Reached by a row of kind `Now` that has no body above, so a call to it is rejected rather than
  // left waiting.
  return std::unexpected(fmt::format("{} is not available in this build", command.name));
}

// Takes the arguments by value so that the coroutine keeps them across suspensions. The
// application and the row are references and have to outlive it.
boost::asio::awaitable<Answer> run_task(AppHandle& app, const Command& command, base::json::Object args) {
  // Account, network and extension rows.
  if (command.name == "save_network_settings") {
    auto op = save_network_settings(app, std::move(args));
    co_return co_await std::move(op);
  }
  if (command.name == "logout") {
    // The local runner stops (and its preference is cleared) before any credential is touched.
    auto step = runner::sign_out_step(app);
    auto stopped = co_await std::move(step);
    // A failed stop ends the logout here with the credentials untouched. After a successful stop,
    // control falls through to the checks below, which carry out the logout itself.
    if (!stopped) co_return std::unexpected(stopped.error());
  }
  if (account::serves_task(command.name)) {
    auto op = account::run_task(app, command.name, std::move(args));
    co_return co_await std::move(op);
  }
  // Mac sharing.
  if (command.name == "mac_sharing_enable") co_return co_await mac_sharing::mac_sharing_enable(app, std::move(args));
  if (command.name == "mac_sharing_disable") co_return co_await mac_sharing::mac_sharing_disable(app);
  if (command.name == "mac_sharing_publish") co_return co_await mac_sharing::mac_sharing_publish(app, std::move(args));
  if (command.name == "mac_sharing_withdraw") co_return co_await mac_sharing::mac_sharing_withdraw(app, std::move(args));
  if (command.name == "mac_sharing_allow_once")
    co_return co_await mac_sharing::mac_sharing_allow_once(app, std::move(args));
  if (command.name == "mac_sharing_decline") co_return co_await mac_sharing::mac_sharing_decline(app, std::move(args));
  if (command.name == "mac_sharing_stop") co_return co_await mac_sharing::mac_sharing_stop(app, std::move(args));
  // Local-runner rows: each body on the blocking pool.
  if (runner::serves(command.name)) {
    auto op = runner::run_command(app, command.name, std::move(args));
    co_return co_await std::move(op);
  }
  co_return std::unexpected(fmt::format("{} is not available in this build", command.name));
}

// Settles the call exactly once: the value resolves it, the error text rejects it.
void answer(const Invocation& inv, Answer result) {
  if (result) inv.resolver.resolve(*result);
  else inv.resolver.reject(result.error());
}

// The invocation is taken by value because the handler has usually returned by the time the answer
// is ready.
boost::asio::awaitable<void> task_body(AppHandle* app, const Command* command, Invocation inv) {
  auto args = extract(*command, inv);
  if (!args) {
    inv.resolver.reject(args.error());
    co_return;
  }
  Answer result = co_await run_task(*app, *command, std::move(*args));
  answer(inv, std::move(result));
}

}  // namespace

// True means that a row took the call, not that it succeeded: refused arguments also return true,
// after rejecting the call.
bool desktop_invoke_handler(AppHandle& app, Invocation& inv) {
  for (const auto& command : kCommands) {
    if (command.name != inv.command) continue;
    if (command.kind == Kind::Now) {
      auto args = extract(command, inv);
      if (!args) inv.resolver.reject(args.error());
      else answer(inv, run_now(app, command, *args));
    } else {
      // The invocation is moved away here, so nothing may read it afterwards; the loop returns
      // right after. With `detached` nobody waits for the coroutine, and the resolver is its only
      // way to report.
      boost::asio::co_spawn(app.runtime().executor(), task_body(&app, &command, std::move(inv)),
                            boost::asio::detached);
    }
    return true;
  }
  // No row matched, so the invocation has not been moved and the caller can still answer it.
  return false;
}

}  // namespace desktop::commands
