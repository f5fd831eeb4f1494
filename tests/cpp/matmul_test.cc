/*
 * Checks how MatmulBase turns CPUID words into its three AVX flags and one log line.
 * ConstructLogged builds the object from given words while stderr is captured, and the table of
 * processors runs through it at verbosity 2, where the informational lines appear, and at 1, where
 * they don't. The last test lets the object query the real processor and compares it with the
 * compiler's own feature checks. The verbosity flag is global to the process, so it is put back
 * after each construction.
 */
#include "sparse_matmul/compute/matmul.h"

#include <cctype>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "tests/cpp/test_util.h"

namespace csrblocksparse {
namespace {

using test_util::LogLine;
using test_util::ParseLog;

// Constructs a MatmulBase from the words at glog verbosity `verbosity`.
MatmulBase ConstructLogged(const CpuidWords& words, int verbosity,
                           std::vector<LogLine>* log) {
  const int saved = FLAGS_v;
  FLAGS_v = verbosity;
  // Capture starts before the constructor runs, since that is what logs. It must be ended by
  // GetCapturedStderr before another capture can begin.
  testing::internal::CaptureStderr();
  const MatmulBase matmul(words);
  *log = ParseLog(testing::internal::GetCapturedStderr());
  FLAGS_v = saved;
  return matmul;
}

// AVX is a bit of CPUID leaf 1 (ECX); the masks after it belong to leaf 7 (EBX). The bit numbers
// are those of the instruction set manuals.
constexpr std::uint32_t kAvx = 1u << 28;
constexpr std::uint32_t kAvx2 = 1u << 5;
constexpr std::uint32_t kAvx512F = 1u << 16;
constexpr std::uint32_t kAvx512Dq = 1u << 17;
constexpr std::uint32_t kAvx512Bw = 1u << 30;
constexpr std::uint32_t kAllLeaf7 = kAvx2 | kAvx512F | kAvx512Dq | kAvx512Bw;
// Other feature bits, so that no case passes only because a word is sparse.
constexpr std::uint32_t kOtherLeaf1 = (1u << 0) | (1u << 19) | (1u << 27);
constexpr std::uint32_t kOtherLeaf7 = (1u << 3) | (1u << 8) | (1u << 31);

struct ProcessorCase {
  const char* name;
  // In order: the highest supported leaf, the leaf 1 word and the leaf 7 word.
  CpuidWords words;
  bool avx512;
  bool avx2;
  bool avx;
  char severity;     // of the expected line; 0 for no line
  const char* line;  // the expected line
};

void PrintTo(const ProcessorCase& c, std::ostream* os) { *os << c.name; }

class ProcessorTest : public testing::TestWithParam<ProcessorCase> {};

TEST_P(ProcessorTest, FlagsAndLineAtVerbosityTwo) {
  const ProcessorCase& c = GetParam();
  std::vector<LogLine> log;
  const MatmulBase matmul = ConstructLogged(c.words, 2, &log);
  EXPECT_EQ(matmul.using_avx512_, c.avx512);
  EXPECT_EQ(matmul.using_avx2_, c.avx2);
  EXPECT_EQ(matmul.using_avx_, c.avx);
  if (c.severity == 0) {
    // log.front() is evaluated only when the expectation fails, so it is never called on an empty
    // log.
    EXPECT_TRUE(log.empty()) << "unexpected line: " << log.front().text;
    return;
  }
  // Exactly one line is required, and log[0] is read only once that holds.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].severity, c.severity);
  EXPECT_EQ(log[0].text, c.line);
  EXPECT_EQ(log[0].file, "matmul.h");
}

// Below verbosity 2 only the ERROR line remains.
TEST_P(ProcessorTest, OnlyErrorsBelowVerbosityTwo) {
  const ProcessorCase& c = GetParam();
  std::vector<LogLine> log;
  ConstructLogged(c.words, 1, &log);
  // The 'I' lines need verbosity 2, so cases expecting one must now be silent, like those that
  // expect none.
  if (c.severity != 'E') {
    EXPECT_TRUE(log.empty()) << "unexpected line: " << log.front().text;
    return;
  }
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, c.line);
}

// AVX-512 counts only with F, DQ and BW together. Without the AVX bit, the leaf 7 bits are
// ignored. The highest leaf limits what is believed: 0 ignores both words and logs nothing, 6
// ignores leaf 7 but keeps AVX, and 7 is just enough for everything.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessorTest,
    testing::Values(
        ProcessorCase{"avx2_without_avx512",
                      {13, kAvx | kOtherLeaf1, kAvx2 | kOtherLeaf7},
                      false, true, true, 'I', "avx2 flag=1 512=0"},
        ProcessorCase{"avx512",
                      {13, kAvx | kOtherLeaf1, kAllLeaf7 | kOtherLeaf7},
                      true, true, true, 'I', "avx2 flag=1 512=1"},
        ProcessorCase{"avx512_f_bw_without_dq",
                      {13, kAvx, kAvx2 | kAvx512F | kAvx512Bw | kOtherLeaf7},
                      false, true, true, 'I', "avx2 flag=1 512=0"},
        ProcessorCase{"avx512_f_dq_without_bw",
                      {13, kAvx, kAvx2 | kAvx512F | kAvx512Dq},
                      false, true, true, 'I', "avx2 flag=1 512=0"},
        ProcessorCase{"avx_only", {13, kAvx, kOtherLeaf7},
                      false, false, true, 'I', "avx2 flag=0 512=0"},
        ProcessorCase{"no_avx", {13, kOtherLeaf1, kAllLeaf7},
                      false, false, false, 'E', "AVX not found at all!"},
        ProcessorCase{"max_leaf_zero", {0, kAvx, kAllLeaf7},
                      false, false, false, 0, ""},
        ProcessorCase{"max_leaf_below_seven", {6, kAvx, kAllLeaf7},
                      false, false, true, 'I', "avx2 flag=0 512=0"},
        ProcessorCase{"max_leaf_seven", {7, kAvx, kAllLeaf7},
                      true, true, true, 'I', "avx2 flag=1 512=1"}),
    [](const testing::TestParamInfo<ProcessorCase>& info) {
      return std::string(info.param.name);
    });

TEST(MatmulBaseTest, ThisProcessor) {
  const int saved = FLAGS_v;
  FLAGS_v = 2;
  testing::internal::CaptureStderr();
  // Built without words, so the flags come from the processor running the test.
  const MatmulBase matmul;
  const std::vector<LogLine> log =
      ParseLog(testing::internal::GetCapturedStderr());
  FLAGS_v = saved;

  const bool avx512 = __builtin_cpu_supports("avx512f") &&
                      __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512bw");
  // The builtin returns an int that is nonzero, not necessarily 1, when the feature is present; !=
  // 0 makes it a bool before the comparison.
  EXPECT_EQ(matmul.using_avx_, __builtin_cpu_supports("avx") != 0);
  EXPECT_EQ(matmul.using_avx2_, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(matmul.using_avx512_, avx512);
  // The library is built for AVX2, so this processor has it.
  ASSERT_EQ(log.size(), 1u);
  // Only the AVX-512 digit depends on the machine.
  EXPECT_EQ(log[0].text,
            std::string("avx2 flag=1 512=") + (avx512 ? "1" : "0"));
}

}  // namespace
}  // namespace csrblocksparse
