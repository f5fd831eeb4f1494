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

namespace csrblocksparse {

class CheckError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

namespace internal {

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

#define SPARSE_CHECK_OP_(op, a, b)                                          \
  do {                                                                      \
    const auto& sparse_check_a_ = (a);                                      \
    const auto& sparse_check_b_ = (b);                                      \
    if (!(sparse_check_a_ op sparse_check_b_))                              \
      ::csrblocksparse::internal::FailComparison(#a " " #op " " #b,         \
                                                 sparse_check_a_,           \
                                                 sparse_check_b_);          \
  } while (0)

#define SPARSE_CHECK_EQ(a, b) SPARSE_CHECK_OP_(==, a, b)
#define SPARSE_CHECK_LT(a, b) SPARSE_CHECK_OP_(<, a, b)
#define SPARSE_CHECK_GE(a, b) SPARSE_CHECK_OP_(>=, a, b)
#define SPARSE_CHECK_GT(a, b) SPARSE_CHECK_OP_(>, a, b)

// SPARSE_CHECK(condition) << "explanation": throws "Check failed: condition
// explanation" when the condition is false.
#define SPARSE_CHECK(condition) \
  if (condition) {              \
  } else                        \
    ::csrblocksparse::internal::CheckFailure(#condition)

#endif  // SPARSE_MATMUL_CHECK_H_
