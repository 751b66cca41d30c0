#pragma once
// Small helpers shared by the bridge's coroutine-driven tests.

#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

// An assertion usable inside a coroutine: records the failure and leaves the coroutine.
#define CO_REQUIRE(cond)                              \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "assertion failed: " << #cond; \
      co_return;                                      \
    }                                                 \
  } while (0)

namespace bridge::test {

// JSON text that a test wrote itself; a typo throws.
inline base::json::Value parse(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) throw std::runtime_error("bad json " + std::string(text));
  return *v;
}

}  // namespace bridge::test
