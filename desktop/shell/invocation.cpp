// Invocations, resolvers and channels: the GTK-free half of the IPC.
#include <cctype>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "desktop/shell/app.hpp"

namespace desktop::shell {

// If the state is destroyed while the answer is still open, the page gets a 400 with a JSON
// string, so its pending invoke() throws instead of waiting forever. `deliver` is tested because
// it may be empty.
Resolver::State::~State() {
  if (!answered.exchange(true) && deliver) {
    deliver(Response{400, "application/json", base::json::quote("command ended without an answer")});
  }
}

void Resolver::respond(Response response) const {
  // The exchange claims the answer in one atomic step: the first caller reads false and delivers,
  // a later one reads true and its response is dropped. Code may therefore answer twice, even from
  // two threads, and the page sees only the first.
  if (!state_ || state_->answered.exchange(true)) return;
  state_->deliver(std::move(response));
}

void Resolver::resolve(const base::json::Value& value) const {
  respond(Response{200, "application/json", base::json::write_compact(value)});
}

void Resolver::reject(std::string_view message) const {
  respond(Response{400, "application/json", base::json::quote(message)});
}

// Parses the body afresh on each call and stores nothing. A body that is not JSON, or is JSON but
// not an object (an array, raw bytes), gives nullopt.
std::optional<base::json::Object> Invocation::args() const {
  auto parsed = base::json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->as_object());
}

// Matches names without regard to case, and the first match wins. Equal lengths are checked first,
// so `name[i]` stays in range. The result is a view, so don't keep it longer than the invocation.
std::optional<std::string_view> Invocation::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) same = std::tolower(static_cast<unsigned char>(k[i])) ==
                                                              std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return std::nullopt;
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view problem) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, problem);
}

std::string arguments_error(std::string_view command, std::string_view problem) {
  return fmt::format("invalid args for command `{}`: {}", command, problem);
}

bool Channel::send_json(const base::json::Value& message) const {
  // JSON and binary messages draw from the same counter because the page puts both back into one
  // sequence: if 0 and 2 have arrived, 2 is held until 1 comes.
  return (*sink_)(next_->fetch_add(1), false, base::json::write_compact(message));
}

bool Channel::send_bytes(std::string bytes) const { return (*sink_)(next_->fetch_add(1), true, std::move(bytes)); }

std::optional<Channel> channel_argument(AppHandle& app, const base::json::Value& argument) {
  const base::json::Value* id = argument.find("__channel__");
  if (!id || !id->is_number()) return std::nullopt;
  auto n = id->as_number().as_uint();
  if (!n) return std::nullopt;
  // The generation is read now, not at send time, so messages sent after the page was replaced
  // still carry the old number.
  ChannelTarget to{app.page_generation(), {}, *n};
  // The page's mark is short hex; anything else names no page of ours.
  if (const base::json::Value* page = argument.find("__page__")) {
    // The bridge script's mark is 16 random bytes written as 32 hex digits, well within the limit
    // of 64. An argument without a mark is accepted and leaves `to.page` empty.
    if (!page->is_string() || page->as_string().size() > 64) return std::nullopt;
    for (char c : page->as_string()) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    to.page = page->as_string();
  }
  // The channel keeps a plain pointer to the app, so the app must outlive it; `to` is copied
  // because the argument may be gone by the first send.
  AppHandle* handle = &app;
  std::uint64_t channel = *n;
  return Channel(channel, [handle, to](std::uint64_t index, bool binary, std::string data) {
    return handle->channel_send(to, index, binary, std::move(data));
  });
}

}  // namespace desktop::shell
