// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/room_gate/gate.hpp"

#include <charconv>
#include <cstdlib>

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/net/http_client.hpp"
#include "base/text/text.hpp"
#include "base/url/url.hpp"
#include "bridge/context/agents_base.hpp"
#include "bridge/room_gate/request.hpp"
#include "sdk/config/config.hpp"

namespace bridge::room_gate {

namespace {

using base::json::Value;

// Shared by the two fixed URLs and by the endpoint built from the API base, so a default endpoint
// on either fixed host matches the comparison in from_lookup.
constexpr std::string_view kClassifierPath = "/v1/ordovin";

// Passes null through, so lookups nest as in member(member(v, "a"), "b") and a missing or
// non-object step ends in null.
const Value* member(const Value* v, std::string_view key) { return v && v->is_object() ? v->find(key) : nullptr; }

// Treats a value that is not valid UTF-8 as if the variable were unset.
std::optional<std::string> unicode(const Gate::Lookup& lookup, std::string_view name) {
  auto value = lookup(name);
  if (!value || !base::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Accepts only literal loopback addresses. A name such as "localhost" returns false, so
// from_lookup then demands one of the fixed classifier URLs.
bool loopback_ip(const base::url::Url& url) {
  const std::string& host = url.host();
  if (host == "[::1]") return true;
  // WHATWG serialises every IPv4 form as four dotted decimals.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t at = 0;
  while (at <= host.size()) {
    const std::size_t dot = std::min(host.find('.', at), host.size());
    const std::string_view part(host.data() + at, dot - at);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The end check refuses digits followed by other text, so a host name like "127.example.com"
    // fails at its second part.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || n > 255) return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

// Bounds what a reply can put into the decision record. An unfit name is left out of the record
// and does not fail the call.
bool response_model_ok(const std::string& model) {
  if (model.empty() || model.size() > 128) return false;
  for (char c : model) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                    c == '/' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string_view mode_name(Mode mode) { return mode == Mode::Shadow ? "shadow" : "enforce"; }

std::string production_classifier_url() {
  return "https://" + std::string(sdk::config::kProductionApiHost) + std::string(kClassifierPath);
}

std::string development_classifier_url() {
  return "https://" + std::string(sdk::config::kDevelopmentApiHost) + std::string(kClassifierPath);
}

// Reads items such as "room_connect_timeout=50,room_breaker_open=100". An unknown name or a
// malformed or negative number leaves the default in place, zero is accepted, and the last of
// repeated names wins.
GateDurations GateDurations::from_env() {
  GateDurations out;
  const char* env = std::getenv("VRELL_ACP_TEST_DURATIONS");
  std::string_view text = env ? env : "";
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    // Moves on to the rest before any `continue` below; otherwise a malformed item would be read
    // again without end.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = item.substr(0, eq);
    const auto number = item.substr(eq + 1);
    long long ms = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
    // The whole text must be a number, so "50ms" is skipped rather than read as 50.
    if (ec != std::errc() || end != number.data() + number.size() || ms < 0) continue;
    const std::chrono::milliseconds value{ms};
    if (name == "room_breaker_open") out.breaker_open = value;
    else if (name == "room_connect_timeout") out.connect_timeout = value;
    else if (name == "room_request_timeout") out.request_timeout = value;
  }
  return out;
}

std::string_view reason_name(Reason reason) {
  switch (reason) {
    case Reason::Score: return "score";
    case Reason::Overflow: return "overflow";
    case Reason::Kickoff: return "kickoff";
    case Reason::StateSize: return "state_size";
    case Reason::Breaker: return "breaker";
    case Reason::Timeout: return "timeout";
    case Reason::Transport: return "transport";
    case Reason::Http: return "http";
    case Reason::ResponseSize: return "response_size";
    case Reason::Json: return "json";
    case Reason::Answer: return "answer";
  }
  return "answer";
}

// Only a usable score below the line can hold a message back: with a line of 0.5, p = 0.3 is held
// and p = 0.5 is answered. Every failure or skip is answered under its own reason, because holds()
// needs Reason::Score.
Decision settle(const Asked& asked, Held& held, const Value& message) {
  if (!asked.holds()) return Decision{true, asked.reason};
  if (held.push_if_fits(message)) return Decision{false, asked.reason};
  return Decision{true, Reason::Overflow};
}

// ---------------------------------------------------------------- breaker

std::optional<std::uint64_t> Breaker::admit(Clock::time_point start) {
  // A trial call is still out, so other decisions skip until record() clears the flag.
  if (probing) return std::nullopt;
  if (open_until && start < *open_until) return std::nullopt;
  // With the breaker closed, open_until is empty and calls run side by side. Once an open period
  // has passed it is still set, so this caller becomes the single trial; its success is what
  // clears open_until.
  probing = open_until.has_value();
  return generation;
}

void Breaker::record(std::uint64_t call_generation, bool success, Clock::time_point now,
                     std::chrono::milliseconds open_period) {
  // Drops results of calls admitted before the breaker last opened. If four calls of generation 0
  // fail together, the third opens the breaker and moves it to generation 1, and the fourth then
  // neither extends the open period nor ends a running trial.
  if (call_generation != generation) return;
  if (success) {
    if (probing) base::log::info(kTarget, "room admission breaker closed");
    // A success clears the count, so only failures in a row add up to three.
    failures = 0;
    open_until.reset();
  } else {
    if (failures < 3) ++failures;
    // The count stays at 3 while open, so a single failed trial lands here again and starts a new
    // open period at once, without needing three more failures.
    if (failures >= 3) {
      failures = 3;
      ++generation;
      open_until = now + open_period;
      base::log::warn(kTarget, "room admission breaker opened");
    }
  }
  probing = false;
}

// ---------------------------------------------------------------- configuration

std::shared_ptr<Gate> Gate::from_env() {
  // The name is copied into a std::string because getenv needs a terminating NUL, which a
  // string_view does not promise.
  return from_lookup(
      [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      },
      GateDurations::from_env());
}

// Settles the mode first, then the endpoint, then the key, and builds the client last. A null
// result means there is no gate. An endpoint is either a loopback address, which gets no key, or a
// fixed classifier URL that shares its origin with the configured API base.
std::shared_ptr<Gate> Gate::from_lookup(const Lookup& lookup, GateDurations durations) {
  Mode mode = Mode::Enforce;
  // The match is exact: "OFF" or an empty value warns and enforces.
  if (auto raw = lookup("VRELL_ACP_ROOM_ADMISSION")) {
    if (*raw == "off") return nullptr;
    if (*raw == "shadow") {
      mode = Mode::Shadow;
    } else if (*raw != "enforce") {
      base::log::warn(kTarget, "invalid room admission mode; using enforce");
    }
  }
  auto invalid = [] {
    base::log::warn(kTarget, "invalid room admission endpoint");
    return std::shared_ptr<Gate>();
  };
  std::optional<base::url::Url> base;
  // An unusable base is not an error yet, since a loopback endpoint works without one; the trusted
  // path below refuses to go on without it.
  if (auto text = unicode(lookup, "VRELL_AGENTS_API_BASE")) {
    if (auto parsed = context::product_origin(*text)) base = std::move(*parsed);
  }
  std::optional<base::url::Url> endpoint;
  bool trusted = false;
  // An explicit URL that is set but unusable gives no gate; it does not fall back to the API base.
  if (auto raw = lookup("VRELL_ACP_ROOM_ADMISSION_URL")) {
    if (!base::text::is_valid_utf8(*raw)) return invalid();
    auto parsed = context::product_origin(*raw);
    if (!parsed) return invalid();
    endpoint = std::move(*parsed);
    if (!loopback_ip(*endpoint)) trusted = true;
  } else {
    if (!base) return invalid();
    endpoint = *base;
    endpoint->set_path(kClassifierPath);
    trusted = true;
  }
  const std::string href = endpoint->href();
  if (trusted) {
    // The whole href must match, and the base must share its origin. A production base combined
    // with the development classifier URL is refused, so the key set for one host is not sent to
    // the other.
    const bool known = href == production_classifier_url() || href == development_classifier_url();
    if (!known || !base || base->origin() != endpoint->origin()) return invalid();
  }
  // The constructor is private, which rules out make_shared. The gate must still be owned by a
  // shared_ptr, because warm() and ask() call shared_from_this().
  std::shared_ptr<Gate> gate(new Gate());
  gate->mode_ = mode;
  gate->endpoint_ = href;
  gate->development_ = href == development_classifier_url();
  // A loopback endpoint stays out of the decision record.
  gate->record_url_ = endpoint->host() == sdk::config::kProductionApiHost ||
                      endpoint->host() == sdk::config::kDevelopmentApiHost;
  gate->durations_ = durations;
  // The agents key wins, and the separate admission key is consulted only for the development
  // endpoint. With neither, the gate is still built and sends its requests without an
  // Authorization header.
  if (trusted) {
    if (auto key = unicode(lookup, "VRELL_AGENTS_API_KEY")) {
      gate->key_ = std::move(*key);
    } else if (gate->development_) {
      if (auto dev = unicode(lookup, "VRELL_ACP_ROOM_ADMISSION_KEY")) gate->key_ = std::move(*dev);
    }
  }
  base::net::HttpOptions options;
  options.timeout = durations.request_timeout;
  options.connect_timeout = durations.connect_timeout;
  // Without redirects or an environment proxy, the request and its key go to the endpoint checked
  // above.
  options.max_redirects = 0;
  options.proxy_from_environment = false;
  options.body_limit = kResponseLimit;
  gate->client_ = std::make_unique<base::net::HttpClient>(std::move(options), 1);
  return gate;
}

// Defined here because the header only forward-declares HttpClient, and destroying the unique_ptr
// needs the complete type.
Gate::~Gate() = default;

void Gate::close_idle() const { client_->close_idle(); }

Breaker Gate::breaker() const {
  std::lock_guard lock(breaker_mutex_);
  return breaker_;
}

// ---------------------------------------------------------------- warm-up

namespace {

// Takes the shared_ptr by value so that the coroutine frame keeps the gate alive while the request
// is out. It yields true even on failure, so the once cell is filled and the HEAD is not repeated;
// the response status is not looked at.
boost::asio::awaitable<bool> warm_attempt(std::shared_ptr<Gate> gate) {
  base::net::HttpRequest head;
  head.method = "HEAD";
  head.url = gate->endpoint();
  auto opened = co_await gate->client().open(std::move(head));
  if (!opened) base::log::debug(kTarget, "room admission warm-up failed", {{"error", opened.error().message}});
  co_return true;
}

}  // namespace

// ask() awaits this before its POST, so the first call bears the cost if nobody warmed the gate
// earlier. The result is dropped: after a failed warm-up the POST still goes out and reports its
// own outcome.
boost::asio::awaitable<void> Gate::warm() {
  auto self = shared_from_this();
  auto init = [self] { return warm_attempt(self); };
  auto op = warmed_.get_or_init(init);
  (void)co_await std::move(op);
}

// ---------------------------------------------------------------- a decision's call

class Gate::Trial {
 public:
  Trial(std::shared_ptr<Gate> gate, std::uint64_t generation) : gate_(std::move(gate)), generation_(generation) {}
  // A copy would report the same call a second time from its own destructor.
  Trial(const Trial&) = delete;
  Trial& operator=(const Trial&) = delete;
  // Covers a coroutine that is destroyed or left by an exception before it reports. Without this,
  // a dropped trial call would leave `probing` set and the breaker would refuse every later call.
  ~Trial() {
    if (!reported_) report(false);
  }
  void report(bool success) {
    reported_ = true;
    std::lock_guard lock(gate_->breaker_mutex_);
    gate_->breaker_.record(generation_, success, Clock::now(), gate_->durations_.breaker_open);
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::uint64_t generation_;
  bool reported_ = false;
};

// Makes the checks that need no call first, then asks the breaker, then sends. The kickoff and
// size exits come before admit(), so they neither use up the trial slot nor count as failures.
// Each exit other than a score leaves p unset, and settle() then answers the message.
boost::asio::awaitable<Asked> Gate::ask(const Value& message, const Lines& earlier) {
  Asked asked;
  // Serves both as the breaker's notion of now and as the start of the logged latency.
  asked.start = Clock::now();
  asked.line = threshold(message);
  // Only the JSON value true counts; a string "true" does not.
  if (const Value* kickoff = member(&message, "kickoff"); kickoff && *kickoff == Value(true)) {
    asked.reason = Reason::Kickoff;
    co_return asked;
  }
  const std::string model = development_ ? "k7-lite" : "decision";
  auto body = request(message, earlier, model);
  if (!body) {
    asked.reason = Reason::StateSize;
    co_return asked;
  }
  asked.request_model = model;
  std::optional<std::uint64_t> generation;
  {
    // The lock ends with this block, before any co_await, since a coroutine must not stay
    // suspended while holding a mutex other threads need.
    std::lock_guard lock(breaker_mutex_);
    generation = breaker_.admit(asked.start);
  }
  if (!generation) {
    asked.reason = Reason::Breaker;
    co_return asked;
  }
  // Follows admission with no suspension in between, so every admitted call has an owner that
  // reports its outcome.
  Trial trial(shared_from_this(), *generation);
  // Counts the lines in the body being sent rather than those passed in.
  const Value* sent = member(member(&*body, "state"), "earlier_messages");
  asked.earlier = sent && sent->is_array() ? sent->as_array().size() : 0;
  asked.method = "POST";
  asked.authenticated = key_.has_value();
  co_await warm();

  base::net::HttpRequest post;
  post.method = "POST";
  post.url = endpoint_;
  post.headers.add("Content-Type", "application/json");
  if (key_) post.headers.add("Authorization", "Bearer " + *key_);
  post.body = base::json::write_compact(*body);
  // Frees the JSON tree before the network waits. `sent` points into it and must not be used from
  // here on.
  body.reset();
  // Records the reason and tells the breaker at once. Whatever was already noted, such as the HTTP
  // status, stays in the returned copy.
  auto failed = [&](Reason reason) {
    asked.reason = reason;
    trial.report(false);
    return asked;
  };
  auto opened = co_await client_->open(std::move(post));
  if (!opened) {
    co_return failed(opened.error().kind == base::net::NetErrorKind::Timeout ? Reason::Timeout : Reason::Transport);
  }
  asked.http = static_cast<std::uint16_t>(opened->status());
  if (opened->status() < 200 || opened->status() > 299) co_return failed(Reason::Http);
  std::string reply;
  // An empty chunk marks the end of the body.
  for (;;) {
    auto chunk = co_await opened->read_chunk();
    if (!chunk) {
      co_return failed(chunk.error().kind == base::net::NetErrorKind::Timeout ? Reason::Timeout : Reason::Transport);
    }
    if (chunk->empty()) break;
    // Compares with the room left, which cannot wrap because reply stays within the limit: with
    // 65,000 bytes read, 536 remain and a chunk of 537 fails.
    if (chunk->size() > kResponseLimit - reply.size()) co_return failed(Reason::ResponseSize);
    reply += *chunk;
  }
  auto parsed = base::json::parse(reply);
  if (!parsed) co_return failed(Reason::Json);
  // The model and label mass serve only the record. They are read before the answer is checked, so
  // a reply without a usable answer still logs them.
  if (const Value* m = member(&*parsed, "model"); m && m->is_string() && response_model_ok(m->as_string())) {
    asked.response_model = m->as_string();
  }
  if (const Value* mass = member(member(member(&*parsed, "diagnostics"), "answer_now"), "label_mass");
      mass && mass->is_number()) {
    asked.label_mass = mass->as_number().as_double();
  }
  const Value* answer = member(member(&*parsed, "answers"), "answer_now");
  std::optional<double> p = answer ? probability(*answer) : std::nullopt;
  if (!p) co_return failed(Reason::Answer);
  asked.p = p;
  asked.reason = Reason::Score;
  // The breaker counts any readable probability as a success, whichever side of the line it falls
  // on.
  trial.report(true);
  co_return asked;
}

// Takes the reason apart from `asked` because settle() can turn a score into an overflow. Optional
// fields appear only when set, so a skipped call shows no method or HTTP status.
void Gate::log_decision(const Asked& asked, Reason reason, const Value& message, std::string_view session,
                        std::size_t held, bool admit) const {
  std::vector<base::log::Field> fields;
  // Room for every field below, optional ones included; raise it when adding one.
  fields.reserve(25);
  fields.emplace_back("event", "decision");
  fields.emplace_back("mode", mode_name(mode_));
  fields.emplace_back("session", session);
  const Value* agent = member(&message, "recipientAgentId");
  fields.emplace_back("agent", agent && agent->is_string() ? agent->as_string() : std::string());
  if (const Value* id = member(&message, "messageId"); id && id->is_string()) fields.emplace_back("message_id", id->as_string());
  if (auto seq = seq_of(message)) fields.emplace_back("seq", *seq);
  fields.emplace_back("reason", reason_name(reason));
  if (asked.p) fields.emplace_back("p", *asked.p);
  fields.emplace_back("line", asked.line);
  // Measured up to this point, so it includes whatever the caller did after ask() returned.
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked.start);
  fields.emplace_back("latency_ms", static_cast<std::uint64_t>(latency.count()));
  if (asked.http) fields.emplace_back("http", static_cast<std::uint64_t>(*asked.http));
  if (asked.label_mass) fields.emplace_back("label_mass", *asked.label_mass);
  fields.emplace_back("earlier", static_cast<std::uint64_t>(asked.earlier));
  if (record_url_) fields.emplace_back("request_url", endpoint_);
  if (asked.request_model) fields.emplace_back("request_model", *asked.request_model);
  if (asked.method) fields.emplace_back("method", *asked.method);
  fields.emplace_back("authenticated", asked.authenticated);
  if (asked.response_model) fields.emplace_back("response_model", *asked.response_model);
  if (const Value* epoch = member(&message, "epochId"); epoch && epoch->is_string()) fields.emplace_back("epoch", epoch->as_string());
  if (const Value* kind = member(member(&message, "sender"), "kind"); kind && kind->is_string()) {
    fields.emplace_back("sender_kind", kind->as_string());
  }
  fields.emplace_back("state_form", "recipient_v2");
  fields.emplace_back("question_form", "fixed_recipient_v2");
  fields.emplace_back("held", static_cast<std::uint64_t>(held));
  fields.emplace_back("admit", admit);
  fields.emplace_back("wording", "v4");
  base::log::emit(base::log::Level::info, kTarget, "room admission", fields);
}

}  // namespace bridge::room_gate
