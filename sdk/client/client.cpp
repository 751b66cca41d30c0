/*
 * Sends backend requests with a bearer credential, turns the JSON answers into typed results and
 * can record each request in a trace file. The factories all lead to with_http_clients, which
 * normalises the agents base before a client exists. A call then runs through request_json: send,
 * status check, parse_body, the caller's decode function and last record_http_trace, which sees
 * failures as well as successes. Requests leave the client's members unchanged; what they share is
 * the pair of HTTP clients and the trace file. The two free functions at the end build a
 * short-lived client around a token or key.
 */
#include "sdk/client/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/redact/redact.hpp"
#include "base/text/text.hpp"
#include "sdk/types/wording.hpp"

namespace sdk::client {

namespace {

namespace fs = std::filesystem;
using base::json::Value;

// send() copies just these response headers, so a header not named here does not reach the trace
// from there.
constexpr std::array<std::string_view, 4> kTraceHeaders = {"content-type", "content-length", "x-request-id",
                                                           "traceparent"};
// Compared with names already reduced to a-z and 0-9, so an entry with a capital, hyphen or
// underscore would never match.
constexpr std::array<std::string_view, 8> kRedactionWords = {"key",           "token",      "secret", "password",
                                                             "authorization", "credential", "auth",   "nsec"};
constexpr std::string_view kOmittedBody = "<omitted: may contain secrets>";
// Keeps a parse error short when the server answers with a long page instead of JSON.
constexpr std::size_t kBodyPrefixChars = 160;

// Rejects control bytes such as a newline, and every byte from 127 up, which covers all parts of a
// multi-byte UTF-8 character. An empty value passes, since all_of is true for no characters.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= 32 && b < 127) || b == '\t';
  });
}

// Reduces the name first so that spelling variants meet: "API-Key" and "api_key" both become
// "apikey", which contains "key". The test is for a substring and so leans towards hiding:
// "author" contains "auth" and is redacted too.
bool is_redacted_name(std::string_view name) {
  std::string reduced;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      reduced += c;
    } else if (c >= 'A' && c <= 'Z') {
      reduced += static_cast<char>(c - 'A' + 'a');
    }
  }
  return std::any_of(kRedactionWords.begin(), kRedactionWords.end(),
                     [&](std::string_view w) { return reduced.find(w) != std::string::npos; });
}

// Describes a value by its type, item count or field names, so that a decode error can tell what
// arrived without quoting the values. An object with members id and name gives "object with fields
// [id, name]".
std::string shape(const Value& v) {
  using base::json::Kind;
  switch (v.kind()) {
    case Kind::Array: return fmt::format("array of {} items", v.as_array().size());
    case Kind::Object: {
      std::string names;
      for (const auto& [k, value] : v.as_object()) {
        if (!names.empty()) names += ", ";
        names += k;
      }
      return "object with fields [" + names + "]";
    }
    case Kind::Null: return "JSON null";
    case Kind::Bool: return "JSON boolean";
    case Kind::Number: return "JSON number";
    case Kind::String: return "JSON string";
  }
  // Reached only if kind() yields a value outside the cases above.
  return "JSON null";
}

// Directories from `dir` upwards that do not exist yet, outermost last.
std::vector<fs::path> missing_dirs(fs::path dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // With only /a existing, /a/b/c yields /a/b/c and then /a/b. A relative x/y ends when its parent
  // becomes empty. The error_code overload does not throw on a file system error; a path that
  // can't be examined counts as missing.
  while (!dir.empty() && !fs::exists(dir, ec)) {
    missing.push_back(dir);
    // A root directory is its own parent, so without this check a root reported as missing would
    // loop forever.
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return missing;
}

}  // namespace

std::string endpoint(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/{}", base, path);
}

// Walks arrays and objects recursively and builds a new value, so the one passed in stays as it
// was. Detection goes by member name alone: a string under an ordinary name is copied unchanged.
base::json::Value redact_request_value(const base::json::Value& value) {
  if (const auto* a = value.if_array()) {
    base::json::Array out;
    out.reserve(a->size());
    for (const auto& item : *a) out.push_back(redact_request_value(item));
    return out;
  }
  if (const auto* o = value.if_object()) {
    base::json::Object out;
    for (const auto& [k, v] : *o) {
      // A matching name replaces the whole member, so an object or array beneath it is dropped
      // without being walked.
      out.set(k, is_redacted_name(k) ? Value(base::redact::kPlaceholder) : redact_request_value(v));
    }
    return out;
  }
  return value;
}

std::expected<QuellanClient, QuellanError> QuellanClient::new_with_product_api_base(config::ClientConfig config,
                                                                                    base::url::Url product_api_base) {
  // Read before config is moved from on the next line.
  auto timeout = config.timeout.value_or(kDefaultTimeout);
  return build(std::move(config), timeout, std::move(product_api_base));
}

// Takes an absent time-out literally, as no limit, where new_with_product_api_base would put in
// the default. config.timeout is not consulted.
std::expected<QuellanClient, QuellanError> QuellanClient::build(config::ClientConfig config,
                                                                std::optional<std::chrono::milliseconds> timeout,
                                                                base::url::Url product_api_base) {
  return with_http_clients(std::move(config), std::move(product_api_base), make_http_clients(timeout));
}

// config.timeout has no effect here: the limit is already fixed inside the clients passed in.
std::expected<QuellanClient, QuellanError> QuellanClient::with_http_clients(config::ClientConfig config,
                                                                            base::url::Url product_api_base,
                                                                            HttpClients clients) {
  // Treats the configured base as explicit, so its host is kept and just the path is completed. A
  // base already normalised comes out the same.
  auto agents = config::normalize_agents_base(config.agents_api_base.href(), true);
  if (!agents) return std::unexpected(QuellanError::invalid_response(std::string(config::message(agents.error()))));
  QuellanClient client;
  client.agents_api_base_ = std::move(*agents);
  client.product_api_base_ = std::move(product_api_base);
  client.http_trace_file_ = std::move(config.http_trace_file);
  client.clients_ = std::move(clients);
  client.credential_ = std::move(config.api_key);
  return client;
}

// Blocks the calling thread. A 404 or 500 still comes back as a Sent; request_json turns it into
// an error while keeping status and headers for the trace.
std::expected<QuellanClient::Sent, QuellanError> QuellanClient::send(std::string_view method, const std::string& url,
                                                                     const std::optional<std::string>& body) const {
  base::net::HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  request.headers.add("Authorization", fmt::format("Bearer {}", credential_.expose()));
  if (body) {
    request.headers.add("Content-Type", "application/json");
    request.body = *body;
  }
  auto response = clients_.blocking->send(std::move(request));
  if (!response) {
    // An oversized body means that the server did answer, so this is an invalid response and not a
    // transport failure. The trace has no status for it, because no Sent is returned.
    if (response.error().kind == base::net::NetErrorKind::BodyTooLarge) {
      return std::unexpected(QuellanError::invalid_response(response.error().message));
    }
    return std::unexpected(QuellanError::transport(response.error().message));
  }
  Sent sent;
  sent.status = response->status;
  // A header that is absent or not visible ASCII is left out silently, since it serves the trace
  // and not the result.
  for (std::string_view name : kTraceHeaders) {
    auto v = response->headers.get(name);
    if (v && visible_ascii(*v)) sent.headers.add(std::string(name), *v);
  }
  sent.body = std::move(response->body);
  return sent;
}

std::expected<base::json::Value, QuellanError> QuellanClient::parse_body(const std::string& body) {
  // Invalid UTF-8 is replaced before parsing, so the excerpt quoted in the error message is valid
  // text too.
  std::string text = base::text::from_utf8_lossy(body);
  auto value = base::json::parse(text);
  if (!value) {
    return std::unexpected(QuellanError::invalid_response(fmt::format(
        "{}; body starts with {}", value.error().message, base::text::truncate_chars(text, kBodyPrefixChars))));
  }
  return std::move(*value);
}

// Joins the decoder's complaint to the shape of the answer, for example "missing id; response was
// array of 3 items".
QuellanError QuellanClient::decode_error(const std::string& error, const base::json::Value& value) {
  return QuellanError::invalid_response(fmt::format("{}; response was {}", error, shape(value)));
}

std::expected<types::AgentCapacity, QuellanError> QuellanClient::list_deployments(
    const types::DeploymentListFilters& filters) const {
  // One JSON object serves twice: its string members become the query, and the whole object is the
  // request value for the trace.
  base::json::Value request = filters.to_value();
  base::url::QueryPairs query;
  for (const auto& [k, v] : request.as_object()) {
    // Members of another type, such as null, stay out of the query.
    if (const auto* s = v.if_string()) query.emplace_back(k, *s);
  }
  std::string url = endpoint(agents_api_base_.href(), "deployments");
  if (!query.empty()) url += "?" + base::url::form_urlencode_pairs(query);
  return request_json<types::AgentCapacity>("list_deployments", "GET", url, std::nullopt, request,
                                            [](const base::json::Value& v) { return types::read_agent_capacity(v); });
}

void QuellanClient::record_http_trace(std::string_view operation, std::string_view method, std::string_view url,
                                      const std::optional<base::json::Value>& request,
                                      std::chrono::steady_clock::time_point start, std::optional<unsigned> status,
                                      const std::optional<base::net::Headers>& headers,
                                      const QuellanError* error) const {
  // A client built without a trace file, as in create_api_key, stops here.
  if (!http_trace_file_) return;
  // The wall clock dates the record while the steady clock measures the duration, so a clock
  // adjustment during the request can't distort duration_ms. A time before 1970 would be negative
  // and is written as 0.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();

  base::json::Object response;
  // Null when no response was obtained, which tells such a failure from an HTTP error status.
  response.set("status", status ? Value(static_cast<std::uint64_t>(*status)) : Value());
  std::vector<std::pair<std::string, std::string>> recorded;
  if (headers) {
    for (const auto& h : *headers) recorded.emplace_back(base::text::to_lower_ascii(h.name), h.value);
  }
  // Sorted after lower-casing, so neither the spelling nor the order of the headers passed in
  // matters.
  std::sort(recorded.begin(), recorded.end());
  base::json::Object header_object;
  for (auto& [name, value] : recorded) header_object.set(name, value);
  response.set("headers", std::move(header_object));
  response.set("body", kOmittedBody);

  base::json::Object record;
  record.set("timestamp_unix_ms", static_cast<std::int64_t>(std::max<std::int64_t>(now_ms, 0)));
  record.set("pid", static_cast<std::int64_t>(::getpid()));
  record.set("operation", operation);
  record.set("method", method);
  // The query is cut off here; for list_deployments the same filters still appear under "request",
  // after redaction by name.
  record.set("url", base::redact::url_without_query(url));
  record.set("request", request ? redact_request_value(*request) : Value());
  record.set("response", std::move(response));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  record.set("duration_ms", static_cast<std::int64_t>(elapsed.count()));
  record.set("outcome", error ? error->outcome() : std::string_view("success"));
  // Operations with these prefixes have their error text withheld; "outcome" and the status still
  // show the failure.
  bool quiet = operation.starts_with("files.") || operation.starts_with("renders.");
  record.set("error", error && !quiet ? Value(error->display()) : Value());

  const fs::path path(*http_trace_file_);
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    // Only directories made here become private: an existing one may be shared (say /tmp).
    auto created = missing_dirs(parent);
    std::error_code ec;
    // missing_dirs has to run before this call: afterwards nothing would be missing and no new
    // directory would be made private.
    fs::create_directories(parent, ec);
    if (ec) return;
    for (const auto& dir : created) ::chmod(dir.c_str(), 0700);
  }
  // The mode given to open applies only to a file it creates, so fchmod sets it again for one that
  // already exists. O_APPEND puts each write at the current end of the file, even when another
  // process appends too. A failed open loses the record but leaves the request's result alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  // One write per record: records of concurrent requests never interleave.
  std::string line = base::json::write_compact(record) + "\n";
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

std::expected<types::ApiKey, CreateApiKeyError> create_api_key(std::string_view bearer_token,
                                                               const KeyRequestOptions& options,
                                                               std::optional<HttpClients> clients) {
  using Kind = CreateApiKeyError::Kind;
  // kind says which member is meaningful; the other one holds a filler value. MissingToken and
  // MissingSecret use neither.
  auto config_error = [](config::ConfigError e) { return std::unexpected(CreateApiKeyError{Kind::Config, {}, e}); };
  auto client_error = [](QuellanError e) {
    return std::unexpected(CreateApiKeyError{Kind::Client, std::move(e), config::ConfigError::InvalidApiBase});
  };
  std::string_view token = base::text::trim(bearer_token);
  if (token.empty()) return std::unexpected(CreateApiKeyError{Kind::MissingToken, {}, {}});

  // The product base comes from the options, else the process environment, else the config file,
  // else the production address. The first one set wins.
  std::string product_text;
  if (options.product_api_base) {
    product_text = *options.product_api_base;
  } else {
    config::EnvMap env = config::process_environment();
    if (auto v = config::set_value(env, "VRELL_API_BASE")) {
      product_text = *v;
    } else {
      std::optional<std::string> from_file;
      if (auto dir = config::config_dir_from_home(env, config::home_dir())) {
        // A config file that can't be loaded counts here as one without the setting, so the
        // production address applies.
        if (auto values = config::load_kv_file(*dir / config::kConfigFileName)) {
          from_file = config::set_value(*values, "VRELL_API_BASE");
        }
      }
      product_text = from_file.value_or(config::production_product_api());
    }
  }
  auto product = base::url::Url::parse(product_text);
  if (!product) return config_error(config::ConfigError::InvalidApiBase);
  auto agents = config::normalize_agents_base(product_text, false);
  if (!agents) return config_error(agents.error());

  // No trace file is passed, so this request leaves no trace record.
  config::ClientConfig cfg{std::move(*agents), std::nullopt, options.timeout, config::SecretString(token)};
  HttpClients pair = clients ? std::move(*clients) : make_http_clients(options.timeout);
  // product is copied and not moved, because the request URL below still needs it.
  auto client = QuellanClient::with_http_clients(std::move(cfg), *product, std::move(pair));
  if (!client) return client_error(client.error());

  types::CreateApiKeyRequest body{options.name, options.tags, options.duration, options.expires_at};
  base::json::Value body_value = body.to_value();
  auto key = client->request_json<types::ApiKey>(
      "create_api_key", "POST", endpoint(product->href(), "api/keys"), base::json::write_compact(body_value),
      body_value, [](const base::json::Value& v) { return types::read_api_key(v); });
  if (!key) return client_error(key.error());
  // An answer can have a 2xx status and decode well yet lack the secret; a blank one counts as
  // lacking.
  if (!key->api_key || base::text::trim(*key->api_key).empty()) {
    return std::unexpected(CreateApiKeyError{Kind::MissingSecret, {}, {}});
  }
  return std::move(*key);
}

std::expected<CheckedKey, std::string> check_and_save_api_key(
    std::string_view key, const config::EnvMap& env, const std::filesystem::path& home,
    const std::function<std::expected<KeyCheckConnection, std::string>(const base::url::Url&)>& connect) {
  std::string_view trimmed = base::text::trim(key);
  if (trimmed.empty()) return std::unexpected(std::string("API key is empty"));
  // Must precede connect, which receives this base.
  auto agents = config::discover_agents_api_base_from_config_dir(env, home);
  if (!agents) return std::unexpected(std::string(config::message(agents.error())));
  auto connection = connect(*agents);
  if (!connection) return std::unexpected(std::move(connection.error()));
  config::ClientConfig cfg{*agents, std::nullopt, std::nullopt, config::SecretString(trimmed)};
  auto client = QuellanClient::with_http_clients(std::move(cfg), std::move(connection->product_api_base),
                                                 std::move(connection->clients));
  if (!client) return std::unexpected(client.error().display());
  // The list itself is discarded; what counts is that the request succeeded with this key.
  if (auto listed = client->list_deployments(types::DeploymentListFilters{}); !listed) {
    return std::unexpected(listed.error().display());
  }
  // Saving comes last, so a key that fails the check does not replace one already stored.
  if (auto saved = config::save_api_key(home, trimmed); !saved) {
    return std::unexpected(std::string(config::message(saved.error())));
  }
  return CheckedKey{std::move(*agents), config::SecretString(trimmed)};
}

}  // namespace sdk::client
