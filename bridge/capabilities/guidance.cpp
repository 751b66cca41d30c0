/*
 * Fetches guidance texts over HTTP, keeps them per session and inserts them into prompts. setup
 * does its network work without the lock and stores the outcome under it; compose waits for a
 * running set-up, then edits the prompt. When the request names no session, the text is staged
 * under the request id until response reads the session id from the answer, so staging has to come
 * before that answer is handled. Generation numbers decide whether a late result may still be
 * stored.
 */
#include "bridge/capabilities/guidance.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/net/headers.hpp"
#include "base/net/http_client.hpp"
#include "base/text/text.hpp"
#include "bridge/context/agents_base.hpp"
#include "bridge/context/env.hpp"
#include "bridge/context/overrides.hpp"

namespace bridge::capabilities {

using base::json::Object;
using base::json::Value;

namespace {

constexpr std::string_view kTarget = "vrell_acp::capabilities";

// The result points into `request` and is valid only as long as that value stays in place. Null
// covers a missing `params`, a missing member and a member that is not a string.
const std::string* params_string(const Value& request, std::string_view name) {
  const Value* params = request.find("params");
  const Value* v = params ? params->find(name) : nullptr;
  return v ? v->if_string() : nullptr;
}

// Both setup and response build the staging key here, so the two match. Types stay apart (7 and
// "7" differ), while an absent id and a null id both give `null`.
std::string id_text(const Value& entry) {
  const Value* id = entry.find("id");
  return id ? base::json::write_compact(*id) : std::string("null");
}

Value text_block(std::string text) { return Value(Object{{"type", Value("text")}, {"text", Value(std::move(text))}}); }

}  // namespace

Guidance::Guidance(Config config) : config_(std::move(config)) {}

std::shared_ptr<Guidance> Guidance::from_env() {
  auto base = context::env_var("VRELL_AGENTS_API_BASE");
  auto key = context::env_var("VRELL_AGENTS_API_KEY");
  // Trimming serves only this blank test; both values are passed on untrimmed.
  if (!base || !key || base::text::trim(*base).empty() || base::text::trim(*key).empty()) return nullptr;
  const std::string base_value = *base;
  // The lookup ignores the name it is asked for and answers with the value read above.
  auto agents_base = context::agents_base([base_value](std::string_view) { return std::optional<std::string>(base_value); });
  if (!agents_base) return nullptr;
  Config config;
  config.agents_base = std::move(*agents_base);
  config.api_key = std::move(*key);
  config.context_dir = context::resolve_dir(context::process_env());
  config.debug = context::debug_enabled();
  return std::make_shared<Guidance>(std::move(config));
}

boost::asio::awaitable<std::optional<std::string>> Guidance::fetch(std::string kind) const {
  auto failed = [&kind] {
    base::log::warn(kTarget, fmt::format("{} {} guidance refresh failed; native message delivery retained",
                                         context::kLogPrefix, kind));
    return std::optional<std::string>();
  };

  std::string authorization = "Bearer " + config_.api_key;
  // A key holding CR or LF would split the header: refuse it rather than send it.
  if (!base::net::valid_header_value(authorization)) {
    base::log::warn(kTarget, fmt::format("{} {} guidance request refused: VRELL_AGENTS_API_KEY holds a control "
                                         "character (CR or LF) that cannot go into an HTTP header",
                                         context::kLogPrefix, kind));
    co_return failed();
  }

  base::net::HttpRequest request;
  request.method = "GET";
  request.url = fmt::format("{}/base/{}", config_.agents_base, kind);
  request.headers.add("Authorization", std::move(authorization));
  base::net::HttpOptions options;
  options.timeout = std::chrono::seconds(5);
  options.body_limit = kGuidanceMaxBytes;
  // A redirect is not followed, so the Authorization header is not carried on to another address;
  // anything but status 200 ends as a failure.
  options.max_redirects = 0;
  options.proxy.reset();
  options.proxy_from_environment = false;

  auto op = base::net::fetch(std::move(request), std::move(options));
  auto response = co_await std::move(op);
  if (!response || response->status != 200) co_return failed();
  std::string& body = response->body;
  // The limit is inclusive: 16384 bytes pass, 16385 fail.
  if (body.size() > kGuidanceMaxBytes || !base::text::is_valid_utf8(body) || base::text::trim(body).empty()) {
    co_return failed();
  }
  // Reached only after a good fetch, so a local file can replace a fetched text but cannot stand
  // in for a failed one.
  if (config_.debug) co_return local_override(kind, std::move(body));
  co_return std::move(body);
}

std::string Guidance::local_override(const std::string& kind, std::string fetched) const {
  if (!config_.context_dir) return fetched;
  auto path = *config_.context_dir / fmt::format("{}.md", kind);
  if (auto text = context::read_override(path, kGuidanceMaxBytes, fmt::format("BASE_{}", kind))) return std::move(*text);
  return fetched;
}

boost::asio::awaitable<void> Guidance::setup(std::shared_ptr<Guidance> self, Value request) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string key = id_text(request);
  const std::string* session_ptr = params_string(request, "sessionId");
  const std::optional<std::string> session = session_ptr ? std::optional<std::string>(*session_ptr) : std::nullopt;

  // `done` belongs to this coroutine, so an early return destroys it, and the closed channel wakes
  // a waiting compose although nothing was stored.
  auto [done, watch] = base::async::watch::make<bool>(false);
  std::uint64_t generation = 0;
  std::string kind;
  {
    std::lock_guard lock(self->mutex_);
    auto& st = self->state_;
    generation = ++st.generation;
    if (session) {
      // The old text goes before the fetch starts; if the fetch fails, the session has no text
      // rather than a stale one.
      st.texts.erase(*session);
      st.generations[*session] = generation;
      st.pending.insert_or_assign(*session, State::Pending{generation, watch});
    }
    kind = st.kind;
  }

  // Both requests run concurrently. A failed one yields an empty optional, so it does not cancel
  // the other.
  auto both = self->fetch(kind) && self->fetch("AGENT");
  auto [kind_text, agent_text] = co_await std::move(both);

  std::lock_guard lock(self->mutex_);
  auto& st = self->state_;
  // The kind may have changed during the fetch, or the set-up may have been cleared. If
  // clear_pending ran at generation 3, set-up 3 stops here (3 <= 3) and the next one, 4, passes.
  if (st.kind != kind || generation <= st.cleared_generation) co_return;
  // Shared by all sessions; a failed fetch keeps the earlier instructions.
  if (agent_text) st.agent_instructions = std::move(agent_text);
  if (!session) {
    st.staged.insert_or_assign(key, std::make_pair(std::move(kind_text), generation));
    co_return;
  }
  auto recorded = st.generations.find(*session);
  // With two loads of one session, generations 5 and 6, set-up 5 finds 6 recorded and leaves both
  // the text and the pending entry to it.
  if (recorded == st.generations.end() || recorded->second != generation) co_return;
  if (kind_text) st.texts.insert_or_assign(*session, std::move(*kind_text));
  st.pending.erase(*session);
  done.send(true);
}

boost::asio::awaitable<bool> Guidance::compose(std::shared_ptr<Guidance> self, Value& request) {
  const std::string* session_ptr = params_string(request, "sessionId");
  if (!session_ptr) co_return false;
  const std::string session = *session_ptr;
  // Repeats until no set-up of the session is pending, since a new one can be registered during
  // the wait.
  for (;;) {
    std::optional<base::async::watch::Receiver<bool>> wait;
    std::uint64_t noted = 0;
    {
      std::lock_guard lock(self->mutex_);
      auto& st = self->state_;
      if (auto it = st.pending.find(session); it != st.pending.end()) {
        auto watch = it->second.watch;
        noted = it->second.generation;
        // Ended already: stored (true) or abandoned (sender gone).
        if (watch.borrow() || watch.poll_changed().has_value()) {
          st.pending.erase(it);
          continue;
        }
        // The receiver is taken out of the locked block because setup needs the same mutex to
        // finish; waiting with it held would block that.
        wait.emplace(std::move(watch));
      }
    }
    if (wait) {
      auto changed = wait->changed();
      (void)co_await std::move(changed);
      std::lock_guard lock(self->mutex_);
      auto& st = self->state_;
      // Only the entry that was waited for is removed; a newer set-up has another generation, and
      // the next round waits for it.
      if (auto it = st.pending.find(session); it != st.pending.end() && it->second.generation == noted) {
        st.pending.erase(it);
      }
      continue;
    }

    std::lock_guard lock(self->mutex_);
    auto& st = self->state_;
    auto text = st.texts.find(session);
    // Without a session text nothing is inserted, not even the agent instructions.
    if (text == st.texts.end()) co_return false;
    Value* params = request.find("params");
    Value* prompt = params ? params->find("prompt") : nullptr;
    if (!prompt || !prompt->is_array()) co_return false;
    auto& blocks = prompt->as_array();
    blocks.insert(blocks.begin(), text_block(fmt::format("Session guidance \u2014 {}\n\n{}", st.kind, text->second)));
    // Inserted at the front after the guidance, so the final order is agent instructions, session
    // guidance, then the caller's own blocks.
    if (st.agent_instructions) {
      blocks.insert(blocks.begin(),
                    text_block(fmt::format("{}\n\n{}", "Quellan hosted agent instructions", *st.agent_instructions)));
    }
    co_return true;
  }
}

void Guidance::response(const Value& entry) {
  std::lock_guard lock(mutex_);
  auto it = state_.staged.find(id_text(entry));
  if (it == state_.staged.end()) return;
  auto [text, generation] = std::move(it->second);
  // Removed before the answer is examined, so an error answer also uses up the staged text.
  state_.staged.erase(it);
  const Value* result = entry.find("result");
  if (entry.find("error") || !result) return;
  const Value* sid = result->find("sessionId");
  if (!sid || !sid->is_string()) return;
  const std::string& session = sid->as_string();
  // A set-up of this session that started later wins: staged 4 against recorded 6 returns here.
  if (auto g = state_.generations.find(session); g != state_.generations.end() && g->second > generation) return;
  state_.generations[session] = generation;
  state_.texts.erase(session);
  if (text) state_.texts.insert_or_assign(session, std::move(*text));
}

// Stored texts stay usable. The counter is not reset, so later set-ups get numbers above the mark.
void Guidance::clear_pending() {
  std::lock_guard lock(mutex_);
  state_.cleared_generation = state_.generation;
  state_.staged.clear();
  state_.pending.clear();
}

void Guidance::use_room_guidance() {
  std::lock_guard lock(mutex_);
  // A repeated call must not drop the texts already fetched for this kind.
  if (state_.kind == "MULTI") return;
  state_.kind = "MULTI";
  state_.cleared_generation = state_.generation;
  state_.texts.clear();
  state_.staged.clear();
  state_.generations.clear();
  state_.pending.clear();
}

// Stored texts are kept, but a set-up still fetching for a different kind discards its result.
void Guidance::set_kind(std::string kind) {
  std::lock_guard lock(mutex_);
  state_.kind = std::move(kind);
}

Guidance::State Guidance::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace bridge::capabilities
