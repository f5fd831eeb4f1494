// Numbers, shapes and dtypes written as Python and NumPy write them, so that
// the C++ library's messages are word for word the Python package's.
#ifndef TAVREL_SRC_PYTHON_TEXT_H_
#define TAVREL_SRC_PYTHON_TEXT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::internal {

// repr(float): the shortest text that reads back as `value` ("0.85",
// "8000.0", "1e-06", "1e+39", "nan", "-inf").
std::string python_repr(double value);
// format(value, "g"): six significant digits ("60", "0.03", "1e+06").
std::string python_g(double value);
// A tuple of ints: "()", "(5,)", "(3, 4)".
std::string python_tuple(const std::vector<std::int64_t>& values);

}  // namespace tavrel::internal

#endif  // TAVREL_SRC_PYTHON_TEXT_H_
