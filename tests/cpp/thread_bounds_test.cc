/*
 * Checks how block rows and their stored blocks are divided among threads, both in the start
 * offsets that result and in the verbose log lines written while dividing. The table-driven test
 * runs each case once through LogOf, which raises glog's verbosity, captures stderr and parses it,
 * then compares offsets and log with hand-worked values. Separate tests cover the default state,
 * reuse of one object, lower verbosity and thread counts below one.
 */
#include "sparse_matmul/compute/thread_bounds.h"

#include <cctype>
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

// Severity and file are dropped here so that a whole log compares with a plain list of strings;
// the partition test checks those two for each line itself.
std::vector<std::string> Texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> texts;
  for (const LogLine& line : lines) texts.push_back(line.text);
  return texts;
}

// Runs fn with glog's verbosity at `verbosity` and returns what it logged.
template <typename Fn>
std::vector<LogLine> LogOf(int verbosity, Fn fn) {
  // FLAGS_v is global to the process, so the old value is put back below; otherwise later tests
  // would run at this verbosity.
  const int saved = FLAGS_v;
  FLAGS_v = verbosity;
  testing::internal::CaptureStderr();
  fn();
  const std::string captured = testing::internal::GetCapturedStderr();
  FLAGS_v = saved;
  return ParseLog(captured);
}

// Each starts vector holds num_threads + 1 entries: thread t owns the range from entry t up to,
// but not including, entry t + 1, and equal neighbours mean an empty share.
struct PartitionCase {
  const char* name;
  int block_width;
  int block_height;
  int num_threads;
  int unit_rows;
  // Stored blocks in each block row; the vector's length is the number of block rows.
  std::vector<int> nnz_per_row;
  std::vector<int> row_starts;
  // Counted in single values: nnz_starts times block width times height, so 16 blocks of 4 x 4
  // give 256.
  std::vector<int> weight_starts;
  std::vector<int> nnz_starts;
  // Counted in output rows: row_starts times block height, so block row 8 at height 4 gives 32.
  std::vector<int> bias_starts;
  // One line per thread in tid order, empty shares included, then the totals.
  std::vector<std::string> log;
};

// googletest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const PartitionCase& c, std::ostream* os) { *os << c.name; }

class PartitionTest : public testing::TestWithParam<PartitionCase> {};

TEST_P(PartitionTest, SplitsStartsAndLog) {
  const PartitionCase& c = GetParam();
  ThreadBounds bounds;
  const std::vector<LogLine> log = LogOf(2, [&] {
    bounds.PrepareForThreads(c.block_width, c.block_height, c.num_threads,
                             c.unit_rows,
                             static_cast<int>(c.nnz_per_row.size()),
                             c.nnz_per_row.data());
  });
  EXPECT_EQ(bounds.block_width(), c.block_width);
  EXPECT_EQ(bounds.block_height(), c.block_height);
  EXPECT_EQ(bounds.row_starts(), c.row_starts) << "row_starts";
  EXPECT_EQ(bounds.weight_starts(), c.weight_starts) << "weight_starts";
  EXPECT_EQ(bounds.nnz_starts(), c.nnz_starts) << "nnz_starts";
  EXPECT_EQ(bounds.bias_starts(), c.bias_starts) << "bias_starts";
  // Comparing the whole list also catches extra, missing or reordered lines.
  EXPECT_EQ(Texts(log), c.log) << "verbose lines";
  for (const LogLine& line : log) {
    EXPECT_EQ(line.severity, 'I') << line.text;
    // The lines come from thread_bounds.cc, so GLOG_vmodule=thread_bounds=2
    // selects them.
    EXPECT_EQ(line.file, "thread_bounds.cc") << line.text;
  }
}

// Holds 18 blocks in all. Other tests pass its length as a literal 10, so changing the number of
// rows means changing those calls too.
const std::vector<int> kTenRows = {3, 0, 1, 2, 5, 5, 0, 0, 1, 1};

// A unit's work is its blocks plus 2 for each row: the first unit of kTenRows gives 3 + 0 + 1 + 2
// + 4 * 2 = 14. With two threads half of 42 is 21, which the running sum first reaches at 32, so
// the split falls at row 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionTest,
    testing::Values(
        // Units of 4 rows with work 14, 18, 10; cum 0, 14, 32, 42.
        PartitionCase{"ten_rows_two_threads", 4, 4, 2, 4, kTenRows,
                      {0, 8, 10}, {0, 256, 288}, {0, 16, 18}, {0, 32, 40},
                      {"tid=0 num rows=8 work=32", "tid=1 num rows=2 work=10",
                       "total rows=10 total work=42"}},
        PartitionCase{"ten_rows_one_thread", 4, 4, 1, 4, kTenRows,
                      {0, 10}, {0, 288}, {0, 18}, {0, 40},
                      {"tid=0 num rows=10 work=42",
                       "total rows=10 total work=42"}},
        // 2 x 8 blocks: values count width times height, output rows count
        // the height. Units of 2 rows: cum 0, 7, 18, 33, 44.
        PartitionCase{"tall_blocks_three_threads", 2, 8, 3, 2,
                      {1, 2, 3, 4, 5, 6, 7},
                      {0, 4, 6, 7}, {0, 160, 336, 448}, {0, 10, 21, 28},
                      {0, 32, 48, 56},
                      {"tid=0 num rows=4 work=18", "tid=1 num rows=2 work=15",
                       "tid=2 num rows=1 work=11",
                       "total rows=7 total work=44"}},
        // 4 threads * 4 > 2 rows: the unit shrinks to 1 row, cum 0, 3, 7;
        // threads 1 and 3 get empty shares.
        PartitionCase{"more_threads_than_units", 4, 4, 4, 4, {1, 2},
                      {0, 1, 1, 2, 2}, {0, 16, 16, 48, 48}, {0, 1, 1, 3, 3},
                      {0, 4, 4, 8, 8},
                      {"tid=0 num rows=1 work=3", "tid=1 num rows=0 work=0",
                       "tid=2 num rows=1 work=4", "tid=3 num rows=0 work=0",
                       "total rows=2 total work=7"}},
        PartitionCase{"no_block_rows", 4, 4, 2, 4, {},
                      {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
                      {"tid=0 num rows=0 work=0", "tid=1 num rows=0 work=0",
                       "total rows=0 total work=0"}},
        // The partial last unit (1 row) is charged 8, not 2: cum 0, 12, 20,
        // 28 puts the split at 8; charging 2 would give cum 0, 12, 20, 22 and
        // a split at 4.
        PartitionCase{"partial_last_unit_charged_in_full", 4, 4, 2, 4,
                      {1, 1, 1, 1, 0, 0, 0, 0, 0},
                      {0, 8, 9}, {0, 64, 64}, {0, 4, 4}, {0, 32, 36},
                      {"tid=0 num rows=8 work=20", "tid=1 num rows=1 work=8",
                       "total rows=9 total work=28"}},
        // The heavy partial last unit holds thread 0's target: k = 3 would
        // split at 12, past the 9 block rows; the split is clamped to 9.
        PartitionCase{"split_clamped_to_block_rows", 4, 4, 2, 4,
                      {0, 0, 0, 0, 0, 0, 0, 0, 100},
                      {0, 9, 9}, {0, 1600, 1600}, {0, 100, 100}, {0, 36, 36},
                      {"tid=0 num rows=9 work=124", "tid=1 num rows=0 work=0",
                       "total rows=9 total work=124"}}),
    [](const testing::TestParamInfo<PartitionCase>& info) {
      // The name becomes part of the test's name, so it must be unique and use only letters,
      // digits and underscores.
      return std::string(info.param.name);
    });

// Before any preparation the vectors have no entries at all, unlike the no_block_rows case, which
// yields a zero for each boundary.
TEST(ThreadBoundsTest, DefaultIsEmpty) {
  const ThreadBounds bounds;
  EXPECT_EQ(bounds.block_width(), 0);
  EXPECT_EQ(bounds.block_height(), 0);
  EXPECT_TRUE(bounds.row_starts().empty());
  EXPECT_TRUE(bounds.weight_starts().empty());
  EXPECT_TRUE(bounds.nnz_starts().empty());
  EXPECT_TRUE(bounds.bias_starts().empty());
}

// The second call uses fewer threads and rows, so entries left from the first would show as longer
// vectors or larger offsets. With 1 x 1 blocks the weight and block offsets agree: 2 + 0 + 3 = 5.
TEST(ThreadBoundsTest, PreparingAgainRebuildsFromScratch) {
  ThreadBounds bounds;
  bounds.PrepareForThreads(4, 4, 2, 4, 10, kTenRows.data());
  const std::vector<int> nnz = {2, 0, 3};
  bounds.PrepareForThreads(1, 1, 1, 16, 3, nnz.data());
  EXPECT_EQ(bounds.block_width(), 1);
  EXPECT_EQ(bounds.block_height(), 1);
  EXPECT_EQ(bounds.row_starts(), (std::vector<int>{0, 3}));
  EXPECT_EQ(bounds.weight_starts(), (std::vector<int>{0, 5}));
  EXPECT_EQ(bounds.nnz_starts(), (std::vector<int>{0, 5}));
  EXPECT_EQ(bounds.bias_starts(), (std::vector<int>{0, 3}));
}

TEST(ThreadBoundsTest, QuietBelowVerbosityTwo) {
  ThreadBounds bounds;
  const std::vector<LogLine> log = LogOf(1, [&] {
    bounds.PrepareForThreads(4, 4, 2, 4, 10, kTenRows.data());
  });
  // The streamed message is evaluated only when the check fails, so front() is never called on an
  // empty log.
  EXPECT_TRUE(log.empty()) << log.front().text;
}

TEST(ThreadBoundsDeathTest, NeedsAThread) {
  for (const int num_threads : {0, -1}) {
    ThreadBounds bounds;
    // The statement runs in a child process, which must die with stderr matching the pattern; the
    // parent carries on to the next count.
    EXPECT_DEATH(
        bounds.PrepareForThreads(4, 4, num_threads, 4, 10, kTenRows.data()),
        "num_threads > 0")
        << "num_threads=" << num_threads;
  }
}

}  // namespace
}  // namespace csrblocksparse
