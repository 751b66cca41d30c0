#pragma once
// Guidance texts from the agents API, put in front of every prompt of a session: one text per
// conversation kind ("DM", "MULTI") plus the hosted agent instructions ("AGENT"). A set-up fetches
// them once per session; prompts reuse them and never fetch.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "base/async/watch.hpp"

namespace bridge::capabilities {

inline constexpr std::size_t kGuidanceMaxBytes = 16384;

class Guidance {
 public:
  struct Config {
    std::string agents_base;  // no trailing slash, path ending in "/agents"
    std::string api_key;      // as set, untrimmed
    std::optional<std::filesystem::path> context_dir;
    bool debug = false;
  };

  // Mutable state, under `mutex_`; exposed read-only for tests through snapshot().
  struct State {
    struct Pending {
      std::uint64_t generation = 0;
      base::async::watch::Receiver<bool> watch;
    };
    std::optional<std::string> agent_instructions;
    std::string kind = "DM";
    std::map<std::string, std::string> texts;
    std::map<std::string, std::pair<std::optional<std::string>, std::uint64_t>> staged;
    std::map<std::string, std::uint64_t> generations;
    std::map<std::string, Pending> pending;
    std::uint64_t generation = 0;
    std::uint64_t cleared_generation = 0;
  };

  explicit Guidance(Config config);

  // Nothing (guidance off, silently) unless VRELL_AGENTS_API_BASE and VRELL_AGENTS_API_KEY are set
  // and not blank and the base is a valid agents base.
  static std::shared_ptr<Guidance> from_env();

  const Config& config() const { return config_; }

  // GET {agents_base}/base/{kind}; nothing on any failure (logged once as a warning).
  boost::asio::awaitable<std::optional<std::string>> fetch(std::string kind) const;
  // In debug mode: the context directory's "{kind}.md" replaces a fetched text when usable.
  std::string local_override(const std::string& kind, std::string fetched) const;

  // Fetches and stores the guidance of one session set-up (`session/new`, `session/load`,
  // `session/resume`).
  static boost::asio::awaitable<void> setup(std::shared_ptr<Guidance> self, base::json::Value request);
  // Puts the session's guidance at the head of `params.prompt`; true when it did. Waits while a
  // set-up of the session is still fetching.
  static boost::asio::awaitable<bool> compose(std::shared_ptr<Guidance> self, base::json::Value& request);
  // Completes a staged `session/new` set-up once the child's answer names the session.
  void response(const base::json::Value& entry);
  // Set-ups still running store nothing.
  void clear_pending();
  // Switches to room guidance ("MULTI") once; set-ups started before are discarded.
  void use_room_guidance();
  // Sets the kind before the interposer is shared (the worker pool's "MULTI" sessions).
  void set_kind(std::string kind);

  State snapshot() const;

 private:
  Config config_;
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace bridge::capabilities
