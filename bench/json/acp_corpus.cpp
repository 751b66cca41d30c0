#include "bench/json/acp_corpus.hpp"

#include <cstdint>
#include <string_view>

#include "base/json/json.hpp"

namespace bench::json {

namespace {

using base::json::Array;
using base::json::Number;
using base::json::Object;
using base::json::Value;

class Generator {
 public:
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }

  // Agent prose: mostly ASCII words, some punctuation that needs escaping, some non-ASCII.
  std::string text(std::size_t min, std::size_t max) {
    static constexpr std::string_view kWords[] = {
        "the",   "file",  "function", "returns", "session", "agent", "tool",  "call",     "error", "value",
        "line",  "build", "test",     "passes",  "config",  "path",  "src",   "main.rs",  "let",   "fn",
        "café",  "naïve", "→",        "✓",       "日本語",  "😀",    "\"quoted\"", "back\\slash", "tab\there",
        "new\nline", "{json}", "<tag>", "a/b", "x=1;"};
    std::size_t len = min + below(static_cast<std::uint32_t>(max - min + 1));
    std::string out;
    out.reserve(len + 16);
    while (out.size() < len) {
      if (!out.empty()) out.push_back(below(12) == 0 ? '\n' : ' ');
      out.append(kWords[below(std::size(kWords))]);
    }
    return out;
  }

  std::string uuid() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 36; ++i) s.push_back(i == 8 || i == 13 || i == 18 || i == 23 ? '-' : kHex[below(16)]);
    return s;
  }

 private:
  std::uint64_t state_ = 0x5eed'acb0'0001ULL;
};

Value envelope(const char* method, Object params) {
  return Object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

Value update(Generator& g, const std::string& session, Object u) {
  (void)g;
  return envelope("session/update", Object{{"sessionId", session}, {"update", std::move(u)}});
}

Value frame(Generator& g, const std::string& session, std::int64_t& id) {
  switch (g.below(10)) {
    case 0:
    case 1:
    case 2:
    case 3:
      return update(g, session,
                    Object{{"sessionUpdate", "agent_message_chunk"},
                           {"content", Object{{"type", "text"}, {"text", g.text(20, 400)}}}});
    case 4: {
      std::string call = "call_" + std::to_string(g.next());
      return update(g, session,
                    Object{{"sessionUpdate", "tool_call"},
                           {"toolCallId", call},
                           {"title", "Read " + g.text(5, 30)},
                           {"kind", "read"},
                           {"status", "pending"},
                           {"locations", Array{Object{{"path", "/work/src/" + std::to_string(g.below(500)) + ".rs"},
                                                      {"line", g.below(4000)}}}},
                           {"rawInput", Object{{"path", "/work/src/lib.rs"}, {"offset", 0}, {"limit", 2000},
                                               {"options", Object{{"follow", true}, {"encoding", nullptr}}}}}});
    }
    case 5: {
      Array content;
      for (std::uint32_t i = 0, n = 1 + g.below(3); i < n; ++i) {
        content.push_back(Object{{"type", "content"}, {"content", Object{{"type", "text"}, {"text", g.text(100, 2000)}}}});
      }
      return update(g, session,
                    Object{{"sessionUpdate", "tool_call_update"},
                           {"toolCallId", "call_" + std::to_string(g.next())},
                           {"status", "completed"},
                           {"content", std::move(content)},
                           {"rawOutput", Object{{"exitCode", 0}, {"durationMs", Number("1532.75")},
                                                {"bytes", g.next()}, {"truncated", false}}}});
    }
    case 6:
      return Object{{"jsonrpc", "2.0"},
                    {"id", ++id},
                    {"method", "session/prompt"},
                    {"params", Object{{"sessionId", session},
                                      {"prompt", Array{Object{{"type", "text"}, {"text", g.text(10, 300)}},
                                                       Object{{"type", "resource_link"},
                                                              {"uri", "file:///work/README.md"},
                                                              {"name", "README.md"}}}}}}};
    case 7:
      return Object{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"result", Object{{"stopReason", "end_turn"},
                                      {"usage", Object{{"inputTokens", g.below(200000)},
                                                       {"outputTokens", g.below(20000)},
                                                       {"cachedTokens", Number("1.5e3")},
                                                       {"cost", Number("0.012340")}}}}}};
    case 8:
      return Object{
          {"jsonrpc", "2.0"},
          {"id", Number("12345678901234567890123")},
          {"method", "session/request_permission"},
          {"params",
           Object{{"sessionId", session},
                  {"toolCall", Object{{"toolCallId", "call_" + std::to_string(g.next())}, {"title", g.text(5, 40)}}},
                  {"options", Array{Object{{"optionId", "allow"}, {"name", "Allow once"}, {"kind", "allow_once"}},
                                    Object{{"optionId", "always"}, {"name", "Always"}, {"kind", "allow_always"}},
                                    Object{{"optionId", "reject"}, {"name", "Reject"}, {"kind", "reject_once"}}}}}}};
    default:
      return update(g, session,
                    Object{{"sessionUpdate", "plan"},
                           {"entries", Array{Object{{"content", g.text(10, 60)}, {"priority", "high"}, {"status", "pending"}},
                                             Object{{"content", g.text(10, 60)}, {"priority", "low"}, {"status", "completed"}}}}});
  }
}

}  // namespace

std::vector<std::string> acp_frames(std::size_t bytes) {
  Generator g;
  std::vector<std::string> frames;
  std::vector<std::string> sessions;
  for (int i = 0; i < 8; ++i) sessions.push_back(g.uuid());
  std::int64_t id = 0;
  std::size_t total = 0;
  while (total < bytes) {
    frames.push_back(base::json::write_compact(frame(g, sessions[g.below(8)], id)));
    total += frames.back().size();
  }
  return frames;
}

}  // namespace bench::json
