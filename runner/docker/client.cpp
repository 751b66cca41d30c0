#include "runner/docker/client.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/net/http_client.hpp"

namespace runner::docker {
namespace {

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string encode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (unreserved(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The daemon's error answer carries its text in `message`.
std::string answer_text(const std::string& body) {
  if (auto value = base::json::parse(body)) {
    if (const auto* message = value->find("message"); message != nullptr && message->is_string()) {
      return message->as_string();
    }
  }
  std::string_view text = body;
  if (text.size() > 512) text = text.substr(0, 512);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string path_segment(std::string_view text) { return encode(text, ""); }
std::string image_path(std::string_view reference) { return encode(reference, "/:@"); }

boost::asio::awaitable<std::expected<ApiReply, ApiError>> Client::call(std::string method, std::string target,
                                                                       base::net::Headers headers, std::string body,
                                                                       std::optional<std::chrono::milliseconds> limit) const {
  base::net::HttpOptions options;
  options.timeout = limit ? std::min(*limit, timeout_) : timeout_;
  options.proxy_from_environment = false;
  std::string origin;
  if (endpoint_.kind == Endpoint::Kind::Unix) {
    options.unix_path = endpoint_.unix_path;
    origin = "http://localhost";
  } else if (endpoint_.host.find(':') != std::string::npos) {
    origin = fmt::format("http://[{}]:{}", endpoint_.host, endpoint_.port);
  } else {
    origin = fmt::format("http://{}:{}", endpoint_.host, endpoint_.port);
  }
  if (!body.empty() && !headers.contains("Content-Type")) headers.set("Content-Type", "application/json");
  base::net::HttpRequest request{.method = std::move(method),
                                 .url = origin + std::string(kApiVersion) + target,
                                 .headers = std::move(headers),
                                 .body = std::move(body)};
  auto sent = base::net::fetch(std::move(request), std::move(options));
  auto reply = co_await std::move(sent);
  if (!reply) {
    const bool timed_out = reply.error().kind == base::net::NetErrorKind::Timeout;
    co_return std::unexpected(ApiError{reply.error().to_error(), 0, timed_out});
  }
  if (reply->status < 200 || reply->status >= 300) {
    base::Error error(fmt::format("docker daemon answered {}: {}", reply->status, answer_text(reply->body)));
    co_return std::unexpected(ApiError{std::move(error), reply->status, false});
  }
  co_return ApiReply{reply->status, std::move(reply->body)};
}

}  // namespace runner::docker
