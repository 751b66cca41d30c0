/*
 * Runs the account commands and gives each result as JSON or an error text. run_now answers on the
 * spot, while run_task resolves the credential home and sends the storage and key-issuing work
 * through blocking(). serves_task tells which names run_task takes and must be asked first, since
 * a name that run_task doesn't match ends in the minting branch. A successful change of key or
 * base also disconnects Mac sharing, as sign-out does.
 */
#include "desktop/account/account.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/redact/redact.hpp"
#include "base/text/text.hpp"
#include "desktop/context/app_context.hpp"
#include "desktop/credentials/credentials.hpp"
#include "desktop/mac_sharing/manager.hpp"
#include "desktop/shell/shell.hpp"
#include "sdk/client/client.hpp"

namespace desktop::account {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

// Begins with "?", so the login page it is appended to must not have a query of its own. The colon
// and slashes of the target are percent-encoded to stay inside the parameter value.
constexpr std::string_view kRedirect = "?redirect_uri=quellan%3A%2F%2Fauth";

void note(std::string_view line) { std::cerr << "[quellan-desktop] " << line << std::endl; }

// Best effort: the key is already stored when this runs, so a failure is written to stderr and the
// command still succeeds.
void sync_opencode(std::string_view agents_base, std::string_view key) {
  if (auto synced = credentials::sync_api_key(agents_base, key); !synced) {
    note(fmt::format("opencode auth sync failed (key is saved): {}", synced.error()));
  }
}

Value status_of(const fs::path& home) { return credentials::to_value(credentials::auth_status(home)); }

std::string config_text(sdk::config::ConfigError e) { return std::string(sdk::config::message(e)); }

// Null both for a missing key and for a value that is not a string. The callers below dereference
// the result at once, so the arguments must have been checked before run_now or run_task gets
// them.
const std::string* string_arg(const base::json::Object& args, std::string_view key) {
  const Value* v = args.find(key);
  return v ? v->if_string() : nullptr;
}

// Runs `fn` on the blocking pool; an exception there is the command's failure text.
template <class F>
boost::asio::awaitable<Answer> blocking(F fn) {
  // The callable moves into the pool job and runs outside the calling coroutine, so it should own
  // its data; the callers capture home, keys and settings by value.
  auto op = base::async::spawn_blocking([fn = std::move(fn)]() -> Answer {
    try {
      return fn();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  });
  co_return co_await std::move(op);
}

}  // namespace

Answer save_api_key(const network::Settings& proxy, const fs::path& home, std::string_view key) {
  // The callback builds the connection for the check once the agents base is known. A proxy or
  // client failure inside it comes back as the error of the whole call.
  auto checked = sdk::client::check_and_save_api_key(
      key, credentials::config_environment(), home,
      [&proxy](const base::url::Url& agents) -> std::expected<sdk::client::KeyCheckConnection, std::string> {
        auto clients = credentials::http_client(proxy);
        if (!clients) return std::unexpected(clients.error());
        return sdk::client::KeyCheckConnection{std::move(*clients), credentials::product_base_from_agents_base(agents)};
      });
  if (!checked) return std::unexpected(checked.error());
  // Uses the base and key that the check returned, not the raw argument, so both stores get the
  // same key.
  sync_opencode(checked->agents_api_base.href(), checked->key.expose());
  return status_of(home);
}

// Trades a session token for an API key, stores it and answers the new status. The base is
// resolved and the client built before the request, so a bad configuration fails without a key
// being issued.
Answer mint_api_key(const network::Settings& proxy, const fs::path& home, std::string_view token) {
  auto agents = sdk::config::discover_agents_api_base_from_config_dir(credentials::config_environment(), home);
  if (!agents) return std::unexpected(config_text(agents.error()));
  base::url::Url product = credentials::product_base_from_agents_base(*agents);
  auto clients = credentials::http_client(proxy);
  if (!clients) return std::unexpected(clients.error());
  sdk::client::KeyRequestOptions request;
  request.name = "Quellan desktop";
  request.tags = {"agents:*", "api:self", "files:*", "models:*", "voice:*", "user:self"};
  request.product_api_base = product.href();
  request.timeout = std::chrono::seconds(30);
  auto issued = sdk::client::create_api_key(token, request, std::move(*clients));
  if (!issued) {
    using Kind = sdk::client::CreateApiKeyError::Kind;
    switch (issued.error().kind) {
      case Kind::MissingToken: return std::unexpected(std::string("JWT required"));
      case Kind::MissingSecret: return std::unexpected(std::string("API key issue response did not include the key secret"));
      case Kind::Config: return std::unexpected(config_text(issued.error().config));
      case Kind::Client: return std::unexpected(issued.error().client.display());
    }
  }
  // An issue call can succeed and still carry no key; without this test the next line would
  // dereference an empty optional.
  if (!issued->api_key) return std::unexpected(std::string("key issued but the response carried no key material"));
  sdk::config::SecretString secret(*issued->api_key);
  // The plain string is overwritten only after secret has its own copy. In the other order, zeros
  // would be saved as the key.
  std::fill(issued->api_key->begin(), issued->api_key->end(), '\0');
  // Saving comes before the opencode sync, so a key that could not be stored is not passed on.
  if (auto saved = sdk::config::save_api_key(home, secret.expose()); !saved) return std::unexpected(config_text(saved.error()));
  sync_opencode(agents->href(), secret.expose());
  return status_of(home);
}

Answer save_api_base(const fs::path& home, std::string_view url) {
  std::string value;
  std::string_view trimmed = base::text::trim(url);
  // Blank input skips normalization and leaves value empty, and saving the empty value clears the
  // setting: "   " resets the base to the default.
  if (!trimmed.empty()) {
    auto normalized = sdk::config::normalize_agents_base(trimmed, false);
    if (!normalized) return std::unexpected(config_text(normalized.error()));
    value = normalized->href();
  }
  if (auto saved = sdk::config::save_api_base(home, value); !saved) return std::unexpected(config_text(saved.error()));
  // Read after the save, so the answer reflects the new base.
  Value status = status_of(home);
  // A base may carry user info: the line shows it redacted.
  if (value.empty()) note("backend base cleared; default will be used");
  else note(fmt::format("backend base saved: {}", base::redact::url(value)));
  return status;
}

// The answer holds the key in plain text under "token", so it must not be logged.
Answer acp_credentials(const fs::path& home) {
  auto config = sdk::config::discover_client_config_from_config_dir(credentials::config_environment(), home);
  if (!config) return std::unexpected(config_text(config.error()));
  base::json::Object o;
  o.set("api_base", config->agents_api_base.href());
  o.set("token", std::string(config->api_key.expose()));
  return Value(std::move(o));
}

std::expected<void, std::string> remove_credentials(const fs::path& home) {
  // If the entries can't be removed, the function returns here and the key file stays in place.
  if (auto removed = sdk::config::remove_config_values(home, {"VRELL_API_KEY", "VRELL_AGENTS_API_KEY", "QUELLAN_API_KEY"});
      !removed) {
    return std::unexpected(config_text(removed.error()));
  }
  std::error_code ignored;
  // The outcome does not depend on this step; a file that is already gone is the normal case.
  fs::remove(home / sdk::config::kAgentKeyFileName, ignored);
  return {};
}

Answer start_login(std::string_view page,
                   const std::function<std::expected<void, std::string>(const std::string&)>& open) {
  std::string login;
  const char* override_page = std::getenv("QUELLAN_DESKTOP_LOGIN_PAGE");
  // The environment variable wins over the page argument, but a blank one counts as unset.
  std::string_view configured = override_page ? base::text::trim(override_page) : std::string_view();
  if (!configured.empty()) {
    login = std::string(configured);
  } else {
    std::string_view trimmed = base::text::trim(page);
    // The prefix test is case-sensitive, so an upper-case scheme is refused. It also rejects an
    // empty page.
    if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://")) {
      return std::unexpected(std::string("invalid login page URL"));
    }
    login = std::string(trimmed);
  }
  if (auto opened = open(login + std::string(kRedirect)); !opened) return std::unexpected(opened.error());
  return Value();
}

// The outer optional says whether the name is served here, the inner Answer whether the command
// worked. A failed command is therefore not nullopt.
std::optional<Answer> run_now(shell::AppHandle& app, std::string_view name, const base::json::Object& args) {
  if (name == "start_login") return start_login(*string_arg(args, "page"), &shell::open_with_default_handler);
  if (name == "chrome_extension_export") {
    return chrome_extension_export(app.context().assets, app.context().product.identifier);
  }
  return std::nullopt;
}

bool serves_task(std::string_view name) {
  return name == "auth_status" || name == "save_api_key" || name == "save_api_base" || name == "logout" ||
         name == "acp_credentials" || name == "mint_api_key";
}

// args is taken by value because the coroutine can outlive the caller's object. name is a view
// last read before the work is awaited, while app is used after it and must live until the end.
boost::asio::awaitable<Answer> run_task(shell::AppHandle& app, std::string_view name, base::json::Object args) {
  const std::string identifier = app.context().product.identifier;
  if (name == "auth_status") {
    auto home = credentials::credential_home(identifier);
    // A missing home is passed on as nullopt and still yields a status, where the other commands
    // fail with the lookup error.
    co_return credentials::to_value(credentials::auth_status(home ? std::optional<fs::path>(*home) : std::nullopt));
  }
  // Sharing is disconnected before the home lookup, so it ends even if the credentials can't be
  // found or removed.
  if (name == "logout") {
    // The local runner's sign-out stop has already run (the command table puts it first).
    mac_sharing::disconnect(app);
    auto home = credentials::credential_home(identifier);
    if (!home) co_return std::unexpected(home.error());
    auto op = blocking([home = *home]() -> Answer {
      if (auto removed = remove_credentials(home); !removed) return std::unexpected(removed.error());
      return Value();
    });
    co_return co_await std::move(op);
  }
  auto home = credentials::credential_home(identifier);
  if (!home) co_return std::unexpected(home.error());
  Answer answer;
  // Returns without reaching the disconnect at the end, because reading credentials changes
  // nothing.
  if (name == "acp_credentials") {
    auto op = blocking([home = *home] { return acp_credentials(home); });
    co_return co_await std::move(op);
  }
  if (name == "save_api_base") {
    auto op = blocking([home = *home, url = *string_arg(args, "url")] { return save_api_base(home, url); });
    answer = co_await std::move(op);
  } else {
    // The active proxy settings are copied here, so the pool job works on its own snapshot and
    // does not touch the app state.
    const network::Settings proxy = app.states().state<network::NetworkState>().active;
    std::string secret = *string_arg(args, name == "save_api_key" ? "key" : "sessionToken");
    if (name == "save_api_key") {
      // The job carries the key as a SecretString of its own, independent of the local string that
      // is overwritten below.
      auto op = blocking([proxy, home = *home, key = sdk::config::SecretString(secret)] {
        return save_api_key(proxy, home, key.expose());
      });
      answer = co_await std::move(op);
    } else {
      auto op = blocking([proxy, home = *home, token = sdk::config::SecretString(secret)] {
        return mint_api_key(proxy, home, token.expose());
      });
      answer = co_await std::move(op);
    }
    std::fill(secret.begin(), secret.end(), '\0');
  }
  // Only a successful change ends sharing; after a rejected key or base the old credentials still
  // hold and the connection is kept.
  if (answer) mac_sharing::disconnect(app);
  co_return answer;
}

}  // namespace desktop::account
