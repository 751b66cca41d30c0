#pragma once
// How each tool family's success value becomes the text of its result.

#include <string>

#include "base/json/value.hpp"

namespace bridge::mcp {

// Host and chat tools: the compact JSON text.
std::string json_result_text(const base::json::Value& value);
// Context tools: a string as itself, any other value as compact JSON text.
std::string context_result_text(const base::json::Value& value);
// `attach_file`: the string member `text` when there is one, else the compact JSON text.
std::string attach_result_text(const base::json::Value& value);

}  // namespace bridge::mcp
