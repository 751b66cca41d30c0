#pragma once
// Shared by the Slack tests: run a coroutine to completion, and an adapter connected to a fake.

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "adapters/slack/adapter.hpp"
#include "tests/support/fake_slack.hpp"

namespace slack_test {

namespace asio = boost::asio;

template <class T>
asio::awaitable<void> store(asio::awaitable<T> aw, std::optional<T>* out) {
  out->emplace(co_await std::move(aw));
}

// Runs the coroutine on a fresh io_context until everything on it is done.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context ioc;
  std::optional<T> out;
  auto future = asio::co_spawn(ioc, store(std::move(aw), &out), asio::use_future);
  ioc.run();
  future.get();
  return std::move(*out);
}

inline adapters::slack::Durations quick() {
  adapters::slack::Durations d;
  d.request_timeout = std::chrono::seconds(20);
  d.connect_timeout = std::chrono::seconds(20);
  d.write_limit = std::chrono::seconds(10);
  d.backoff_unit = std::chrono::milliseconds(100);
  d.rate_limit_floor = std::chrono::milliseconds(100);
  return d;
}

inline adapters::slack::SlackAdapter connected(const tests::support::FakeSlack& fake,
                                               adapters::slack::Durations durations = quick()) {
  auto adapter = run(adapters::slack::SlackAdapter::connect("xoxb-token", fake.api_base(), durations));
  if (!adapter) throw std::runtime_error("connect failed: " + adapter.error().display());
  return std::move(*adapter);
}

inline adapters::core::Error failed(std::string text) { return adapters::core::Error::failed(std::move(text)); }

}  // namespace slack_test
