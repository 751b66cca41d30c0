// TelegramAdapter::send_file of 1 MiB and 16 MiB documents to the fake Bot API, against a raw POST
// of the same bytes through base/net to the same fake, in the same run (the fake only counts the
// bytes). Also the peak resident memory an upload adds over the file the caller holds.
//
//   build/bin/bench_telegram_upload [rounds]

#include <sys/resource.h>

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "adapters/telegram/adapter.hpp"
#include "base/net/http_client.hpp"
#include "../../tests/support/fake_telegram.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context ioc;
  auto future = asio::co_spawn(ioc, std::move(aw), asio::use_future);
  ioc.run();
  return future.get();
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string file_of(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  return bytes;
}

double send_document(const adapters::telegram::TelegramAdapter& bot, std::string bytes) {
  auto start = Clock::now();
  auto sent = run(bot.send_file(adapters::core::SendMessage{"v1:4242:7:", "", std::nullopt, std::nullopt}, "doc.bin",
                                std::move(bytes)));
  auto took = std::chrono::duration<double>(Clock::now() - start).count();
  if (!sent) {
    std::fprintf(stderr, "send_file failed: %s\n", sent.error().display().c_str());
    std::exit(1);
  }
  return took;
}

double raw_post(const std::string& url, std::string bytes) {
  auto start = Clock::now();
  auto answer = run([&]() -> asio::awaitable<bool> {
    base::net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.add("Content-Type", "application/octet-stream");
    request.body = std::move(bytes);
    base::net::HttpOptions options;  // named: GCC 12 mishandles a defaulted argument in co_await
    auto sent = co_await base::net::open(std::move(request), std::move(options));
    if (!sent) co_return false;
    auto body = co_await sent->read_to_end(1 << 20);
    co_return body.has_value() && sent->status() == 200;
  }());
  auto took = std::chrono::duration<double>(Clock::now() - start).count();
  if (!answer) {
    std::fprintf(stderr, "raw POST failed\n");
    std::exit(1);
  }
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  tests::support::FakeTelegram fake;
  fake.configure(R"({"parseForms":false,"documentChat":7})");
  fake.always("rawUpload", R"({"body":{"ok":true,"result":true}})");
  auto bot = run(adapters::telegram::TelegramAdapter::connect(fake.token(), fake.api_base()));
  if (!bot) {
    std::fprintf(stderr, "connect failed: %s\n", bot.error().display().c_str());
    return 1;
  }
  const std::string raw_url = fake.api_base() + "/bot" + fake.token() + "/rawUpload";
  // Warm both paths up (connections, the fake's JIT).
  send_document(*bot, file_of(64 * 1024));
  raw_post(raw_url, file_of(64 * 1024));

  // Memory first, while the peak is still low: the caller's 16 MiB file, then one upload of it.
  constexpr std::size_t kBig = 16u << 20;
  const long before_file = peak_kib();
  std::string held = file_of(kBig);
  const long with_file = peak_kib();
  send_document(*bot, std::move(held));
  const long after_send = peak_kib();
  std::printf("memory: 16 MiB send_file peak growth %.1f MiB over the start (%.2fx the file), %.1f MiB over the held file\n",
              (after_send - before_file) / 1024.0, (after_send - before_file) * 1024.0 / kBig,
              (after_send - with_file) / 1024.0);

  for (std::size_t size : {std::size_t(1) << 20, kBig}) {
    std::vector<double> adapter_times, raw_times;
    for (int i = 0; i < rounds; ++i) {
      // Alternate which goes first, so neither always meets a warmer fake.
      if (i % 2 == 0) {
        adapter_times.push_back(send_document(*bot, file_of(size)));
        raw_times.push_back(raw_post(raw_url, file_of(size)));
      } else {
        raw_times.push_back(raw_post(raw_url, file_of(size)));
        adapter_times.push_back(send_document(*bot, file_of(size)));
      }
    }
    const double mib = size / double(1 << 20);
    // The best round shows what each path can do on a busy machine; the median how it usually went.
    const double adapter_best = mib / *std::min_element(adapter_times.begin(), adapter_times.end());
    const double raw_best = mib / *std::min_element(raw_times.begin(), raw_times.end());
    const double adapter_median = mib / median(adapter_times);
    const double raw_median = mib / median(raw_times);
    std::printf("%5.0f MiB: send_file %7.1f MiB/s, raw POST %7.1f MiB/s, ratio %.2f (best of %d); median ratio %.2f\n",
                mib, adapter_best, raw_best, adapter_best / raw_best, rounds, adapter_median / raw_median);
  }
  return 0;
}
