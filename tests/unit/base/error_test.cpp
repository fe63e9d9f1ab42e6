/*
 * Checks that a Result holds either a value or an error message, using a function that fails on
 * odd numbers.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace korvaset {
namespace {

Result<int> half(int v) {
  if (v % 2) return fail("odd: " + std::to_string(v));
  return v / 2;
}

TEST(Result, CarriesValueOrError) {
  EXPECT_EQ(half(8).value(), 4);
  auto r = half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "odd: 3");
}

}  // namespace
}  // namespace korvaset
