// The chain through the public API on the bundled voice: audio to feature
// rows to sample classes to audio, and the ways of generating that must give
// the same samples (chunks, threads, batches, seeds).
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrel/tavrel.h"

namespace {

const std::string kExamples = std::string(TAVREL_SOURCE_DIR) + "/examples/";

// The first `frames` feature rows of the held-out sentence, short enough for
// the sanitizer build.
class Chain : public testing::Test {
 protected:
  // Runs once for the suite, so the model is loaded a single time and shared by the tests. The
  // copy takes feature rows 100 to 105, stored row after row, and has no bounds check: the
  // recording must give at least 106 rows.
  static void SetUpTestSuite() {
    model_ = new tavrel::Model(tavrel::Model::load(kExamples + "voice/voice.npz"));
    const tavrel::Matrix all = model_->features(
        tavrel::audio_for(model_->metadata().sample_rate, kExamples + "voice/held_out.wav"));
    rows_ = new tavrel::Matrix(kFrames, all.cols);
    std::copy(all.values.begin() + 100 * all.cols, all.values.begin() + (100 + kFrames) * all.cols,
              rows_->values.begin());
  }
  static void TearDownTestSuite() {
    delete model_;
    delete rows_;
  }
  // The shared model keeps its thread count and random state from one test to the next, so both
  // are put back here; otherwise results would depend on the order of the tests.
  void SetUp() override {
    model_->set_num_threads(1);
    model_->seed(0);
  }
  static constexpr int kFrames = 6;
  static tavrel::Model* model_;
  static tavrel::Matrix* rows_;
};

tavrel::Model* Chain::model_ = nullptr;
tavrel::Matrix* Chain::rows_ = nullptr;

TEST_F(Chain, FeatureRowsOfTheWholeSentence) {
  const std::vector<float> audio =
      tavrel::audio_for(model_->metadata().sample_rate, kExamples + "voice/held_out.wav");
  const tavrel::Matrix rows = model_->features(audio);
  // One row per 160 samples, with a partial last stretch counted as a whole row: 161 samples would
  // give (161 + 159) / 160 = 2 rows.
  EXPECT_EQ(rows.rows, (static_cast<std::int64_t>(audio.size()) + 159) / 160);
  EXPECT_EQ(rows.cols, 768);
  for (float v : rows.values) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(Chain, ChunksThreadsAndSeedsGiveTheSameSamples) {
  // Generating draws from the model's random state, so the same seed must be set again before each
  // run that is to be compared.
  model_->seed(7);
  const std::vector<std::uint8_t> whole = model_->generate(*rows_, 1.0f);
  ASSERT_EQ(whole.size(), kFrames * 160u);

  model_->seed(7);
  model_->set_num_threads(2);
  std::vector<std::uint8_t> chunked(whole.size());
  model_->start();
  // Six rows make 960 samples, so the chunks begin at 0, 250, 500 and 750 and the last holds 210.
  // As 250 is not a multiple of 160, chunks also end inside a frame, and state must carry over
  // between calls.
  for (std::int64_t begin = 0; begin < static_cast<std::int64_t>(whole.size()); begin += 250) {
    const std::int64_t end = std::min<std::int64_t>(begin + 250, whole.size());
    model_->generate(*rows_, 1.0f, begin, end, chunked.data() + begin);
  }
  EXPECT_EQ(chunked, whole);

  // Each batch entry has its own seed and must match a single run with that seed. The thread count
  // is still 2 here.
  const auto batch = model_->generate_batch({*rows_, *rows_}, 1.0f, {7, 8});
  EXPECT_EQ(batch[0], whole);
  model_->seed(8);
  EXPECT_EQ(batch[1], model_->generate(*rows_, 1.0f));
  // Guards against a seed that is ignored, which would let the equalities above hold trivially.
  EXPECT_NE(batch[1], whole);
}

// The expected samples are made from seed 0 and the seed is then set again. The last line matches
// them only if no refused call in between drew a random number or altered the seed.
TEST_F(Chain, RefusalsChangeNothing) {
  const std::vector<std::uint8_t> expected = model_->generate(*rows_, 1.0f);
  model_->seed(0);
  tavrel::Matrix narrow(2, 10);
  EXPECT_THROW(model_->generate(narrow, 1.0f), std::invalid_argument);
  EXPECT_THROW(model_->generate(*rows_, -1.0f), std::invalid_argument);
  EXPECT_THROW(model_->generate(*rows_, NAN), std::invalid_argument);
  tavrel::Matrix short_values = *rows_;
  // The values no longer fill rows x cols, though both counts still look right.
  short_values.values.pop_back();
  EXPECT_THROW(model_->generate(short_values, 1.0f), std::invalid_argument);
  tavrel::Matrix bad = *rows_;
  bad.values[5] = INFINITY;
  EXPECT_THROW(model_->generate(bad, 1.0f), std::invalid_argument);
  // The range ends at sample 1600, but six rows give only 960.
  EXPECT_THROW(model_->generate(*rows_, 1.0f, 0, 10 * 160, nullptr), std::invalid_argument);
  EXPECT_THROW(model_->seed(-1), std::invalid_argument);
  EXPECT_THROW(model_->set_num_threads(0), std::invalid_argument);
  EXPECT_THROW(model_->generate_batch({*rows_}, 1.0f, {1, 2}), std::invalid_argument);
  EXPECT_EQ(model_->generate(*rows_, 1.0f), expected);
}

TEST(MuLaw, DecodesTheEndsAndTheMiddle) {
  const std::uint8_t classes[] = {0, 127, 128, 255};
  const std::vector<float> x = tavrel::mulaw_decode(classes, 4);
  EXPECT_EQ(x[0], -1.0f);
  EXPECT_EQ(x[3], 1.0f);
  // Classes 127 and 128 lie on either side of zero, and neither decodes to 0. For 128, 2 * 128 /
  // 255 - 1 is about 0.00392, and (256^0.00392 - 1) / 255 is about 8.6e-5.
  EXPECT_NEAR(x[1], -8.6e-5, 1e-6);
  EXPECT_EQ(x[2], -x[1]);
}

// A voiced stretch (a 150 Hz tone) between silences.
std::vector<float> tone(std::size_t count) {
  std::vector<float> x(count, 0.0f);
  // With a count of 8000 the tone covers samples 2000 to 5999.
  for (std::size_t i = count / 4; i < 3 * count / 4; ++i) {
    x[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 150.0 * i / 16000.0));
  }
  return x;
}

// Feeds x in pieces, the last one shorter if need be, and appends what flush() still holds back.
// The filter is taken by reference, so the caller can go on to check its state after the flush.
std::vector<float> filtered_in_chunks(tavrel::PostFilter& filter, const std::vector<float>& x,
                                      std::size_t chunk) {
  std::vector<float> got;
  for (std::size_t start = 0; start < x.size(); start += chunk) {
    const std::vector<float> part(x.begin() + start, x.begin() + std::min(x.size(), start + chunk));
    const std::vector<float> y = filter(part);
    got.insert(got.end(), y.begin(), y.end());
  }
  const std::vector<float> rest = filter.flush();
  got.insert(got.end(), rest.begin(), rest.end());
  return got;
}

class PostFilterChunks : public testing::TestWithParam<double> {};

TEST_P(PostFilterChunks, GiveTheWholeSignal) {
  const double strength = GetParam();
  const std::vector<float> x = tone(8000);
  tavrel::PostFilter whole(0.85, strength, 16000);
  const std::vector<float> expected = filtered_in_chunks(whole, x, x.size());
  ASSERT_EQ(expected.size(), x.size());
  // The vectors are compared exactly, not within a tolerance, so the split may not change even the
  // rounding. Chunks of 97 leave a last piece of 46 samples.
  for (std::size_t chunk : {1, 97, 160, 1600}) {
    tavrel::PostFilter chunks(0.85, strength, 16000);
    EXPECT_EQ(filtered_in_chunks(chunks, x, chunk), expected) << "chunks of " << chunk;
  }
  // After flush() the filter starts afresh.
  EXPECT_EQ(filtered_in_chunks(whole, x, 500), expected);
}

INSTANTIATE_TEST_SUITE_P(Strengths, PostFilterChunks, testing::Values(0.0, 0.5, 1.0));

TEST(PostFilter, DeemphasisAndPitchFilter) {
  std::vector<float> x(300);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01f * i * i);
  tavrel::PostFilter deemphasis(0.85);
  const std::vector<float> y = deemphasis(x);
  // y[1] = x[1] + a y[0].
  EXPECT_FLOAT_EQ(y[1], x[1] + 0.85f * x[0]);
  EXPECT_EQ(deemphasis.latency(), 0);
  // The tone keeps its harmonics; silence stays silent.
  tavrel::PostFilter pitch(0.0, 0.5, 16000);
  EXPECT_GT(pitch.latency(), 0);
  // Flushing gives the output as many samples as the input, so indices can be compared directly:
  // 100 lies in the leading silence, 4000 in the middle of the tone.
  const std::vector<float> filtered = filtered_in_chunks(pitch, tone(8000), 8000);
  EXPECT_EQ(filtered[100], 0.0f);
  EXPECT_NEAR(filtered[4000], tone(8000)[4000], 0.02);
  EXPECT_THROW(tavrel::PostFilter(1.0), std::invalid_argument);
  EXPECT_THROW(tavrel::PostFilter(0.0, 1.5), std::invalid_argument);
  EXPECT_THROW(tavrel::PostFilter(0.0, 0.5, 999), std::invalid_argument);
}

// The process id keeps test processes running at the same time from writing to the same file.
std::string temporary_path(const char* name) {
  return testing::TempDir() + "/" + name + std::to_string(::getpid());
}

TEST(WavWriter, ReplacesTheFileOnlyOnCommit) {
  const std::string path = temporary_path("out.wav");
  { std::ofstream(path) << "old"; }
  {
    // The inner scope destroys the writer before the file is read, so this also covers what its
    // destructor does without a commit.
    tavrel::WavWriter wav(path, 16000, 3);
    wav.write({0.0f, 1.0f, -2.0f});
  }  // not committed
  std::ifstream old(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old");
  {
    tavrel::WavWriter wav(path, 16000, 3);
    wav.write({0.0f, 1.0f, -2.0f});
    wav.commit();
  }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  // A 44-byte header, then three samples of two bytes each.
  ASSERT_EQ(bytes.size(), 44u + 6u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  const std::int16_t* pcm = reinterpret_cast<const std::int16_t*>(bytes.data() + 44);
  EXPECT_EQ(pcm[0], 0);
  EXPECT_EQ(pcm[1], 32767);
  EXPECT_EQ(pcm[2], -32767);  // clipped to -1
  std::remove(path.c_str());
}

TEST(FeatureFile, WrittenRowsReadBack) {
  const tavrel::Model model = tavrel::Model::load(kExamples + "example_model.npz");
  tavrel::Matrix rows(3, 192);
  // Multiples of 0.25 up to 143.75 are exact in a float, so the rows read back can be compared for
  // equality.
  for (std::size_t i = 0; i < rows.values.size(); ++i) rows.values[i] = 0.25f * i;
  const std::string path = temporary_path("rows.npy");
  tavrel::write_features(path, rows);
  tavrel::Matrix frames;
  const tavrel::Matrix read = tavrel::read_features(path, model.metadata(), &frames);
  EXPECT_EQ(read.values, rows.values);
  EXPECT_EQ(frames.rows, 0);
  // Writing takes no model and so accepts any width; the mismatch comes to light on reading, where
  // the metadata gives the expected 192.
  tavrel::write_features(path, tavrel::Matrix(3, 5));
  try {
    tavrel::read_features(path, model.metadata());
    FAIL();
  } catch (const tavrel::FeatureFileError& e) {
    EXPECT_EQ(e.what(), path + ": features have 5 values per frame, the model expects 192 "
                               "(3 x hidden size 64)");
  }
  std::remove(path.c_str());
}

}  // namespace
