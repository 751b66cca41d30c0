// The window-shell plugin "mirel-identity": its one command `dispatch` decodes the action, runs it
// on a blocking worker under the identity state's mutex and answers the reply or the error code.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "desktop/credentials/credentials.hpp"
#include "desktop/context/app_context.hpp"
#include "desktop/mirel_identity/identity.hpp"
#include "desktop/plugins/own_plugins.hpp"
#include "desktop/secret_store/secret_store.hpp"

namespace desktop::plugins {

namespace {

namespace mi = mirel_identity;

// The per-user application data directory, found as every other command finds it (without HOME,
// the user database's home).
mi::Outcome<std::filesystem::path> data_directory(const std::string& identifier) {
  if (identifier.empty()) return mi::failure(mi::code::kLocalStateUnavailable);
  auto dir = credentials::app_data_dir(identifier);
  if (!dir) return mi::failure(mi::code::kLocalStateUnavailable);
  return *dir;
}

secret_store::SecretStore& keychain() {
  static const std::unique_ptr<secret_store::SecretStore> store = secret_store::make_libsecret_store();
  return *store;
}

mi::Outcome<mi::Storage> storage_of(shell::AppHandle& app) {
  const std::string& identifier = app.context().product.identifier;
  auto dir = data_directory(identifier);
  if (!dir) return mi::failure(dir.error());
  mi::Storage storage;
  storage.document = *dir / "mirel.json";
  storage.service = identifier + ".mirel";
  storage.keychain = &keychain();
  return storage;
}

boost::asio::awaitable<void> run_dispatch(std::shared_ptr<mi::IdentityState> state, mi::Outcome<mi::Storage> storage,
                                          mi::Action action, shell::Resolver resolver) {
  mi::Outcome<base::json::Value> reply = mi::failure(mi::code::kSignerUnavailable);
  try {
    reply = co_await base::async::spawn_blocking([&] { return mi::dispatch(*state, storage, action); });
  } catch (...) {
    reply = mi::failure(mi::code::kSignerUnavailable);
  }
  if (reply)
    resolver.resolve(*reply);
  else
    resolver.reject(reply.error());
}

}  // namespace

shell::Plugin mirel_identity_plugin() {
  shell::Plugin p;
  p.name = "mirel-identity";
  p.setup = [](shell::AppHandle& app) { app.states().manage(std::make_shared<mi::IdentityState>()); };
  p.invoke = [](shell::AppHandle& app, std::string_view command, shell::Invocation& inv) {
    if (command != "dispatch") return false;
    // The arguments are read strictly: a field given twice is refused, not silently replaced.
    base::json::ParseOptions options;
    options.reject_duplicates = true;
    auto body = base::json::parse(inv.body, options);
    if (!body || !body->is_object()) {
      inv.resolver.reject(shell::argument_error(inv.command, "action", body ? "the arguments are not a JSON object"
                                                                            : body.error().message));
      return true;
    }
    const base::json::Value* argument = body->find("action");
    if (argument == nullptr) {
      inv.resolver.reject(shell::argument_error(inv.command, "action",
                                                "command dispatch missing required key action"));
      return true;
    }
    auto action = mi::decode_action(*argument);
    if (!action) {
      inv.resolver.reject(shell::argument_error(inv.command, "action", action.error()));
      return true;
    }
    auto state = app.states().try_state<mi::IdentityState>();
    if (!state) {
      inv.resolver.reject(mi::code::kSignerUnavailable);
      return true;
    }
    boost::asio::co_spawn(app.runtime().executor(),
                          run_dispatch(std::move(state), storage_of(app), std::move(*action), inv.resolver),
                          boost::asio::detached);
    return true;
  };
  return p;
}

}  // namespace desktop::plugins
