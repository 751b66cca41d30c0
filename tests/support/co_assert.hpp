#pragma once
// The one assertion for test coroutines. ASSERT_* returns, which a coroutine cannot: CO_ASSERT
// records the failure and ends a void coroutine.

#include <gtest/gtest.h>

#define CO_ASSERT(cond)                               \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "assertion failed: " << #cond; \
      co_return;                                      \
    }                                                 \
  } while (0)
