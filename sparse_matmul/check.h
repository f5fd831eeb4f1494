// Checks whose failure a caller's arguments can reach (sizes of matrices and
// vectors handed in from outside). Instead of ending the process as a glog
// fatal check would, they throw CheckError carrying the text glog would print
// after its line prefix, e.g. "Check failed: rows % block_height == 0 (2 vs. 0)".
// Checks that only a wrong internal call can fail stay glog CHECKs.
#ifndef SPARSE_MATMUL_CHECK_H_
#define SPARSE_MATMUL_CHECK_H_

#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace csrblocksparse {

class CheckError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

namespace internal {

// a < b and a == b without the usual conversions between signed and unsigned
// integers (a vector's uint64 length against an int size compares by value).
template <typename A, typename B>
constexpr bool Less(const A& a, const B& b) {
  if constexpr (std::is_integral_v<A> && std::is_integral_v<B> &&
                std::is_signed_v<A> != std::is_signed_v<B>) {
    if constexpr (std::is_signed_v<A>) {
      return a < 0 || static_cast<std::make_unsigned_t<A>>(a) < b;
    } else {
      return b > 0 && a < static_cast<std::make_unsigned_t<B>>(b);
    }
  } else {
    return a < b;
  }
}
template <typename A, typename B>
constexpr bool Equal(const A& a, const B& b) {
  return !Less(a, b) && !Less(b, a);
}

template <typename A, typename B>
[[noreturn]] void FailComparison(const char* expression, const A& a,
                                 const B& b) {
  std::ostringstream message;
  message << "Check failed: " << expression << " (" << a << " vs. " << b
          << ")";
  throw CheckError(message.str());
}

// Collects the explanation streamed after a failed SPARSE_CHECK and throws
// when the statement ends.
class CheckFailure {
 public:
  explicit CheckFailure(const char* condition) {
    message_ << "Check failed: " << condition << " ";
  }
  [[noreturn]] ~CheckFailure() noexcept(false) {
    throw CheckError(message_.str());
  }
  template <typename T>
  CheckFailure& operator<<(const T& value) {
    message_ << value;
    return *this;
  }

 private:
  std::ostringstream message_;
};

}  // namespace internal
}  // namespace csrblocksparse

#define SPARSE_CHECK_OP_(holds, op, a, b)                                   \
  do {                                                                      \
    const auto& sparse_check_a_ = (a);                                      \
    const auto& sparse_check_b_ = (b);                                      \
    if (!(holds))                                                           \
      ::csrblocksparse::internal::FailComparison(#a " " #op " " #b,         \
                                                 sparse_check_a_,           \
                                                 sparse_check_b_);          \
  } while (0)

#define SPARSE_CHECK_EQ(a, b)                                            \
  SPARSE_CHECK_OP_(::csrblocksparse::internal::Equal(sparse_check_a_,    \
                                                     sparse_check_b_),   \
                   ==, a, b)
#define SPARSE_CHECK_LT(a, b)                                            \
  SPARSE_CHECK_OP_(::csrblocksparse::internal::Less(sparse_check_a_,     \
                                                    sparse_check_b_),    \
                   <, a, b)
#define SPARSE_CHECK_GE(a, b)                                            \
  SPARSE_CHECK_OP_(!::csrblocksparse::internal::Less(sparse_check_a_,    \
                                                     sparse_check_b_),   \
                   >=, a, b)
#define SPARSE_CHECK_GT(a, b)                                            \
  SPARSE_CHECK_OP_(::csrblocksparse::internal::Less(sparse_check_b_,     \
                                                    sparse_check_a_),    \
                   >, a, b)

// SPARSE_CHECK(condition) << "explanation": throws "Check failed: condition
// explanation" when the condition is false.
#define SPARSE_CHECK(condition) \
  if (condition) {              \
  } else                        \
    ::csrblocksparse::internal::CheckFailure(#condition)

#endif  // SPARSE_MATMUL_CHECK_H_
