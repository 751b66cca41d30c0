#pragma once
// Bounded reading of the relay's HTTP answers and the media rules: the allowed media types and
// sizes that the chat bridge applies to downloads and uploads. The connector's media operations
// themselves (query, Blossom authorisation, upload, media URL, relay key) are MirelAdapter's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/net/http_client.hpp"

namespace adapters::mirel::media {

inline constexpr std::size_t kQueryLimit = 10'000'000;
inline constexpr std::size_t kDescriptorLimit = 65'536;
inline constexpr std::size_t kInfoLimit = 65'536;
inline constexpr std::uint64_t kMediaLimit = 7'496'928;

// The body of a 2xx answer, at most `limit` bytes (Content-Length first, then chunk by chunk).
// "relay HTTP request failed ({status})", "relay response exceeds size limit".
boost::asio::awaitable<base::Result<std::string>> bounded_body(base::net::HttpResponseStream& response,
                                                               std::size_t limit);

// "unsupported Mirel media MIME" unless one of image/png, image/gif, image/jpeg, image/webp,
// video/mp4 (exactly).
base::Result<void> check_mime(std::string_view mime);
// check_mime, then 1 to 7,496,928 bytes ("empty or oversized media (native pipe limit)").
base::Result<void> check_media(std::uint64_t size, std::string_view mime);

// Sends one request through the connector's client (its kept connections) with the given limit,
// after a debug trace whose URL and headers went through base::redact.
boost::asio::awaitable<base::Result<base::net::HttpResponseStream>> send(base::net::HttpRequest request,
                                                                         const base::net::HttpClient& client,
                                                                         std::chrono::milliseconds limit);

}  // namespace adapters::mirel::media
