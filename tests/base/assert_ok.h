// ASSERT_OK / EXPECT_OK: the call succeeded, for an Error and for a Result
// alike; on failure the error's message is printed. Use these instead of
// ASSERT_FALSE(err) or ASSERT_TRUE(result), which read the opposite way for
// the two types and print nothing useful.
#pragma once

#include <gtest/gtest.h>

#include "base/error.h"

namespace base::testing {

inline const Error& ErrorOf(const Error& err) { return err; }
template <typename T>
const Error& ErrorOf(const Result<T>& r) {
  return r.error();
}

template <typename T>
::testing::AssertionResult IsOk(const char* expr, const T& value) {
  const Error& err = ErrorOf(value);
  if (err.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.message();
}

}  // namespace base::testing

#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::base::testing::IsOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::base::testing::IsOk, expr)
