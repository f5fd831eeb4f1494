// The model-file reader's own parts: the strict .npy header parser, numbers
// written as Python writes them, and whole files read (the table of damaged
// files shared with the Python loader is tests/python/test_cpp_loader.py).
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "model_file.h"
#include "npy.h"
#include "python_text.h"
#include "tavrel/errors.h"

namespace tavrel::internal {
namespace {

struct HeaderCase {
  const char* name;
  const char* text;
  // This is the parsed name, not the descr text: '<f4' must come back as "float32", while the
  // big-endian '>f8' keeps its own spelling.
  const char* dtype;  // nullptr: refused
  // Read only when dtype is set; in refused rows this field and the shape are fillers.
  bool fortran;
  std::vector<std::int64_t> shape;
};

class Header : public testing::TestWithParam<HeaderCase> {};

TEST_P(Header, ParsesOnlyWhatNumPyWrites) {
  const HeaderCase& c = GetParam();
  // A refused text has no header to compare, so the test ends here. The error must be an NpyError;
  // another exception type fails the case.
  if (!c.dtype) {
    EXPECT_THROW(parse_header_text(c.text), NpyError);
    return;
  }
  const NpyHeader header = parse_header_text(c.text);
  EXPECT_EQ(header.dtype.name, c.dtype);
  EXPECT_EQ(header.fortran_order, c.fortran);
  EXPECT_EQ(header.shape, c.shape);
}

// The accepted texts vary what may differ: key order, padding and a final newline, and the comma
// before the closing brace. Each refused text breaks one rule. For example, (5) is a plain integer
// in Python and only (5,) is a tuple, and 99999999999999999999 is about 1e20, above the int64
// limit of about 9.22e18.
INSTANTIATE_TEST_SUITE_P(
    Texts, Header,
    testing::Values(
        HeaderCase{"matrix", "{'descr': '<f4', 'fortran_order': False, 'shape': (768, 256), }   \n",
                   "float32", false, {768, 256}},
        HeaderCase{"scalar", "{'descr': '<i8', 'fortran_order': False, 'shape': (), }\n", "int64",
                   false, {}},
        HeaderCase{"vector", "{'descr': '|u1', 'fortran_order': True, 'shape': (5,)}", "uint8",
                   true, {5}},
        HeaderCase{"big_endian", "{'shape': (2, 3), 'fortran_order': False, 'descr': '>f8'}",
                   ">f8", false, {2, 3}},
        HeaderCase{"unicode", "{'descr': '<U3', 'fortran_order': False, 'shape': ()}", "<U3",
                   false, {}},
        HeaderCase{"bool", "{'descr': '|b1', 'fortran_order': False, 'shape': (1,)}", "bool",
                   false, {1}},
        HeaderCase{"not_a_tuple", "{'descr': '<f4', 'fortran_order': False, 'shape': (5)}",
                   nullptr, false, {}},
        HeaderCase{"negative", "{'descr': '<f4', 'fortran_order': False, 'shape': (-1,)}",
                   nullptr, false, {}},
        HeaderCase{"huge_extent",
                   "{'descr': '<f4', 'fortran_order': False, 'shape': (99999999999999999999,)}",
                   nullptr, false, {}},
        HeaderCase{"missing_key", "{'descr': '<f4', 'shape': (1,)}", nullptr, false, {}},
        HeaderCase{"extra_key",
                   "{'descr': '<f4', 'fortran_order': False, 'shape': (1,), 'x': 1}", nullptr, false, {}},
        HeaderCase{"repeated_key",
                   "{'descr': '<f4', 'descr': '<f4', 'fortran_order': False, 'shape': (1,)}",
                   nullptr, false, {}},
        HeaderCase{"bad_descr", "{'descr': 'x9', 'fortran_order': False, 'shape': (1,)}",
                   nullptr, false, {}},
        HeaderCase{"bad_bool", "{'descr': '<f4', 'fortran_order': 0, 'shape': (1,)}", nullptr, false, {}},
        HeaderCase{"trailing_text", "{'descr': '<f4', 'fortran_order': False, 'shape': (1,)} x",
                   nullptr, false, {}},
        HeaderCase{"unterminated", "{'descr': '<f4', 'fortran_order': False, 'shape': (1,",
                   nullptr, false, {}},
        HeaderCase{"empty", "", nullptr, false, {}}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// The second argument is an upper limit in bytes, and -1 means the size is over it.
TEST(DataBytes, BoundsTheProductWithoutOverflow) {
  // 4000000000 x 4000000000 is already 1.6e19, above INT64_MAX, so the size can't be found by
  // multiplying first and comparing afterwards.
  NpyHeader header = parse_header_text(
      "{'descr': '<f8', 'fortran_order': False, 'shape': (4000000000, 4000000000, 4)}");
  EXPECT_EQ(data_bytes(header, INT64_MAX / 4), -1);
  header.shape = {768, 256};
  // 1,572,864 bytes: 196,608 elements of 8 bytes each.
  EXPECT_EQ(data_bytes(header, INT64_MAX / 4), 768 * 256 * 8);
  EXPECT_EQ(data_bytes(header, 100), -1);
  // A zero extent makes the whole size 0, even beside an extent that is far over the limit of 100
  // by itself.
  header.shape = {0, 4000000000};
  EXPECT_EQ(data_bytes(header, 100), 0);
}

TEST(FortranOrder, BecomesRowMajor) {
  const NpyHeader header =
      parse_header_text("{'descr': '|u1', 'fortran_order': True, 'shape': (2, 3)}");
  // Column-major 2 x 3: columns (0, 3), (1, 4), (2, 5).
  const std::vector<unsigned char> data = to_native_row_major(header, {0, 3, 1, 4, 2, 5});
  // Element (r, c) sits at input index 2 * c + r and moves to 3 * r + c. Element (0, 1), for
  // example, goes from index 2 to index 1.
  EXPECT_EQ(data, (std::vector<unsigned char>{0, 1, 2, 3, 4, 5}));
}

TEST(PythonText, WritesFloatsAsRepr) {
  // The pairs straddle the points where Python's repr changes form: 1e15 is still written out with
  // ".0" while 1e16 gets an exponent, and 0.0001 stays fixed while 1e-06 doesn't. Exponents have
  // at least two digits, and 1.0 / 3 shows that the shortest text that reads back to the same
  // double is wanted.
  const std::pair<double, const char*> cases[] = {
      {0.85, "0.85"},   {8000.0, "8000.0"}, {1e-06, "1e-06"},   {1e39, "1e+39"},
      {0.0, "0.0"},     {-2.5, "-2.5"},     {1e16, "1e+16"},    {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"}, {3.4028234663852886e38, "3.4028234663852886e+38"},
      {1.0 / 3, "0.3333333333333333"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(python_repr(value), text) << text;
  EXPECT_EQ(python_repr(NAN), "nan");
  EXPECT_EQ(python_repr(-INFINITY), "-inf");
  EXPECT_EQ(python_tuple({}), "()");
  // Python needs the comma after a single element; without it the text would be a number in
  // brackets.
  EXPECT_EQ(python_tuple({5}), "(5,)");
  EXPECT_EQ(python_tuple({3, 4}), "(3, 4)");
}

// Ends in a slash, so the tests append relative names directly.
const std::string kExamples = std::string(TAVREL_SOURCE_DIR) + "/examples/";

TEST(ReadModelFile, ReadsBothVersions) {
  const ModelData one = read_model_file(kExamples + "example_model.npz");
  EXPECT_EQ(one.metadata.format_version, 1);
  EXPECT_EQ(one.metadata.hidden_size, 64);
  EXPECT_FALSE(one.metadata.front_end.has_value());
  // 192 is 3 x 64, so the weights hold 12,288 values for the hidden size of 64.
  EXPECT_EQ(one.recurrent.weights.size(), 192u * 64u);
  const ModelData two = read_model_file(kExamples + "voice/voice.npz");
  EXPECT_EQ(two.metadata.format_version, 2);
  // ASSERT rather than EXPECT, because the next lines dereference front_end and an empty optional
  // must not be reached through.
  ASSERT_TRUE(two.metadata.front_end.has_value());
  EXPECT_EQ(two.metadata.front_end->n_mels(), 80);
  // Compared exactly: 0.85 rounded to float and widened again would be about 0.85000002 and fail.
  EXPECT_EQ(two.metadata.front_end->pre_emphasis, 0.85);
  EXPECT_EQ(two.metadata.conditioning->layers.size(), 3u);
  EXPECT_EQ(two.metadata.conditioning->output_width(), 768);
}

TEST(ReadModelFile, MissingFileIsASystemError) {
  try {
    read_model_file("/nonexistent/model.npz");
    FAIL();
  } catch (const std::system_error& e) {
    // The text is the path, a colon and the system's message for ENOENT, so this checks both the
    // file named and the cause.
    EXPECT_STREQ(e.what(), "/nonexistent/model.npz: No such file or directory");
  }
}

TEST(ReadModelFile, RefusesAFeatureFile) {
  const std::string path = kExamples + "example_features.npy";
  try {
    read_model_file(path);
    // Reached only if nothing was thrown. FAIL returns from the test, so a silent success can't
    // pass.
    FAIL();
  } catch (const ModelFileError& e) {
    EXPECT_EQ(e.what(), path + ": holds a single array, not a model archive");
  }
}

}  // namespace
}  // namespace tavrel::internal
