#pragma once
// The backend HTTP client: bearer credential, status check, JSON decoding with descriptive errors,
// and an optional trace file of requests with secrets replaced and bodies left out.

#include <chrono>
#include <filesystem>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/net/headers.hpp"
#include "base/url/url.hpp"
#include "sdk/client/error.hpp"
#include "sdk/client/http.hpp"
#include "sdk/config/config.hpp"
#include "sdk/types/records.hpp"

namespace sdk::client {

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);

// The base's text without trailing '/', one '/', the path without leading '/'.
std::string endpoint(std::string_view base, std::string_view path);

class QuellanClient {
 public:
  // With the configuration's time-out, else 30 seconds.
  static std::expected<QuellanClient, QuellanError> new_with_product_api_base(config::ClientConfig config,
                                                                              base::url::Url product_api_base);
  static std::expected<QuellanClient, QuellanError> build(config::ClientConfig config,
                                                          std::optional<std::chrono::milliseconds> timeout,
                                                          base::url::Url product_api_base);
  static std::expected<QuellanClient, QuellanError> with_http_clients(config::ClientConfig config,
                                                                      base::url::Url product_api_base,
                                                                      HttpClients clients);

  const base::url::Url& agents_api_base() const { return agents_api_base_; }
  const base::url::Url& product_api_base() const { return product_api_base_; }
  const std::optional<std::string>& http_trace_file() const { return http_trace_file_; }
  const HttpClients& http_clients() const { return clients_; }
  std::string_view credential() const { return credential_.expose(); }

  // GET {agents API base}/deployments.
  std::expected<types::AgentCapacity, QuellanError> list_deployments(const types::DeploymentListFilters& filters) const;

  // One request with the bearer credential: status check, JSON parse, then `decode` of the value.
  // `body` is sent as JSON when present; `trace_value` is what the trace records of the request.
  template <class T, class Decode>
  std::expected<T, QuellanError> request_json(std::string_view operation, std::string_view method, std::string url,
                                              const std::optional<std::string>& body,
                                              const std::optional<base::json::Value>& trace_value,
                                              Decode&& decode) const {
    auto start = std::chrono::steady_clock::now();
    auto sent = send(method, url, body);
    std::expected<T, QuellanError> result = [&]() -> std::expected<T, QuellanError> {
      if (!sent) return std::unexpected(sent.error());
      if (sent->status < 200 || sent->status > 299) return std::unexpected(QuellanError::http_status(sent->status));
      auto value = parse_body(sent->body);
      if (!value) return std::unexpected(value.error());
      auto decoded = decode(*value);
      if (!decoded) return std::unexpected(decode_error(decoded.error(), *value));
      return std::move(*decoded);
    }();
    std::optional<unsigned> status;
    std::optional<base::net::Headers> headers;
    if (sent) {
      status = sent->status;
      headers = std::move(sent->headers);
    }
    record_http_trace(operation, method, url, trace_value, start, status, headers,
                      result ? nullptr : &result.error());
    return result;
  }

  // Appends one record of a finished request to the trace file, when one is configured. Never fails.
  void record_http_trace(std::string_view operation, std::string_view method, std::string_view url,
                         const std::optional<base::json::Value>& request,
                         std::chrono::steady_clock::time_point start, std::optional<unsigned> status,
                         const std::optional<base::net::Headers>& headers, const QuellanError* error) const;

 private:
  struct Sent {
    unsigned status = 0;
    base::net::Headers headers;  // the trace headers the response carried with visible-ASCII values
    std::string body;
  };
  // Only a failure to get a response is an error here.
  std::expected<Sent, QuellanError> send(std::string_view method, const std::string& url,
                                         const std::optional<std::string>& body) const;
  static std::expected<base::json::Value, QuellanError> parse_body(const std::string& body);
  static QuellanError decode_error(const std::string& error, const base::json::Value& value);

  QuellanClient() = default;

  base::url::Url agents_api_base_;
  base::url::Url product_api_base_;
  std::optional<std::string> http_trace_file_;
  HttpClients clients_;
  config::SecretString credential_;
};

// The request of create_api_key: the body's members, then where and how to send it.
struct KeyRequestOptions {
  std::vector<std::string> tags;
  std::string name;
  std::optional<std::string> duration;
  std::optional<std::string> expires_at;
  std::optional<std::string> product_api_base;
  std::optional<std::chrono::milliseconds> timeout;
};

// POST {product API base}/api/keys with the given bearer token; the answer must carry the secret.
std::expected<types::ApiKey, CreateApiKeyError> create_api_key(std::string_view bearer_token,
                                                               const KeyRequestOptions& options,
                                                               std::optional<HttpClients> clients = std::nullopt);

// The check of a typed-in key before it is stored, for the desktop: the trimmed key must list the
// deployments at the agents base discovered for `home` with `env`; only then is it saved there as
// VRELL_API_KEY. `connect` gives the HTTP clients and the product base for that agents base.
// Failures are display texts; nothing is stored after one.
struct KeyCheckConnection {
  HttpClients clients;
  base::url::Url product_api_base;
};
struct CheckedKey {
  base::url::Url agents_api_base;
  config::SecretString key;  // trimmed
};
std::expected<CheckedKey, std::string> check_and_save_api_key(
    std::string_view key, const config::EnvMap& env, const std::filesystem::path& home,
    const std::function<std::expected<KeyCheckConnection, std::string>(const base::url::Url&)>& connect);

// The trace's copy of a request value: members whose name, reduced to lower-case ASCII letters and
// digits, contains a credential word hold "<redacted>".
base::json::Value redact_request_value(const base::json::Value& value);

}  // namespace sdk::client
