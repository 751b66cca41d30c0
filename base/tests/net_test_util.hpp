#pragma once
// Helpers for the network tests: run a coroutine to completion, temp dirs, child processes.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace net_test {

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

inline std::filesystem::path temp_dir(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("vrell-" + name + "-XXXXXX")).string();
  char* made = ::mkdtemp(pattern.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  return made;
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace net_test
