/*
 * Checks how the check macros compare integers of different signedness and what text a failure
 * carries. Each check runs in a lambda handed to one helper, which turns the outcome into a
 * string, so that passing and failing checks are both tested by comparing strings.
 */
#include "sparse_matmul/check.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace csrblocksparse {
namespace {

// Returns the message of the CheckError that check throws, or an empty string if it returns
// normally. Any other exception passes through and fails the test.
template <typename F>
std::string FailureOf(F check) {
  try {
    check();
  } catch (const CheckError& e) {
    return e.what();
  }
  return "";
}

TEST(Check, ComparesSignedAndUnsignedByValue) {
  const std::uint64_t length = 8;
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const int minus_one = -1, eight = 8, nine = 9;
  EXPECT_EQ(FailureOf([&] { SPARSE_CHECK_EQ(length, eight); }), "");
  EXPECT_EQ(FailureOf([&] { SPARSE_CHECK_GE(length, minus_one); }), "");
  EXPECT_EQ(FailureOf([&] { SPARSE_CHECK_GT(length, minus_one); }), "");
  EXPECT_EQ(FailureOf([&] { SPARSE_CHECK_LT(minus_one, length); }), "");
  // Converted to unsigned, -1 would equal the largest uint64.
  EXPECT_EQ(FailureOf([&] { SPARSE_CHECK_EQ(huge, minus_one); }),
            "Check failed: huge == minus_one (18446744073709551615 vs. -1)");
  EXPECT_EQ(FailureOf([&] { SPARSE_CHECK_GE(length, nine); }),
            "Check failed: length >= nine (8 vs. 9)");
  EXPECT_EQ(FailureOf([&] { SPARSE_CHECK_LT(length, eight); }),
            "Check failed: length < eight (8 vs. 8)");
  EXPECT_EQ(FailureOf([&] { SPARSE_CHECK_GT(minus_one, length); }),
            "Check failed: minus_one > length (-1 vs. 8)");
}

TEST(Check, ExplainedCheckAppendsItsExplanation) {
  const int diff = 32768;
  // The message is the condition as written, a space, then everything streamed in, numbers
  // included.
  EXPECT_EQ(FailureOf([&] { SPARSE_CHECK(diff < 32767) << "step " << diff; }),
            "Check failed: diff < 32767 step 32768");
  EXPECT_EQ(FailureOf([&] { SPARSE_CHECK(diff > 0) << "never shown"; }), "");
}

}  // namespace
}  // namespace csrblocksparse
