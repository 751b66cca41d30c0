#pragma once
// Reading the members of a caller or agent entry, and the host's error answer: shared by the
// pool's own files only.

#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace bridge::pool::members {

inline const std::string* str(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

inline const base::json::Value* param(const base::json::Value& v, std::string_view key) {
  const base::json::Value* p = v.find("params");
  return p ? p->find(key) : nullptr;
}

inline const std::string* session_param(const base::json::Value& v) {
  const base::json::Value* s = param(v, "sessionId");
  return s ? s->if_string() : nullptr;
}

// The entries of a frame: a batch's members, else the frame itself.
inline std::vector<const base::json::Value*> entries_of(const base::json::Value& frame) {
  std::vector<const base::json::Value*> out;
  if (const base::json::Array* a = frame.if_array()) {
    for (const base::json::Value& e : *a) out.push_back(&e);
  } else {
    out.push_back(&frame);
  }
  return out;
}

inline base::json::Value error_answer(const base::json::Value& id, std::string_view message) {
  using base::json::Object;
  return Object{{"jsonrpc", "2.0"}, {"id", id}, {"error", Object{{"code", -32603}, {"message", std::string(message)}}}};
}

inline bool is_setup_method(std::string_view m) {
  return m == "session/new" || m == "session/load" || m == "session/resume";
}

}  // namespace bridge::pool::members
