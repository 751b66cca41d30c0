#pragma once
// The room admission gate: the client of the backend's room-admission classifier. Configured once
// from the environment (mode, endpoint, key), it asks the classifier whether a room message needs
// an answer from the agent now, through one kept-alive HTTP client, behind a circuit breaker that
// stops calling a failing service for a while. It fails open: without a usable probability the
// message is answered.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/once_cell.hpp"
#include "base/json/value.hpp"
#include "bridge/room_gate/history.hpp"

namespace base::net {
class HttpClient;
}

namespace bridge::room_gate {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kTarget = "vrell_acp::transport::workers::room_gate";
inline constexpr std::size_t kResponseLimit = 65'536;

enum class Mode { Shadow, Enforce };
std::string_view mode_name(Mode mode);

// The fixed classifier URLs (https://{agents API host}/v1/ordovin).
std::string production_classifier_url();
std::string development_classifier_url();

// Time limits of the gate; tests shrink them through VRELL_ACP_TEST_DURATIONS
// (`room_breaker_open`, `room_connect_timeout`, `room_request_timeout`, milliseconds).
struct GateDurations {
  std::chrono::milliseconds breaker_open{60'000};
  std::chrono::milliseconds connect_timeout{200};
  std::chrono::milliseconds request_timeout{3'000};
  static GateDurations from_env();
};

// Consecutive failures open the breaker; while open no call is made; after the open period one
// trial call runs while every other decision skips.
struct Breaker {
  std::optional<Clock::time_point> open_until;
  std::uint64_t generation = 0;
  bool probing = false;
  std::uint8_t failures = 0;

  // The generation the call belongs to, or nothing when the call is skipped.
  std::optional<std::uint64_t> admit(Clock::time_point start);
  void record(std::uint64_t generation, bool success, Clock::time_point now, std::chrono::milliseconds open_period);
};

// Why a decision came out as it did.
enum class Reason { Score, Overflow, Kickoff, StateSize, Breaker, Timeout, Transport, Http, ResponseSize, Json, Answer };
std::string_view reason_name(Reason reason);

// The part of a decision that may call the classifier, and what the decision record reports of it.
struct Asked {
  Clock::time_point start;
  Reason reason = Reason::Score;
  std::optional<double> p;
  double line = 0.5;
  std::optional<std::uint16_t> http;
  std::optional<double> label_mass;
  std::size_t earlier = 0;
  std::optional<std::string> request_model;
  std::optional<std::string> method;
  bool authenticated = false;
  std::optional<std::string> response_model;

  // Held back when a score fell strictly below the line.
  bool holds() const { return reason == Reason::Score && p && *p < line; }
};

// Whether a message is answered, and the reason its record gives.
struct Decision {
  bool admit = true;
  Reason reason = Reason::Score;
};

// The end of a decision, run under the lock that guards `held`: a message the score holds back is
// pushed onto the held list, or answered after all ("overflow") when the list has no room.
Decision settle(const Asked& asked, Held& held, const base::json::Value& message);

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  // Raw environment values: nothing when unset; bytes as set otherwise.
  using Lookup = std::function<std::optional<std::string>(std::string_view)>;

  // No gate when admission is off, the endpoint is not acceptable or its client cannot be built.
  static std::shared_ptr<Gate> from_env();
  static std::shared_ptr<Gate> from_lookup(const Lookup& lookup, GateDurations durations = {});

  ~Gate();

  Mode mode() const { return mode_; }
  const std::string& endpoint() const { return endpoint_; }
  bool has_key() const { return key_.has_value(); }
  // The bearer key itself, for the configuration tests only; never log it.
  const std::optional<std::string>& key_for_tests() const { return key_; }
  const base::net::HttpClient& client() const { return *client_; }
  // Drops the kept connection; call before the io_context that opened it goes.
  void close_idle() const;
  const GateDurations& durations() const { return durations_; }
  // A copy of the breaker (tests, diagnostics).
  Breaker breaker() const;

  // The one warm-up: a HEAD to the endpoint; later callers return at once.
  boost::asio::awaitable<void> warm();

  // Steps up to the breaker's record: whether to call, the call and the reading of its answer.
  boost::asio::awaitable<Asked> ask(const base::json::Value& message, const Lines& earlier);

  // The decision record ("room admission", event "decision").
  void log_decision(const Asked& asked, Reason reason, const base::json::Value& message, std::string_view session,
                    std::size_t held, bool admit) const;

 private:
  Gate() = default;
  // Reports a call's outcome to the breaker once; a call dropped before reporting counts as failed.
  class Trial;

  Mode mode_ = Mode::Enforce;
  std::string endpoint_;
  std::optional<std::string> key_;
  bool development_ = false;
  bool record_url_ = false;
  GateDurations durations_;
  std::unique_ptr<base::net::HttpClient> client_;
  mutable std::mutex breaker_mutex_;
  Breaker breaker_;
  base::async::OnceCell<bool> warmed_;
};

}  // namespace bridge::room_gate
