#pragma once
// Answers the host gives in place of an agent: a JSON-RPC internal error, or the capacity envelope
// when the pool is full.

#include <string_view>

#include "base/error/error.hpp"
#include "base/json/value.hpp"

namespace bridge::backend {

// {"jsonrpc":"2.0","id":<request id or null>,"error":{"code":-32603,"message":<message>}}
base::json::Value host_error(const base::json::Value& request, std::string_view message);

// The sessionStartupError envelope when `error` wraps a full pool, else host_error with the
// outermost message of `error`.
base::json::Value admission_error(const base::json::Value& request, const base::Error& error);

}  // namespace bridge::backend
