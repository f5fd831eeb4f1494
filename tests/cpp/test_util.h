// Helpers shared by the C++ tests.
#ifndef TESTS_CPP_TEST_UTIL_H_
#define TESTS_CPP_TEST_UTIL_H_

#include <cctype>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace test_util {

// The bit pattern of a float, for comparisons that tell -0.0 from +0.0 and
// compare NaNs.
inline std::uint32_t Bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The elements of a CacheAlignedVector (or anything with data() and rows()).
template <typename V>
auto ToVector(const V& v) {
  using T = std::remove_cv_t<std::remove_pointer_t<decltype(v.data())>>;
  return std::vector<T>(v.data(), v.data() + v.rows());
}

// One line glog wrote: severity letter, source file and the message text.
struct LogLine {
  char severity;
  std::string file;
  std::string text;
};

// Keeps only lines with glog's prefix, e.g.
// "I0102 03:04:05.678901 1234 thread_bounds.cc:56] tid=0 num rows=8 work=32".
inline std::vector<LogLine> ParseLog(const std::string& captured) {
  std::vector<LogLine> lines;
  std::istringstream in(captured);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 2 || !std::isdigit(static_cast<unsigned char>(line[1])))
      continue;
    const std::size_t end = line.find("] ");
    if (end == std::string::npos) continue;
    const std::size_t colon = line.rfind(':', end);
    const std::size_t space = line.rfind(' ', colon);
    if (colon == std::string::npos || space == std::string::npos) continue;
    lines.push_back({line[0], line.substr(space + 1, colon - space - 1),
                     line.substr(end + 2)});
  }
  return lines;
}

}  // namespace test_util

#endif  // TESTS_CPP_TEST_UTIL_H_
