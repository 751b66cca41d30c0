// One backend call at a time through the SDK's backend client (QuellanClient::list_deployments on
// its blocking client) to a local TLS server: `bench_backend_call URL N kept|fresh` prints one JSON
// line of per-call times in microseconds ({"p50":..,"p99":..,"connections":..}).
//   kept   the client as shipped: one client, its connection kept between calls;
//   fresh  a new connection per call, as the client used to send: a fresh io_context and a
//          one-shot fetch (TCP and TLS handshake, trust store loaded) and the same JSON parse.
// run.mjs drives it against Node's https with keepAlive on the same server.
// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json/json.hpp"
#include "base/net/http_client.hpp"
#include "sdk/client/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

bool fresh_call(const std::string& url) {
  boost::asio::io_context context;
  base::net::HttpRequest request;
  request.url = url;
  request.headers.add("Authorization", "Bearer sk-bench");
  base::net::HttpOptions options;
  options.timeout = std::chrono::seconds(30);
  auto future = boost::asio::co_spawn(context, base::net::fetch(std::move(request), options), boost::asio::use_future);
  context.run();
  auto response = future.get();
  return response && response->status == 200 && base::json::parse(response->body).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_backend_call BASE_URL N kept|fresh\n");
    return 2;
  }
  const std::string base = argv[1];
  const int n = std::stoi(argv[2]);
  const bool kept = std::string(argv[3]) == "kept";

  sdk::config::ClientConfig config{*base::url::Url::parse(base + "/agents"), std::nullopt, std::nullopt,
                                   sdk::config::SecretString("sk-bench")};
  auto client = sdk::client::QuellanClient::new_with_product_api_base(config, *base::url::Url::parse(base));
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().display().c_str());
    return 1;
  }
  const std::string url = base + "/agents/deployments";
  auto call = [&] {
    if (kept) return client->list_deployments({}).has_value();
    return fresh_call(url);
  };
  for (int i = 0; i < 20; ++i)
    if (!call()) {
      std::fprintf(stderr, "warm-up call failed\n");
      return 1;
    }
  std::vector<double> times;
  times.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    if (!call()) {
      std::fprintf(stderr, "call %d failed\n", i);
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::printf("{\"p50\":%.1f,\"p99\":%.1f,\"connections\":%llu}\n", percentile(times, 0.5), percentile(times, 0.99),
              static_cast<unsigned long long>(kept ? client->http_clients().blocking->connections_opened() : n + 20));
  return 0;
}
