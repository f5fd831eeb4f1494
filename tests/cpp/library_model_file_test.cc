// The model-file reader's own parts: the strict .npy header parser, numbers
// written as Python writes them, whole files read and the synthesis settings
// they recommend (the table of damaged files shared with the Python loader is
// tests/python/test_cpp_loader.py).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "model_file.h"
#include "npy.h"
#include "python_text.h"
#include "tavrel/errors.h"

namespace tavrel::internal {
namespace {

// One header text and what must come of it. The text is the bare dictionary, without the magic,
// version and length bytes that precede it in a file. When dtype is null the fortran and shape
// fields are placeholders that no check reads.
struct HeaderCase {
  const char* name;
  const char* text;
  const char* dtype;  // nullptr: refused
  bool fortran;
  std::vector<std::int64_t> shape;
};

class Header : public testing::TestWithParam<HeaderCase> {};

TEST_P(Header, ParsesOnlyWhatNumPyWrites) {
  const HeaderCase& c = GetParam();
  // A refused text has no header to compare, so the case ends once NpyError is seen. Another
  // exception type, or none, fails it.
  if (!c.dtype) {
    EXPECT_THROW(parse_header_text(c.text), NpyError);
    return;
  }
  const NpyHeader header = parse_header_text(c.text);
  // The name is NumPy's own for the common types, so '<f4' reads back as float32 and '|b1' as
  // bool. '>f8' and '<U3' keep their descriptor as the name: the header parser accepts them.
  EXPECT_EQ(header.dtype.name, c.dtype);
  EXPECT_EQ(header.fortran_order, c.fortran);
  EXPECT_EQ(header.shape, c.shape);
}

// The accepted texts show what may vary: the order of the keys, a comma before the closing brace,
// and spaces or a newline after it. The refused ones pin the strict side: each of the three keys
// exactly once, (5,) but not (5) as a shape, no negative extent, and none past 64 bits, such as
// the 20-digit one.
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

// data_bytes takes a limit and returns -1 when the array would need more than that, so a caller
// can refuse a header before allocating anything.
TEST(DataBytes, BoundsTheProductWithoutOverflow) {
  NpyHeader header = parse_header_text(
      "{'descr': '<f8', 'fortran_order': False, 'shape': (4000000000, 4000000000, 4)}");
  // The first two extents alone multiply to 1.6e19, past the 9.2e18 that a signed 64-bit integer
  // holds. The limit must therefore be tested before each multiplication; a check on the finished
  // product would see a wrapped number.
  EXPECT_EQ(data_bytes(header, INT64_MAX / 4), -1);
  header.shape = {768, 256};
  EXPECT_EQ(data_bytes(header, INT64_MAX / 4), 768 * 256 * 8);
  EXPECT_EQ(data_bytes(header, 100), -1);
  // One zero extent makes the array empty, so the answer is 0 even though the other extent at 8
  // bytes each would far exceed the limit of 100.
  header.shape = {0, 4000000000};
  EXPECT_EQ(data_bytes(header, 100), 0);
}

TEST(FortranOrder, BecomesRowMajor) {
  const NpyHeader header =
      parse_header_text("{'descr': '|u1', 'fortran_order': True, 'shape': (2, 3)}");
  // Column-major 2 x 3: columns (0, 3), (1, 4), (2, 5).
  const std::vector<unsigned char> data = to_native_row_major(header, {0, 3, 1, 4, 2, 5});
  // Element (r, c) sits at r + 2c in the input and must land at 3r + c. The value 1 at (0, 1)
  // moves from index 2 to index 1. With one-byte elements the bytes can be read directly as the
  // values.
  EXPECT_EQ(data, (std::vector<unsigned char>{0, 1, 2, 3, 4, 5}));
}

// Python switches to exponent form below 1e-4 and from 1e16 on, so the cases stand on both sides
// of each border: 0.0001 against 1e-06, and 1e15 against 1e16. Whole numbers keep a trailing .0,
// and exponents have at least two digits.
TEST(PythonText, WritesFloatsAsRepr) {
  const std::pair<double, const char*> cases[] = {
      {0.85, "0.85"},   {8000.0, "8000.0"}, {1e-06, "1e-06"},   {1e39, "1e+39"},
      {0.0, "0.0"},     {-2.5, "-2.5"},     {1e16, "1e+16"},    {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"}, {3.4028234663852886e38, "3.4028234663852886e+38"},
      {1.0 / 3, "0.3333333333333333"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(python_repr(value), text) << text;
  EXPECT_EQ(python_repr(NAN), "nan");
  EXPECT_EQ(python_repr(-INFINITY), "-inf");
  EXPECT_EQ(python_tuple({}), "()");
  // A one-element tuple needs its comma, otherwise the text would read as a number in parentheses.
  EXPECT_EQ(python_tuple({5}), "(5,)");
  EXPECT_EQ(python_tuple({3, 4}), "(3, 4)");
}

// TAVREL_SOURCE_DIR must come from the build as a string literal. The trailing slash lets the
// tests append file names directly.
const std::string kExamples = std::string(TAVREL_SOURCE_DIR) + "/examples/";

TEST(ReadModelFile, ReadsBothVersions) {
  const ModelData one = read_model_file(kExamples + "example_model.npz");
  EXPECT_EQ(one.metadata.format_version, 1);
  EXPECT_EQ(one.metadata.hidden_size, 64);
  // The front end is what tells the versions apart here: absent in the version 1 file, present in
  // the version 2 file.
  EXPECT_FALSE(one.metadata.front_end.has_value());
  EXPECT_EQ(one.recurrent.weights.size(), 192u * 64u);
  const ModelData two = read_model_file(kExamples + "voice/voice.npz");
  EXPECT_EQ(two.metadata.format_version, 2);
  // An ASSERT rather than an EXPECT, because the next lines dereference the optional.
  ASSERT_TRUE(two.metadata.front_end.has_value());
  EXPECT_EQ(two.metadata.front_end->n_mels(), 80);
  EXPECT_EQ(two.metadata.front_end->pre_emphasis, 0.85);
  EXPECT_EQ(two.metadata.conditioning->layers.size(), 3u);
  EXPECT_EQ(two.metadata.conditioning->output_width(), 768);
}

TEST(ReadModelFile, MissingFileIsASystemError) {
  try {
    read_model_file("/nonexistent/model.npz");
    // Reached only if nothing was thrown. An exception of another type passes the handler by and
    // fails the test as well.
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), "/nonexistent/model.npz: No such file or directory");
  }
}

TEST(ReadModelFile, RefusesAFeatureFile) {
  // This file exists and is a NumPy file, so the refusal must come from its kind and not from a
  // failed open.
  const std::string path = kExamples + "example_features.npy";
  try {
    read_model_file(path);
    FAIL();
  } catch (const ModelFileError& e) {
    EXPECT_EQ(e.what(), path + ": holds a single array, not a model archive");
  }
}

// A float64 scalar as numpy.save writes it.
std::string npy_scalar(double value, const char* descr = "<f8") {
  // The shape () marks a scalar, so exactly one element follows the header.
  std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (), }";
  // Pads so that the 10 bytes before the header, the header and its newline fill a multiple of 64.
  // For '<f8' the text has 55 characters: 10 + 55 + 1 is 66, 66 % 64 is 2, so 62 spaces bring the
  // total to 128.
  header.append(64 - (10 + header.size() + 1) % 64, ' ');
  header += '\n';
  // The length is passed explicitly because the version ends in a zero byte, at which a plain C
  // string would stop after 7 characters.
  std::string npy("\x93NUMPY\x01\x00", 8);
  // The header length goes in as two bytes, low byte first: 118 becomes 0x76, 0x00. It counts the
  // padding and the newline, so it must be taken after both are added.
  npy += static_cast<char>(header.size() & 0xff);
  npy += static_cast<char>(header.size() >> 8);
  npy += header;
  // Any descriptor other than '<f8' gets the 4 bytes of a float, so '<f4' is the only other one
  // that fits.
  const std::size_t size = std::strcmp(descr, "<f8") == 0 ? 8 : 4;
  char bytes[8];
  if (size == 8) {
    std::memcpy(bytes, &value, 8);
  } else {
    const float single = static_cast<float>(value);
    std::memcpy(bytes, &single, 4);
  }
  return npy + std::string(bytes, size);
}

// The example model with members added (replacing any of the same name) or
// left out (nullopt), written to a fresh temporary file.
class ChangedModel {
 public:
  // A key is the member name without .npy. The example is copied first and the archive edited in
  // place, so members not named in the changes stay as they were.
  explicit ChangedModel(const std::map<std::string, std::optional<std::string>>& changes) {
    // mkstemp overwrites the six X characters with the name it picked, so this must be a writable
    // array and not a pointer to a literal.
    char name[] = "/tmp/tavrel_settings_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = name;
    {
      // The inner scope closes both streams, which flushes the copy to disk before libzip opens
      // it.
      std::ifstream in(kExamples + "example_model.npz", std::ios::binary);
      std::ofstream out(path_, std::ios::binary);
      out << in.rdbuf();
    }
    int error = 0;
    zip_t* archive = zip_open(path_.c_str(), 0, &error);
    EXPECT_NE(archive, nullptr);
    // libzip does not copy the buffers it is given and reads them only in zip_close. Reserving up
    // front keeps push_back from reallocating and moving strings whose addresses it already holds.
    contents_.reserve(changes.size());
    for (const auto& [key, npy] : changes) {
      const std::string member = key + ".npy";
      const zip_int64_t index = zip_name_locate(archive, member.c_str(), 0);
      if (!npy) {
        // A negative index means the archive has no such member, and leaving out something absent
        // is no error.
        if (index >= 0) {
          EXPECT_EQ(zip_delete(archive, static_cast<zip_uint64_t>(index)), 0);
        }
        continue;
      }
      contents_.push_back(*npy);
      zip_source_t* source =
          zip_source_buffer(archive, contents_.back().data(), contents_.back().size(), 0);
      // Without ZIP_FL_OVERWRITE, adding a name the archive already holds would fail.
      EXPECT_GE(zip_file_add(archive, member.c_str(), source, ZIP_FL_OVERWRITE), 0);
    }
    // The changes reach the file only here, so contents_ must still be intact at this point.
    EXPECT_EQ(zip_close(archive), 0);
  }
  // The file lives as long as the object, so a test must keep the ChangedModel alive while it
  // reads the path.
  ~ChangedModel() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> contents_;
};

// The four settings that must appear together, as float64 scalars. The guard temperature is
// separate and optional, so callers add it themselves.
std::map<std::string, std::optional<std::string>> recommending(double temperature, double voiced,
                                                               double threshold,
                                                               double strength) {
  return {{"synthesis_temperature", npy_scalar(temperature)},
          {"synthesis_voiced_temperature", npy_scalar(voiced)},
          {"synthesis_voiced_threshold", npy_scalar(threshold)},
          {"synthesis_pitch_postfilter", npy_scalar(strength)}};
}

TEST(RecommendedSettings, AreReadFromEitherVersion) {
  // The plain example carries no settings, which makes it a clean base: whatever ChangedModel adds
  // is all there is.
  EXPECT_FALSE(read_model_file(kExamples + "example_model.npz").metadata.settings.has_value());
  const std::optional<Settings> voice = read_model_file(kExamples + "voice/voice.npz").metadata.settings;
  ASSERT_TRUE(voice.has_value());
  EXPECT_EQ(voice->temperature, 1.0);
  EXPECT_EQ(voice->voiced_temperature, 0.7);
  EXPECT_EQ(voice->voiced_threshold, 0.6);
  EXPECT_EQ(voice->pitch_postfilter, 0.5);
  EXPECT_FALSE(voice->guard_temperature.has_value());
  const std::optional<Settings> diverse =
      read_model_file(kExamples + "voice/diverse44.npz").metadata.settings;
  ASSERT_TRUE(diverse.has_value());
  EXPECT_EQ(diverse->voiced_temperature, 0.7);
  EXPECT_EQ(diverse->guard_temperature, 1.3);
  // A version 1 file, NaN for no voiced temperature, the bounds themselves.
  const ChangedModel file(recommending(0.0, NAN, 0.0, 1.0));
  const std::optional<Settings> settings = read_model_file(file.path()).metadata.settings;
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->temperature, 0.0);
  // NaN in the file is read as an empty optional, not passed on as a number.
  EXPECT_FALSE(settings->voiced_temperature.has_value());
  EXPECT_EQ(settings->voiced_threshold, 0.0);
  EXPECT_EQ(settings->pitch_postfilter, 1.0);
  // Infinity counts as 0 or more, so it is accepted for both temperatures.
  const ChangedModel infinite(recommending(INFINITY, INFINITY, 0.5, 0.0));
  EXPECT_EQ(read_model_file(infinite.path()).metadata.settings->voiced_temperature, INFINITY);
  EXPECT_FALSE(settings->guard_temperature.has_value());
  // The guard temperature, beside the four.
  std::map<std::string, std::optional<std::string>> guarded = recommending(1.0, 0.7, 0.6, 0.5);
  guarded["synthesis_guard_temperature"] = npy_scalar(1.3);
  const ChangedModel guard(guarded);
  EXPECT_EQ(read_model_file(guard.path()).metadata.settings->guard_temperature, 1.3);
}

// One object is changed step by step, so each expectation depends on all the assignments above it.
TEST(RecommendedSettings, GuardTheFramesBelowTheTemperatureTheyAreRaisedTo) {
  Settings settings;
  EXPECT_FALSE(settings.guarded_at().has_value());
  settings.voiced_temperature = 0.7;
  EXPECT_EQ(settings.guarded_at(), 1.0);
  // An explicit guard temperature takes the place of the 1.0 that was returned without one.
  settings.guard_temperature = 1.3;
  EXPECT_EQ(settings.guarded_at(), 1.3);
  // The guard still applies without a voiced temperature, as long as the main temperature lies
  // below it.
  settings.voiced_temperature.reset();
  EXPECT_EQ(settings.guarded_at(), 1.3);
  settings.temperature = 1.5;
  // At 1.5 the temperature is already above the guard of 1.3, so no frame is left to raise and the
  // result is empty.
  EXPECT_FALSE(settings.guarded_at().has_value());
}

// The changes are laid over a complete valid set, so each case states only what differs and the
// message can be traced to that difference.
struct SettingsCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> changes;
  const char* message;  // after "path: "
};

void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

class BadSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(BadSettings, AreRefusedAsPythonRefusesThem) {
  std::map<std::string, std::optional<std::string>> changes = recommending(1.0, 0.7, 0.6, 0.5);
  // Assigning nullopt replaces the valid value, and ChangedModel then leaves that member out of
  // the file.
  for (const auto& [key, npy] : GetParam().changes) changes[key] = npy;
  const ChangedModel file(changes);
  try {
    read_model_file(file.path());
    FAIL() << "read";
  } catch (const ModelFileError& e) {
    // The temporary path differs on each run, so the expected text is put together here.
    EXPECT_EQ(e.what(), file.path() + ": " + GetParam().message);
  }
}

const std::string kBoolScalar = [] {
  std::string npy = npy_scalar(0.0);
  const std::size_t at = npy.find("<f8");
  // Both descriptors are three characters long, so the header length and its padding stay correct.
  // Only the data changes, from 8 bytes to the single byte of a bool.
  npy.replace(at, 3, "|b1");
  return npy.substr(0, npy.size() - 8) + std::string(1, '\1');
}();

// The cases cover each setting's range and the rules on presence. Part of the four is an error
// that names what is missing, and a guard temperature alone is refused. NaN is refused for the
// main temperature, though it means none for the voiced one. The strength of 1.25 is stored as
// float32, which holds it exactly, so the message shows it unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettings,
    testing::Values(
        SettingsCase{"missing",
                     {{"synthesis_temperature", std::nullopt},
                      {"synthesis_pitch_postfilter", std::nullopt}},
                     "missing synthesis_temperature, synthesis_pitch_postfilter"},
        SettingsCase{"negative_temperature",
                     {{"synthesis_temperature", npy_scalar(-1.0)}},
                     "recommended settings: temperature must be 0 or more, got -1.0"},
        SettingsCase{"nan_temperature",
                     {{"synthesis_temperature", npy_scalar(NAN)}},
                     "recommended settings: temperature must be 0 or more, got nan"},
        SettingsCase{"negative_voiced",
                     {{"synthesis_voiced_temperature", npy_scalar(-INFINITY)}},
                     "recommended settings: voiced temperature must be 0 or more, got -inf"},
        SettingsCase{"threshold_1",
                     {{"synthesis_voiced_threshold", npy_scalar(1.0)}},
                     "recommended settings: the voiced threshold must lie in [0, 1), got 1.0"},
        SettingsCase{"strength_above_1",
                     {{"synthesis_pitch_postfilter", npy_scalar(1.25, "<f4")}},
                     "recommended settings: pitch post-filter strength must lie in [0, 1], "
                     "got 1.25"},
        SettingsCase{"bool",
                     {{"synthesis_voiced_threshold", kBoolScalar}},
                     "synthesis_voiced_threshold must be a float scalar, got bool of shape ()"},
        SettingsCase{"negative_guard",
                     {{"synthesis_guard_temperature", npy_scalar(-1.0)}},
                     "recommended settings: guard temperature must be 0 or more, got -1.0"},
        SettingsCase{"guard_without_settings",
                     {{"synthesis_temperature", std::nullopt},
                      {"synthesis_voiced_temperature", std::nullopt},
                      {"synthesis_voiced_threshold", std::nullopt},
                      {"synthesis_pitch_postfilter", std::nullopt},
                      {"synthesis_guard_temperature", npy_scalar(1.3)}},
                     "synthesis_guard_temperature without the other recommended settings"}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::internal
