// GoogleTest's ASSERT_* return, which a coroutine cannot; these end the test body with co_return.
// Await into a named local first: g++ 12 can miscompile a co_await inside a condition, and every
// check macro expands to one.
//
//   auto c = co_await endpoint->connect(peer, alpn);
//   CO_ASSERT_OK(c);
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

#define CO_ASSERT_OK(result)                                                 \
  do {                                                                       \
    if (!(result)) {                                                         \
      ADD_FAILURE() << #result << " failed: " << (result).error().message(); \
      co_return;                                                             \
    }                                                                        \
  } while (0)
